/* Test-only LD_PRELOAD shim: counts the durable name changes a command makes (rename, renameat,
 * renameat2, unlink, unlinkat, symlink, symlinkat, link, linkat) and, on request, kills the
 * command with SIGKILL right after the Nth of them, or makes the Nth fail with EIO instead of
 * doing it. tests/support/crash/crash.py drives it; see there.
 *
 *   HARBEX_CRASH_KILL_AFTER=N  SIGKILL the process after its Nth call (whatever that call returned)
 *   HARBEX_CRASH_KILL_BEFORE=N SIGKILL the process just before its Nth call, which is not made (a
 *                              writer killed before its rename leaves its temporary)
 *   HARBEX_CRASH_FAIL_AT=N     the Nth call does nothing and fails with EIO
 *   HARBEX_CRASH_LOG=path      append one line per call: "N op path [path2] rc errno"; a name
 *                              given relative to a directory descriptor (renameat, ...) is
 *                              logged joined to that directory's path
 *   HARBEX_CRASH_LOG_SYNCS=1   also log each fsync of a directory, as "0 fsync dir rc errno"
 *                              (numbered 0: it is neither counted nor a kill or failure point),
 *                              so that a test can see a rename made durable by its directory's
 *                              sync
 *
 * Only the process that loads it first is armed: its constructor removes LD_PRELOAD and these
 * variables from the environment, so the programs the command starts (systemctl, services) run
 * untouched and their own renames are not counted. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static long kill_after, kill_before, fail_at, calls;
static int log_syncs;
static char log_path[4096];

__attribute__((constructor)) static void crash_shim_init(void) {
  const char* v;
  if ((v = getenv("HARBEX_CRASH_KILL_AFTER")) != NULL) kill_after = strtol(v, NULL, 10);
  if ((v = getenv("HARBEX_CRASH_KILL_BEFORE")) != NULL) kill_before = strtol(v, NULL, 10);
  if ((v = getenv("HARBEX_CRASH_FAIL_AT")) != NULL) fail_at = strtol(v, NULL, 10);
  if ((v = getenv("HARBEX_CRASH_LOG")) != NULL) snprintf(log_path, sizeof log_path, "%s", v);
  if ((v = getenv("HARBEX_CRASH_LOG_SYNCS")) != NULL) log_syncs = strcmp(v, "1") == 0;
  unsetenv("HARBEX_CRASH_LOG_SYNCS");
  unsetenv("HARBEX_CRASH_KILL_AFTER");
  unsetenv("HARBEX_CRASH_KILL_BEFORE");
  unsetenv("HARBEX_CRASH_FAIL_AT");
  unsetenv("HARBEX_CRASH_LOG");
  unsetenv("LD_PRELOAD");
}

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

static void record(long n, const char* op, const char* a, const char* b, int rc, int err) {
  if (log_path[0] == '\0') return;
  int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[8500];
  int len = snprintf(line, sizeof line, "%ld %s %s%s%s %d %d\n", n, op, a ? a : "-", b ? " " : "",
                     b ? b : "", rc, err);
  if (len > 0) {
    ssize_t w = write(fd, line, (size_t)len);
    (void)w;
  }
  close(fd);
}

/* The path a name given relative to `dirfd` stands for, for the log: the directory's path
 * (from /proc) joined with the name; an absolute name, or one relative to AT_FDCWD, as given. */
static const char* at_path(int dirfd, const char* name, char* out, size_t size) {
  if (name == NULL || name[0] == '/' || dirfd == AT_FDCWD || log_path[0] == '\0') return name;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  char dir[4096];
  ssize_t len = readlink(link, dir, sizeof dir - 1);
  if (len <= 0) return name;
  dir[len] = '\0';
  snprintf(out, size, "%s%s%s", dir, strcmp(dir, "/") == 0 ? "" : "/", name);
  return out;
}

/* Before the call: die when asked; true when this one is to fail instead. */
static int intercept_before(long* n) {
  *n = ++calls;
  if (kill_before > 0 && *n == kill_before) raise(SIGKILL);
  return fail_at > 0 && *n == fail_at;
}

/* After the call (or its injected failure): log, then die when asked. */
static int intercept_after(long n, const char* op, const char* a, const char* b, int rc) {
  int err = rc < 0 ? errno : 0;
  record(n, op, a, b, rc, err);
  if (kill_after > 0 && n == kill_after) raise(SIGKILL);
  errno = err;
  return rc;
}

