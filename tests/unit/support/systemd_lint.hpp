// systemd's own reading of a unit file that a test rendered: `systemd-analyze verify`, which
// exits 0 on an unknown key or a bad value with only a message, so the lint fails on any output.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "sys/process.hpp"

namespace harbex::testing {

// Why the lint cannot run here, or empty when it can: it needs root (to run it as nobody) and
// the two programs.
inline std::string systemdLintUnavailable() {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/systemd-analyze") ||
      !std::filesystem::exists("/usr/bin/setpriv")) {
    return "needs root, systemd-analyze and setpriv";
  }
  return "";
}

// Verifies `unit`, a file under `dir`. Run as nobody: as root, systemd-analyze would leave a
// marker of its own under /run/systemd. `dir` is opened to others for that.
inline void expectSystemdAccepts(const std::string& dir, const std::string& unit) {
  namespace stdfs = std::filesystem;
  stdfs::permissions(dir, stdfs::perms::owner_all | stdfs::perms::group_read |
                              stdfs::perms::group_exec | stdfs::perms::others_read |
                              stdfs::perms::others_exec);
  sys::process::RunOptions options;
  options.spawn.argv = {"/usr/bin/setpriv",
                        "--reuid=65534",
                        "--regid=65534",
                        "--clear-groups",
                        "--",
                        "/usr/bin/systemd-analyze",
                        "verify",
                        unit};
  options.spawn.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  options.spawn.cwd = "/";
  options.timeout = std::chrono::seconds(30);
  auto run = sys::process::Run(options);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(run->status.Success()) << run->output;
  EXPECT_EQ(run->output, "");
}

}  // namespace harbex::testing
