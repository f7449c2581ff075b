// File-safety helpers and the shared validation patterns.
#include "host/trust/file_safety.hpp"

#include <unistd.h>

#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"

namespace harbex::host::trust {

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

sys::Error lifecycleLinkRefusal(const std::string& link) {
  // The code stays, so that a caller further up can still tell this refusal apart.
  return sys::Error::AtPath(fmt::format("refusing lifecycle path through symlink: {}", link),
                            fs::kTrustSymlink, link);
}

sys::Error lifecyclePathError(const sys::Error& error) {
  if (const sys::Error* link = error.Find(fs::kTrustSymlink)) {
    return lifecycleLinkRefusal(link->Path());
  }
  return error;
}

sys::Result<fs::TrustedFile> openLifecycleDirectory(const std::string& path, mode_t mode,
                                                    mode_t parent_mode) {
  std::string abs = HX_TRY(sys::path::Abs(path));
  fs::TrustOptions options;
  options.kind = fs::FileKind::kDirectory;
  options.create = mode;
  options.create_parents = parent_mode;
  auto dir = fs::OpenTrusted(abs, options);
  if (!dir) return sys::Fail(lifecyclePathError(dir.error()));
  return dir;
}

sys::Status ensureDirectoryMode(const std::string& path, mode_t mode) {
  auto dir = openLifecycleDirectory(path, mode, mode);
  if (!dir) {
    if (dir.error().Code() == fs::kTrustType) {
      return sys::Failf("lifecycle directory is not a real directory: {}", path);
    }
    return sys::Fail(dir.error());
  }
  // Repairs a directory that already existed with another mode, on the descriptor that was
  // judged a real directory: a path swapped meanwhile cannot redirect the change.
  HX_TRY(fs::ChangeMode(*dir, mode));
  if (::geteuid() == 0 && dir->info.uid != 0) HX_TRY(fs::ChangeOwner(*dir, 0, 0));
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

}  // namespace harbex::host::trust