#define INJECTED_FAILURE(n, op, a, b)        \
  do {                                       \
    errno = EIO;                             \
    return intercept_after(n, op, a, b, -1); \
  } while (0)

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  long n;
  if (intercept_before(&n)) INJECTED_FAILURE(n, "rename", from, to);
  if (!real) real = (int (*)(const char*, const char*))next_symbol("rename");
  return intercept_after(n, "rename", from, to, real(from, to));
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  long n;
  char a[4200], b[4200];
  const char* la = at_path(fd1, from, a, sizeof a);
  const char* lb = at_path(fd2, to, b, sizeof b);
  if (intercept_before(&n)) INJECTED_FAILURE(n, "renameat", la, lb);
  if (!real) real = (int (*)(int, const char*, int, const char*))next_symbol("renameat");
  return intercept_after(n, "renameat", la, lb, real(fd1, from, fd2, to));
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  long n;
  char a[4200], b[4200];
  const char* la = at_path(fd1, from, a, sizeof a);
  const char* lb = at_path(fd2, to, b, sizeof b);
  if (intercept_before(&n)) INJECTED_FAILURE(n, "renameat2", la, lb);
  if (!real) {
    real = (int (*)(int, const char*, int, const char*, unsigned int))next_symbol("renameat2");
  }
  return intercept_after(n, "renameat2", la, lb, real(fd1, from, fd2, to, flags));
}

int unlink(const char* path) {
  static int (*real)(const char*);
  long n;
  if (intercept_before(&n)) INJECTED_FAILURE(n, "unlink", path, NULL);
  if (!real) real = (int (*)(const char*))next_symbol("unlink");
  return intercept_after(n, "unlink", path, NULL, real(path));
}

int unlinkat(int fd, const char* path, int flags) {
  static int (*real)(int, const char*, int);
  long n;
  char a[4200];
  const char* la = at_path(fd, path, a, sizeof a);
  if (intercept_before(&n)) INJECTED_FAILURE(n, "unlinkat", la, NULL);
  if (!real) real = (int (*)(int, const char*, int))next_symbol("unlinkat");
  return intercept_after(n, "unlinkat", la, NULL, real(fd, path, flags));
}

int symlink(const char* target, const char* path) {
  static int (*real)(const char*, const char*);
  long n;
  if (intercept_before(&n)) INJECTED_FAILURE(n, "symlink", target, path);
  if (!real) real = (int (*)(const char*, const char*))next_symbol("symlink");
  return intercept_after(n, "symlink", target, path, real(target, path));
}

int symlinkat(const char* target, int fd, const char* path) {
  static int (*real)(const char*, int, const char*);
  long n;
  char b[4200];
  const char* lb = at_path(fd, path, b, sizeof b);
  if (intercept_before(&n)) INJECTED_FAILURE(n, "symlinkat", target, lb);
  if (!real) real = (int (*)(const char*, int, const char*))next_symbol("symlinkat");
  return intercept_after(n, "symlinkat", target, lb, real(target, fd, path));
}

int link(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  long n;
  if (intercept_before(&n)) INJECTED_FAILURE(n, "link", from, to);
  if (!real) real = (int (*)(const char*, const char*))next_symbol("link");
  return intercept_after(n, "link", from, to, real(from, to));
}

int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
  static int (*real)(int, const char*, int, const char*, int);
  long n;
  char a[4200], b[4200];
  const char* la = at_path(fd1, from, a, sizeof a);
  const char* lb = at_path(fd2, to, b, sizeof b);
  if (intercept_before(&n)) INJECTED_FAILURE(n, "linkat", la, lb);
  if (!real) real = (int (*)(int, const char*, int, const char*, int))next_symbol("linkat");
  return intercept_after(n, "linkat", la, lb, real(fd1, from, fd2, to, flags));
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))next_symbol("fsync");
  int rc = real(fd);
  struct stat st;
  if (log_syncs && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    int err = rc < 0 ? errno : 0;
    char dir[4200];
    const char* path = at_path(fd, ".", dir, sizeof dir);
    /* at_path joins "." to the directory; drop it again. */
    size_t len = strlen(path);
    if (path == dir && len >= 2 && strcmp(dir + len - 2, "/.") == 0)
      dir[len == 2 ? 1 : len - 2] = '\0';
    record(0, "fsync", path, NULL, rc, err);
    errno = err;
  }
  return rc;
}
