// The probes that examine a link or a socket in a directory judge that directory once, on its
// descriptor, and examine the entry relative to it: a directory swapped for another right after
// it was opened (the moment a by-path check would be raced) does not change what is judged.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/readback/probes.hpp"
#include "host/release/runtime_transaction.hpp"
#include "readback/private_tmp.hpp"
#include "support/outcome.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;

// Runs `check` with the directory `dir` replaced by `decoy` the moment a trusted open has
// judged `dir` itself.
std::string withSwapAfterOpen(const std::string& dir, const std::string& decoy,
                              const std::function<std::string()>& check) {
  bool swapped = false;
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    if (point != sys::fs::testing::Point::kOpened || p != dir || swapped) return;
    swapped = true;
    stdfs::rename(dir, dir + ".judged");
    stdfs::rename(decoy, dir);
  });
  std::string got = check();
  sys::fs::testing::SetHook(nullptr);
  return swapped ? got : "the directory was never opened";
}

int bindSocket(const std::string& path, mode_t mode) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  (void)::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  ::chmod(path.c_str(), mode);
  return fd;
}

TEST(ReadbackProbesSwap, WhatIsJudgedIsTheDirectoryOpened) {
  if (!testing::canUsePrivateTmp()) GTEST_SKIP() << "needs root for a private /tmp";
  std::vector<std::string> got = testing::inPrivateTmp([] {
    std::vector<std::string> out;
    // The current-release link: the judged directory's link names another release; the decoy
    // swapped in holds the bound one.
    stdfs::create_directories("/tmp/opt/releases/7");
    stdfs::create_symlink("releases/8", "/tmp/opt/current");
    stdfs::create_directories("/tmp/decoy/releases/7");
    stdfs::create_symlink("releases/7", "/tmp/decoy/current");
    readback::linuxPolicyReadbackCurrentLinkBinding binding{
        "/tmp/opt/current", "releases/7", sys::SHA256Hex("releases/7"),
        "/tmp/opt/releases/7/dist/src/agent-cli.js"};
    out.push_back(withSwapAfterOpen("/tmp/opt", "/tmp/decoy", [&] {
      return outcome(readback::linuxPolicyReadbackCurrentLink(binding));
    }));

    // The socket: the judged directory's socket is open to its group; the decoy's is private.
    stdfs::create_directories("/tmp/sock");
    stdfs::create_directories("/tmp/sock-decoy");
    ::chmod("/tmp/sock", 0700);
    ::chmod("/tmp/sock-decoy", 0700);
    const int judged = bindSocket("/tmp/sock/readback.sock", 0660);
    const int decoy = bindSocket("/tmp/sock-decoy/readback.sock", 0600);
    out.push_back(withSwapAfterOpen("/tmp/sock", "/tmp/sock-decoy", [] {
      return outcome(readback::linuxPolicyReadbackSocket("/tmp/sock/readback.sock", ::geteuid()));
    }));
    ::close(judged);
    ::close(decoy);

    // The installer's temporary tree: the judged private directory's candidate is writable by
    // its group; the decoy's is not.
    ::chmod("/tmp", 01777);
    const std::string priv = "/tmp/harbex-install.Ab3dE9";
    stdfs::create_directories(priv + "/preflight-release/dist");
    stdfs::create_directories("/tmp/private-decoy/preflight-release/dist");
    ::chmod(priv.c_str(), 0700);
    ::chmod("/tmp/private-decoy", 0700);
    ::chmod((priv + "/preflight-release/dist").c_str(), 0775);
    out.push_back(withSwapAfterOpen(priv, "/tmp/private-decoy", [&] {
      return outcome(
          release::validateLinuxInstallerTemporaryTree(priv + "/preflight-release/dist", priv));
    }));
    return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "current release link target mismatch", "socket is not private",
                     "Linux installer temporary candidate has writable or untrusted ancestry"}));
}

}  // namespace
}  // namespace harbex::host
