#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "host/uninstall/hold.hpp"
#include "host/uninstall/records.hpp"
#include "sys/fs_store.hpp"
#include "uninstall/hold_fixture.hpp"
#include "uninstall/installer_fixture.hpp"
#include "uninstall/private_host.hpp"
#include "uninstall/uninstall_fixture.hpp"

namespace harbex::host {
namespace {

using namespace uninstall_testing;
using harbex::testing::canUsePrivateHost;
using harbex::testing::inPrivateHost;
using Receipt = uninstall::linuxPolicyUninstallPreservation;

constexpr char kHeldSystemctl[] = "/var/lib/systemctl-held";

// Gives "uid:gid mode contents" as one string, so a single comparison covers owner, permissions
// and bytes. The mode is printed in decimal: 0644 appears as 420.
std::string fileState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
         std::to_string(st.st_mode & 07777) + " " + slurp(path);
}

// The installer's retry host with the hold's surroundings private too: /run, and a systemctl
// that reloads and reports the unit environment the drop-in gives.
struct HoldHost : RetryHost {
  HoldHost() {
    // The socket path lies under /run, so this keeps the test away from the host's own directory.
    // A failed mount marks the test as failed but does not stop the constructor.
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ADD_FAILURE() << "no private /run";
    ::setenv("HARBEX_SYSTEMCTL", kHeldSystemctl, 1);
    // The script ignores its arguments, prints one Environment line and exits with success. A
    // reload therefore succeeds, and a query sees the same two paths the drop-in sets.
    put(kHeldSystemctl,
        std::string("#!/bin/sh\necho 'Environment=HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=") +
            kMarker + " HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=" + kSocket + "'\n",
        0755);
  }
  // r is updated in place with the recorded intent, so a caller who wants to repeat a run from the
  // same point must pass a copy.
  std::string hold(Receipt& r, bool check, const std::string& transaction = kSecond) const {
    uninstall::linuxPolicyCandidateRequest q = request();
    q.TransactionID = transaction;
    // Each call a run of its own, which opens its own directories.
    uninstall::linuxPolicyReinstallDirectories dirs{dir(), {}, {}};
    return outcome(installLinuxNativePolicyUninstallCandidateHold(&config, dirs, r, check, q, 12));
  }
  std::string onDisk() const { return slurp(receiptPath(kLifecycle)); }
};

class UninstallHoldInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canUsePrivateHost()) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

// A first run records the intent and writes both files. Each rerun then has to restore whatever is
// missing without changing the receipt or the bytes of either file.
TEST_F(UninstallHoldInstall, PlacesTheHoldAndCompletesItAfterAKillAtEachStep) {
  const std::vector<std::string> got = inPrivateHost([] {
    HoldHost h;
    Receipt r = h.receipt(kLifecycle, "uninstalled");
    h.store(r);
    std::vector<std::string> out{h.hold(r, false)};
    // Kept as the starting point of the reruns, because it already holds the intent the first run
    // recorded.
    const Receipt intent = r;
    const std::string receipt = h.onDisk();
    const std::string marker = fileState(kMarker);
    const std::string dropin = fileState(kDropIn);
    out.push_back(r.CandidateTransactionID + " " + r.HoldDropInPath);
    // Cuts the state at its second space and so drops the contents. For "0:0 420 {..." the spaces
    // are at 3 and 7, and the first 7 characters, "0:0 420", remain.
    out.push_back(marker.substr(0, marker.find(' ', marker.find(' ') + 1)));
    out.push_back(dropin);
    // Killed before the marker, before the drop-in, after both: the rerun (after the
    // registration, checking the unit) ends with the same receipt and the same files.
    for (int left : {0, 1, 2}) {
      // With left at 0 both files are removed, at 1 only the drop-in, at 2 neither.
      if (left < 1) ::unlink(kMarker);
      if (left < 2) ::unlink(kDropIn);
      Receipt again = intent;
      out.push_back(h.hold(again, true));
      out.push_back(h.onDisk() == receipt && fileState(kMarker) == marker &&
                            fileState(kDropIn) == dropin
                        ? "same"
                        : "different");
    }
    // A marker with other bytes is refused and left alone.
    put(kMarker, "{}\n", 0644);
    // The marker now differs from the recorded intent, and the run must report that instead of
    // overwriting it; the contents read back next are still "{}".
    Receipt again = intent;
    out.push_back(h.hold(again, true));
    out.push_back(slurp(kMarker));
    // A marker of the wrong mode fails the inspection.
    put(kMarker, slurp(kMarker), 0600);
    // The bytes are still the wrong "{}", yet the error is about the mode: inspection of owner,
    // type and mode comes before the comparison of contents.
    out.push_back(h.hold(again, true));
    return out;
  });
  const std::string dropin =
      std::string("0:0 420 [Service]\n") +
      "Environment=\"HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=" + kMarker + "\"\n" +
      "Environment=\"HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=" + kSocket + "\"\n";
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "ok", std::string(kSecond) + " " + kDropIn, "0:0 420", dropin, "ok", "same", "ok",
                "same", "ok", "same", "candidate hold file differs from its durable intent", "{}\n",
                "candidate hold file could not be inspected: candidate hold file is not "
                "root-owned regular mode 0644"}));
}

