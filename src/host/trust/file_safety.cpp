// File-safety helpers and the shared validation patterns.
#include "host/trust/file_safety.hpp"

#include <unistd.h>

#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"

namespace harbex::host {

namespace fs = sys::fs;

sys::Result<std::string> fileSHA256(const std::string& path) { return sys::FileSHA256Hex(path); }

bool pathWithin(const std::string& root, const std::string& path) {
  return sys::path::Within(sys::path::Clean(root), sys::path::Clean(path));
}

sys::Status rejectSymlinkComponents(const std::string& path) {
  std::string abs = HX_TRY(sys::path::Abs(path));
  std::string prefix;
  size_t pos = 1;  // the root "/" itself is not examined
  while (pos <= abs.size()) {
    size_t next = abs.find('/', pos);
    if (next == std::string::npos) next = abs.size();
    if (next > pos) {
      prefix = abs.substr(0, next);
      auto info = fs::Lstat(prefix);
      if (!info) {
        // Nothing below a missing prefix can be a link yet.
        if (info.error().IsNotExist()) return sys::Ok();
        return sys::Fail(info.error());
      }
      if (info->IsSymlink())
        return sys::Failf("refusing lifecycle path through symlink: {}", prefix);
    }
    pos = next + 1;
  }
  return sys::Ok();
}

sys::Status ensureDirectoryMode(const std::string& path, mode_t mode) {
  HX_TRY(rejectSymlinkComponents(path));
  HX_TRY(fs::MkdirAll(path, mode));
  auto info = HX_TRY(fs::Lstat(path));
  if (!info.IsDir()) return sys::Failf("lifecycle directory is not a real directory: {}", path);
  // Repairs a directory that already existed with another mode.
  HX_TRY(fs::Chmod(path, mode));
  if (::geteuid() == 0 && info.uid != 0) HX_TRY(fs::Chown(path, 0, 0));
  return sys::Ok();
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One or more ASCII digits starting at `i`; advances `i` past them.
bool digits(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i > start;
}

}  // namespace

bool matchesVersionPattern(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    if (!digits(s, i)) return false;
  }
  if (i == s.size()) return true;
  if (s[i] != '-' || i + 1 == s.size()) return false;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    bool ok =
        isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool matchesSHA256HexPattern(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

}  // namespace harbex::host
