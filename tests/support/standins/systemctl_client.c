/* The program the agent runs as systemctl in the command-line tests: hands the call to the
 * stand-in's server (systemctl_server.py) named by HARBEX_FAKE_SYSTEMCTL_SERVER, passing its
 * arguments, environment, working directory, umask, parent's pid and standard descriptors, and
 * exits with the status the server reports. Without a server it runs the stand-in directly
 * (systemctl_standin), which answers the same, only slower. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

struct buffer {
  char* data;
  size_t size, cap;
};

static void put(struct buffer* b, const char* s, size_t n) {
  if (b->size + n + 1 > b->cap) {
    b->cap = (b->size + n + 1) * 2;
    b->data = realloc(b->data, b->cap);
    if (!b->data) abort();
  }
  memcpy(b->data + b->size, s, n);
  b->size += n;
  b->data[b->size++] = '\0';
}

static void put_number(struct buffer* b, long value) {
  char text[32];
  put(b, text, (size_t)snprintf(text, sizeof text, "%ld", value));
}

/* The exit status from the server, or -1 when there is none to ask. */
static int forward(const char* path, int argc, char** argv) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  if (fd < 0 || strlen(path) >= sizeof addr.sun_path) return -1;
  strcpy(addr.sun_path, path);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  struct buffer b = {.data = malloc(4096), .size = 4, .cap = 4096}; /* the length goes first */
  if (!b.data) abort();
  put_number(&b, (long)getppid());
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, "/");
  put(&b, cwd, strlen(cwd));
  mode_t mask = umask(0);
  umask(mask);
  put_number(&b, (long)mask);
  put_number(&b, argc - 1);
  for (int i = 1; i < argc; i++) put(&b, argv[i], strlen(argv[i]));
  long envc = 0;
  for (char** e = environ; *e; e++) envc++;
  put_number(&b, envc);
  for (char** e = environ; *e; e++) put(&b, *e, strlen(*e));
  b.size--; /* no separator after the last field */
  uint32_t size = (uint32_t)(b.size - 4);
  memcpy(b.data, &size, 4);

  int fds[3] = {0, 1, 2};
  char control[CMSG_SPACE(sizeof fds)];
  memset(control, 0, sizeof control);
  struct iovec iov = {.iov_base = b.data, .iov_len = b.size};
  struct msghdr msg = {
      .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (sent < 0) {
    perror("fake systemctl client: send");
    return 1;
  }
  for (size_t done = (size_t)sent; done < b.size; done += (size_t)sent) {
    sent = send(fd, b.data + done, b.size - done, MSG_NOSIGNAL);
    if (sent < 0) {
      perror("fake systemctl client: send");
      return 1;
    }
  }
  int32_t status;
  size_t got = 0;
  while (got < sizeof status) {
    ssize_t n = read(fd, (char*)&status + got, sizeof status - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "fake systemctl client: the server gave no status\n");
      return 1;
    }
    got += (size_t)n;
  }
  return status;
}

int main(int argc, char** argv) {
  const char* server = getenv("HARBEX_FAKE_SYSTEMCTL_SERVER");
  if (server && *server) {
    int status = forward(server, argc, argv);
    if (status >= 0) return status;
  }
  argv[0] = HARBEX_FAKE_SYSTEMCTL;
  execv(HARBEX_FAKE_SYSTEMCTL, argv);
  perror("fake systemctl client: exec " HARBEX_FAKE_SYSTEMCTL);
  return 127;
}
