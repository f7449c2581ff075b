// The runtime attestation and trusted public directories.
#include "host/runtime_attestation_unix.hpp"

#include <sys/stat.h>

#include "sys/fs.hpp"
#include "sys/path.hpp"

namespace harbex::host {

sys::Status validateRootOwnedPublicDirectory(const std::string& directory, bool tolerate_missing) {
  if (directory.empty() || directory[0] != '/') {
    return sys::Failf("runtime attestation path must be absolute");
  }
  // Deepest first: a non-root user who can write any ancestor could swap the chain below it.
  for (std::string current = sys::path::Clean(directory); current != "/";
       current = sys::path::Dir(current)) {
    auto info = sys::fs::Lstat(current);
    if (!info) {
      if (tolerate_missing && info.error().IsNotExist()) continue;
      return sys::Fail(info.error());
    }
    bool public_searchable = (info->mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH);
    if (!info->IsDir() || (info->mode & (S_IWGRP | S_IWOTH)) != 0 || !public_searchable) {
      return sys::Failf("runtime attestation parent is not a root-owned non-writable directory");
    }
    if (info->uid != 0) return sys::Failf("runtime attestation parent is not owned by root");
  }
  return sys::Ok();
}

}  // namespace harbex::host
