// A Standard host as an uninstall lifecycle leaves it: the configuration at its default path,
// an explicit policy file outside the runtime trees, the preservation profile's private
// directory, and receipts that agree with all three. Made inside inPrivateHost only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/uninstall/receipt.hpp"
#include "host/uninstall/records.hpp"
#include "support/outcome.hpp"
#include "sys/base64.hpp"
#include "sys/crypto.hpp"

namespace harbex::host::uninstall_testing {

inline constexpr char kLifecycle[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
inline constexpr char kEarlier[] = "11111111-2222-4333-8444-555555555555";
inline constexpr char kOther[] = "99999999-8888-4777-8666-555555555555";
inline constexpr char kPrivateDir[] = "/var/lib/harbex-native-policy-preservation/standard/private";

// "ok", or the message of the failure.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` to `path` (parents made 0755) with exactly that mode and owner.
inline void put(const std::string& path, const std::string& bytes, mode_t mode = 0600,
                uid_t uid = 0, gid_t gid = 0) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool done = fd >= 0 &&
                    ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
  if (fd >= 0) ::close(fd);
  if (!done) ADD_FAILURE() << "could not write " << path;
}

inline void mkdirMode(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  std::filesystem::create_directories(path);
  if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0) {
    ADD_FAILURE() << "could not set up " << path;
  }
}

struct StandardHost {
  config::AgentConfig config;
  std::string policy_path = "/var/lib/harbex/native-policy.json";
  std::string policy = R"({"allowedDirectories":["/srv/data"]})";
  std::string config_bytes = R"({"device_id":"device-1"})";
  std::vector<std::string> environment = {
      "HARBEX_NATIVE_CONFIG=/var/lib/harbex/native-policy.json"};

  // The files on disk: the configuration (root's 0600), the policy file (root's 0644) and the
  // private directory (root's 0700 under a root-owned 0755 profile root).
  StandardHost() {
    config.DeviceID = "device-1";
    config.EnrollmentSHA256 = std::string(64, 'e');
    config.ExecutionUser = "nobody";
    config.Path = "/etc/harbex/agent.json";
    mkdirMode("/etc/harbex", 0755);
    put(config.Path, config_bytes, 0600);
    put(policy_path, policy, 0644);
    mkdirMode(kPrivateDir, 0700);
  }

  std::string receiptPath(const std::string& id) const {
    return std::string(kPrivateDir) + "/" + uninstall::linuxPolicyReceiptFileName(id);
  }

  // The private directory as a command opens it.
  uninstall::linuxPolicyPrivateDirectory dir() const {
    return uninstall::linuxPolicyPrivateDirectory::Open(config);
  }

  // The receipt of lifecycle `id` as the exact-mode read finds it.
  uninstall::linuxPolicyRecordRead read(const std::string& id) const {
    return uninstall::readLinuxPolicyRecord(dir(), uninstall::linuxPolicyReceiptFileName(id), true);
  }

  // A receipt of lifecycle `id` in `phase` that agrees with the files as they are now.
  uninstall::linuxPolicyUninstallPreservation receipt(
      const std::string& id = kLifecycle, std::string_view phase = "uninstalled") const {
    struct stat st {};
    ::stat(policy_path.c_str(), &st);
    uninstall::linuxPolicyUninstallPreservation r;
    r.Schema = std::string(uninstall::kLinuxPolicySchema);
    r.Phase = std::string(phase);
    r.TransactionID = id;
    r.CapturedAt = "2026-03-04T05:06:07.5Z";
    r.DeviceID = config.DeviceID;
    r.DeviceEpoch = "epoch-7";
    r.RuntimeSessionID = "session-3";
    r.EnrollmentSHA256 = config.EnrollmentSHA256;
    r.Profile = "standard";
    r.PolicyPath = policy_path;
    r.PolicySHA256 = sys::SHA256Hex(policy);
    r.ConfigSHA256 = sys::SHA256Hex(config_bytes);
    r.ReportSHA256 = std::string(64, 'f');
    r.HostPID = 4242;
    r.NodePID = 4243;
    r.HostStart = "1000";
    r.NodeStart = "1001";
    r.Cgroup = "0::/system.slice/harbex-agent.service\n";
    r.RuntimeUID = 65534;
    r.RuntimeGID = 65534;
    r.PolicyMode = st.st_mode & 0777;
    r.PolicyUID = st.st_uid;
    r.PolicyGID = st.st_gid;
    r.PolicyDevice = st.st_dev;
    r.PolicyInode = st.st_ino;
    r.PolicyLinks = st.st_nlink;
    r.PolicyBytes = sys::Base64Encode(policy);
    r.Environment = uninstall::encodeLinuxPolicyEnvironment(environment);
    return r;
  }

  void store(const uninstall::linuxPolicyUninstallPreservation& r, mode_t mode = 0600) const {
    put(receiptPath(r.TransactionID), uninstall::encodeLinuxPolicyRecord(r), mode);
  }

  void point(const std::string& id = kLifecycle) const {
    uninstall::linuxPolicyUninstallActive pointer;
    pointer.TransactionID = id;
    put(std::string(kPrivateDir) + "/uninstall-preservation-active.json",
        uninstall::encodeLinuxPolicyUninstallActive(pointer), 0600);
  }
};

}  // namespace harbex::host::uninstall_testing