// The receipt starts with an intent for kFirst while the installer is now on kSecond. The hold
// must move the receipt to the new transaction, keep one rollback transition as the record of the
// change, and write all of this to disk.
TEST_F(UninstallHoldInstall, ARetriedInstallerTransactionIsProvenAndRecordedFirst) {
  const std::vector<std::string> got = inPrivateHost([] {
    HoldHost h;
    // The first transaction's intent, as its own hold recorded it before the installer rolled
    // that transaction back.
    Receipt r = h.receipt(kLifecycle, "uninstalled");
    const uninstall::linuxPolicyHoldPaths paths = uninstall::linuxPolicyHoldPathsFor(h.config);
    uninstall::linuxPolicyHoldRequest first{kLifecycle,
                                            h.record.SHA256,
                                            kBundle,
                                            12,
                                            {h.root, h.helper_path, kFirst, 12, kBundle},
                                            h.record.Path,
                                            paths.Unit,
                                            paths.Marker,
                                            paths.Socket,
                                            paths.DropIn,
                                            kLease,
                                            false,
                                            std::nullopt,
                                            std::nullopt};
    // The recording operations below look at no directory.
    first.MarkerDirectory = first.DropInDirectory =
        *sys::fs::RecordDirectory::Open("/", sys::fs::AnyDirectory());
    // These operations succeed without touching the host, so the call below only fills in r. No
    // marker or drop-in of the first transaction is left behind.
    uninstall::linuxPolicyHoldOps recorded;
    recorded.commit = [](const Receipt&) { return sys::Ok(); };
    recorded.environment = [](const std::string&) {
      return sys::Result<std::map<std::string, std::string>>{};
    };
    recorded.inspect = [](const sys::fs::RecordDirectory&, const std::string&) {
      return sys::Result<uninstall::linuxPolicyHoldFile>{};
    };
    recorded.create = [](const sys::fs::RecordDirectory&, const std::string&, std::string_view,
                         mode_t) { return sys::Ok(); };
    recorded.reload = [] { return sys::Ok(); };
    if (!uninstall::ensureLinuxPolicyUninstallCandidateHold(r, "2026-03-04T05:06:07.123Z", recorded,
                                                            first)) {
      // This one-element list cannot equal the expected four, so a failed setup shows up by name
      // in the comparison.
      return std::vector<std::string>{"no first intent"};
    }
    // The stub commit wrote nothing, so the first intent has to be stored here before the real run
    // compares disk and memory.
    h.store(r);
    std::vector<std::string> out{h.hold(r, false)};
    out.push_back(r.CandidateTransactionID + " " + std::to_string(r.RollbackTransitions.size()));
    auto read = h.read(kLifecycle);
    // Compares the whole receipt, so the new transaction and the rollback entry must both have
    // reached the disk.
    out.push_back(read && read.receipt == r ? "written" : "not written");
    out.push_back(r.HoldControlBytes.empty() ? "no intent" : "intent");
    return out;
  });
  EXPECT_EQ(got,
            (std::vector<std::string>{"ok", std::string(kSecond) + " 1", "written", "intent"}));
}

// The stored receipt differs from the one in hand by its capture time alone. That is enough to
// refuse the commit, and since files come after the commit, no marker appears.
TEST_F(UninstallHoldInstall, AReceiptChangedSinceItWasReadIsNotOverwritten) {
  const std::vector<std::string> got = inPrivateHost([] {
    HoldHost h;
    Receipt r = h.receipt(kLifecycle, "uninstalled");
    Receipt edited = r;
    edited.CapturedAt = "2026-03-04T05:06:08Z";
    h.store(edited);
    const std::string before = h.onDisk();
    std::vector<std::string> out{h.hold(r, false)};
    out.push_back(h.onDisk() == before ? "receipt unchanged" : "receipt changed");
    out.push_back(fileState(kMarker));
    return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "candidate hold intent could not be durably recorded: lifecycle receipt "
                     "changed before candidate hold intent commit",
                     "receipt unchanged", "absent"}));
}

}  // namespace
}  // namespace harbex::host

namespace harbex::host {
namespace {

// The path check precedes the commit, so a refused unit directory leaves the receipt bytes as they
// were and creates no marker.
TEST_F(UninstallHoldInstall, AUnitDirectoryWithASpaceIsRefusedBeforeAnyIntent) {
  const std::vector<std::string> got = inPrivateHost([] {
    HoldHost h;
    ::setenv("HARBEX_SYSTEMD_UNIT_DIR", "/etc/systemd/my units", 1);
    Receipt r = h.receipt(kLifecycle, "uninstalled");
    h.store(r);
    const std::string before = h.onDisk();
    // hold() is the first element and list elements are evaluated in order, so the receipt and
    // marker are examined after the refusal.
    return std::vector<std::string>{h.hold(r, false),
                                    h.onDisk() == before ? "receipt unchanged" : "receipt changed",
                                    fileState(kMarker)};
  });
  EXPECT_EQ(
      got, (std::vector<std::string>{"unsafe candidate hold path", "receipt unchanged", "absent"}));
}

}  // namespace
}  // namespace harbex::host
