#include "sys/resident.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace harbex::sys {
namespace {

// One line of /proc/self/maps: "start-end perms offset dev inode path".
struct Mapping {
  unsigned long start = 0, end = 0, inode = 0;
  char perms[5] = {};
  bool named = false;  // a path (not [vdso], [stack] or anonymous)
};

bool parseMapping(const char* line, Mapping& m) {
  char* p = nullptr;
  m.start = std::strtoul(line, &p, 16);
  if (*p != '-') return false;
  m.end = std::strtoul(p + 1, &p, 16);
  if (*p != ' ') return false;
  ++p;
  for (int i = 0; i < 4; ++i) {
    if (p[i] == '\0') return false;
    m.perms[i] = p[i];
  }
  p += 4;
  // offset, device, inode
  for (int field = 0; field < 3; ++field) {
    while (*p == ' ') ++p;
    if (field == 2) m.inode = std::strtoul(p, &p, 10);
    while (*p != ' ' && *p != '\0' && *p != '\n') ++p;
  }
  while (*p == ' ') ++p;
  m.named = *p == '/';
  return true;
}

}  // namespace

size_t DropResidentCode() {
  // Read with plain system calls into a fixed buffer: this runs in a process that keeps its
  // heap small, and the maps of one process fit easily.
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static char buf[64 * 1024];
  size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + used, sizeof buf - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used == sizeof buf - 1) break;
  }
  ::close(fd);
  buf[used] = '\0';

  size_t dropped = 0;
  for (char* line = buf; *line != '\0';) {
    char* next = std::strchr(line, '\n');
    if (next != nullptr) *next = '\0';
    Mapping m;
    // Only code that comes from a file and is never written: private read-execute mappings
    // with an inode. Writable or relocated read-only data must stay, or its contents would
    // revert to the file's.
    if (parseMapping(line, m) && std::memcmp(m.perms, "r-xp", 4) == 0 && m.inode != 0 && m.named &&
        m.end > m.start &&
        ::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) {
      dropped += m.end - m.start;
    }
    if (next == nullptr) break;
    line = next + 1;
  }
  return dropped;
}

}  // namespace harbex::sys
