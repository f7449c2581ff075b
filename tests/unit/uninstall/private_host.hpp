// Runs a piece of a test as root in a child with a mount namespace of its own (inPrivateTmp),
// where the fixed paths the uninstall records live under are private and empty as well: a tmpfs
// (0755) over /var/lib, and a throw-away overlay over /etc (the user database stays readable,
// /etc/harbex can be made). The receipts, the pointer and the configuration then sit at their
// real paths with trusted root-owned ancestors, and nothing reaches the machine.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "readback/private_tmp.hpp"

namespace harbex::testing {

inline bool canUsePrivateHost() { return canUsePrivateTmp(); }

// The texts `body` returns; a single line naming the failure when the paths could not be made
// private, which no test expects.
inline std::vector<std::string> inPrivateHost(
    const std::function<std::vector<std::string>()>& body) {
  return inPrivateTmp([&]() -> std::vector<std::string> {
    const bool ready = ::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") == 0 &&
                       ::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0700") == 0 &&
                       ::mkdir("/mnt/upper", 0755) == 0 && ::mkdir("/mnt/work", 0755) == 0 &&
                       ::mount("overlay", "/etc", "overlay", 0,
                               "lowerdir=/etc,upperdir=/mnt/upper,workdir=/mnt/work") == 0;
    if (!ready) return {"private host paths unavailable"};
    return body();
  });
}

}  // namespace harbex::testing
