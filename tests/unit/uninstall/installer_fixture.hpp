// An installer's transaction root as the installer leaves it, for the uninstall steps that
// prove a candidate against it: the installer transaction journals, and a root in /tmp/rt after
// the installer rolled the candidate's first transaction back and activated a retry. Made inside
// inPrivateHost only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "host/release/host_release_state.hpp"
#include "host/uninstall/retry.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"
#include "uninstall/uninstall_fixture.hpp"

namespace harbex::host::uninstall_testing {

using sys::Json;

// Installer transaction ids: lower-case UUID texts of version 4, as the installer draws them.
inline constexpr char kFirst[] = "12345678-1234-4234-8234-123456789abc";
inline constexpr char kSecond[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline constexpr char kThird[] = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
inline constexpr char kFourth[] = "cccccccc-dddd-4eee-8fff-000000000000";
inline constexpr char kFifth[] = "dddddddd-eeee-4fff-8000-111111111111";
inline const std::string kBundle = "0123456789abcdef" + std::string(48, 'b');
inline const std::string kHost = std::string(64, 'a');
inline const std::string kHelper = std::string(64, 'c');
inline constexpr char kRoot[] = "/opt/harbex";
inline const std::string kSlot = "/opt/harbex/releases/12-0123456789abcdef";
inline const std::string kLock = "/opt/harbex/.install-transaction.lock";

// An installer journal of transaction `id` in `status` with a baseline of one present and one
// absent file.
inline Json journal(const std::string& id, const std::string& status,
                    const std::string& root = kRoot) {
  Json j = Json::object();
  j["schema"] = 1;
  j["status"] = status;
  j["sequence"] = 12;
  j["archiveSha256"] = kBundle;
  j["slot"] = kSlot;
  j["transactionId"] = id;
  j["helperSha256"] = kHelper;
  j["priorCurrent"] = nullptr;
  j["lock"] = kLock;
  Json present = Json::object();
  present["path"] = "/etc/systemd/system/harbex-agent.service";
  present["exists"] = true;
  present["sha256"] = std::string(64, '1');
  present["mode"] = 420;
  present["uid"] = 0;
  present["gid"] = 0;
  present["backup"] = root + "/.install-backups/" + id + "/0";
  Json absent = Json::object();
  absent["path"] = "/etc/harbex/agent.json";
  absent["exists"] = false;
  j["baseline"] = Json::object();
  j["baseline"]["schema"] = 1;
  j["baseline"]["files"] = Json::array({present, absent});
  return j;
}

// An installer root in /tmp/rt as the installer leaves it after rolling back the first
// transaction of the candidate and activating a retry: the slot with its metadata and helper,
// the archived and current journals, the high-water file and "current" on the slot; and a
// Standard host whose pending receipt is bound to the first transaction.
struct RetryHost : StandardHost {
  std::string root = "/tmp/rt";
  std::string slot = root + "/releases/12-0123456789abcdef";
  std::string helper_path = slot + "/harbex-install-transaction.py";
  std::string helper = "print('rollback')\n";
  release::HostReleaseRecord record{12, "1.2.3", std::string(64, 'a'),
                                    "/opt/harbex/agent/releases/a/harbex-agent", ""};
  uninstall::linuxPolicyUninstallPreservation bound;

  RetryHost() {
    ::setenv("HARBEX_RUNTIME_TRANSACTION_ROOT", root.c_str(), 1);
    mkdirMode(slot, 0755);
    put(helper_path, helper, 0755);
    const std::string helper_sha256 = sys::SHA256Hex(helper);
    Json metadata = Json::object();
    metadata["schema"] = 1;
    metadata["sequence"] = 12;
    metadata["archiveSha256"] = kBundle;
    metadata["helperSha256"] = helper_sha256;
    metadata["fileHashes"] = Json::object();
    metadata["fileHashes"]["native-host/harbex-agent-linux-amd64"] = record.SHA256;
    put(slot + "/.harbex-release.json", sys::EncodeCompact(metadata), 0644);
    mkdirMode(root + "/.install-history", 0700);
    put(root + "/.install-history/" + kFirst + ".json", installerJournal(kFirst, "rolled_back"),
        0600);
    current(kSecond, "activated");
    put(root + "/.install-high-water.json",
        R"({"schema":1,"highWater":12,"bindings":{"12":")" + kBundle + "\"}}\n", 0644);
    (void)::symlink("releases/12-0123456789abcdef", (root + "/current").c_str());

    bound = receipt(kLifecycle, "uninstalled");
    bound.CandidateHostSHA256 = record.SHA256;
    bound.CandidateBundleSHA256 = kBundle;
    bound.CandidateTransactionID = kFirst;
    bound.CandidateTransactionRoot = root;
    bound.CandidateTransactionHelper = helper_path;
    bound.CandidateRuntimePath = record.Path;
    bound.CandidateReleaseSequence = 12;
    store(bound);
    point();
  }

  // The installer journal of transaction `id` in `status` for this root's slot and helper.
  std::string installerJournal(const std::string& id, const std::string& status) const {
    Json j = journal(id, status, root);
    j["slot"] = slot;
    j["lock"] = root + "/.install-transaction.lock";
    j["helperSha256"] = sys::SHA256Hex(helper);
    return sys::EncodeIndent(j);
  }
  // The root's current transaction journal.
  void current(const std::string& id, const std::string& status) const {
    put(root + "/.install-transaction.json", installerJournal(id, status), 0600);
  }

  uninstall::linuxPolicyCandidateRequest request() const {
    return {record, kBundle, root, helper_path, kSecond};
  }
};

}  // namespace harbex::host::uninstall_testing
