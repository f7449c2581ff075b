/*
 * Exercises how preparation state is kept on disk: the journal, the lock beside it, the
 * directories that hold them, and the paths derived from an install profile. firstWrite() builds a
 * journal in memory and kFirstWrite is the same journal as text, so encoding, strict reading and
 * crash cases all start from one known value. Cases that touch the disk work in a temporary
 * directory and run only as root, since they change owners. Crash cases arm a fault in a forked
 * child and let the parent judge what is left on disk. The creation mask and the filesystem hook
 * belong to the whole process, so a test that changes one puts it back before it ends.
 */
#include "host/records/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "host/preservation/state.hpp"
#include "host/records/preparation.hpp"
#include "preservation/preservation_test_support.hpp"
#include "support/temp_env_fixture.hpp"
#include "sys/fs.hpp"
#include "sys/time.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;
using namespace testing_preservation;
namespace faults = sys::fs::faults;

// Uses lstat, so a symbolic link is reported as the link itself and not as what it points to. The
// result starts zeroed and the call's status is not returned, so callers use it on paths they
// expect to exist.
struct stat statOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// Runs `body` in a child process and returns its exit status: 0, or the signal it died of
// plus 128.
int inChild(const std::function<int()>& body) {
  // The fork gives the child its own copy of memory, so a fault armed inside `body` does not arm
  // anything in the test process.
  pid_t child = ::fork();
  // _exit ends the child without running exit handlers or destructors, so it cannot go on into the
  // rest of the test run or clean up the fixture's directory under the parent.
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by SIGKILL, signal 9, gives 128 + 9 = 137, which cannot be confused with the 0
  // or 1 that the bodies here return when they run to their end.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

class PreservationFiles : public testing::TempEnvTest {
 protected:
  PreservationFiles() : TempEnvTest({}) {}
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without root the test body is not run. Root is needed
    // because the cases give files to another user and expect root's own files to be accepted.
    if (::geteuid() != 0) GTEST_SKIP() << "the preservation files are root's";
    TempEnvTest::SetUp();
  }
  void TearDown() override {
    // Clears any armed fault before the base class cleans up, so that it cannot strike there or in
    // the next test.
    faults::Disarm();
    TempEnvTest::TearDown();
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
};

// ---- the journal, byte for byte ----------------------------------------------------------------

records::linuxPolicyPreparationJournal firstWrite() {
  // Fills only the fields a first write has; the others keep their defaults, which kFirstWrite
  // shows as empty strings, zeros and nulls. The three digests use different letters and the UID
  // and GID differ, so two swapped fields would change the encoded text.
  records::linuxPolicyPreparationJournal j;
  j.Schema = std::string(records::kLinuxPolicyPreparationJournalSchema);
  j.Phase = "activation_pending";
  j.UpdatedAt = "2026-03-04T05:06:07.08Z";
  j.DeviceID = "dev-1";
  j.EnrollmentPath = "/etc/harbex/agent.json";
  j.CandidateHostHash = std::string(64, 'c');
  j.UnitPath = "/etc/systemd/system/harbex-agent.service";
  j.OriginalUnitHash = std::string(64, 'a');
  // These seven bytes, line feed included, become the twelve base64 characters "W1VuaXRdCg==" in
  // kFirstWrite.
  j.OriginalUnit = "[Unit]\n";
  j.RuntimeUID = 65534;
  j.RuntimeGID = 65533;
  j.OriginalGoHash = std::string(64, 'b');
  return j;
}

// Written out by hand from the journal's field table: all 28 keys in the table's order, each
// present; the three byte fields base64 or null; the bridge and activation records whole with
// their zero values; two-space indent and one line feed at the end.
const std::string kFirstWrite = R"({
  "Schema": "harbex.native-file-policy-preservation.v1",
  "Phase": "activation_pending",
  "UpdatedAt": "2026-03-04T05:06:07.08Z",
  "DeviceID": "dev-1",
  "EnrollmentPath": "/etc/harbex/agent.json",
  "CandidateHostHash": ")" + std::string(64, 'c') +
                                R"(",
  "UnitPath": "/etc/systemd/system/harbex-agent.service",
  "OriginalUnitHash": ")" + std::string(64, 'a') +
                                R"(",
  "PreparedUnitHash": "",
  "PolicyPath": "",
  "PolicyHash": "",
  "ScopeFingerprint": "",
  "OriginalUnit": "W1VuaXRdCg==",
  "PreparedUnit": null,
  "PolicyBytes": null,
  "ObservedEpoch": "",
  "ObservedSession": "",
  "ObservedAt": "",
  "ReportHash": "",
  "ObservedGoPID": 0,
  "ObservedNodePID": 0,
  "RuntimeUID": 65534,
  "RuntimeGID": 65533,
  "ObservedGoStart": "",
  "ObservedNodeStart": "",
  "OriginalGoHash": ")" + std::string(64, 'b') +
                                R"(",
  "Bridge": {
    "Path": "",
    "Present": false,
    "Data": "",
    "SHA256": "",
    "Mode": 0,
    "UID": 0,
    "GID": 0,
    "Device": 0,
    "Inode": 0,
    "Links": 0,
    "FileType": ""
  },
  "Activation": {
    "TransactionID": "",
    "LeaseID": "",
    "Reason": "",
    "Service": "",
    "UnitPath": "",
    "UnitSHA256": "",
    "DropInPath": "",
    "DropInSHA256": "",
    "ControlPath": "",
    "ControlSHA256": "",
    "SocketPath": "",
    "JournalPath": "",
    "MainPID": 0,
    "RuntimeUID": 0,
    "RuntimeGID": 0,
    "MainStart": "",
    "Phase": ""
  }
}
)";

TEST(PreservationJournal, FirstWriteEncodesTheTwentyEightKeysInOrder) {
  // Compares whole strings, so a change in key order, indentation, null handling or the final line
  // feed fails, not just a change in a value.
  EXPECT_EQ(records::EncodeLinuxPolicyPreparationJournal(firstWrite()), kFirstWrite);
}

TEST_F(PreservationFiles, JournalReadDecodesStrictlyAndChecksItsBinding) {
  // Changes only the first match and works on its own copy, so kFirstWrite stays intact for the
  // other rows. A pattern that is not found fails the test; otherwise a row could quietly check
  // the unaltered journal.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // Every refused row expects this one message, whether the fault lies in the JSON, an unknown
  // key, the schema or a bound field.
  const std::string invalid = "preservation journal invalid; recovery HOLD";
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Each row departs from the valid text in one respect, so its outcome can be put down to that
  // change. The accepted rows mark the limits of the checks: "eHl6" decodes to "xyz" and is read
  // back even though the hash beside it is just "x", while the candidate and original unit hashes
  // must be 64 hex digits in either case, so 63 digits or a final "g" are refused.
  const std::vector<Row> rows = {
      {"the first write", kFirstWrite, "ok"},
      // Keys match their fields whatever their case, as Go's decoder matches them.
      {"keys in another case",
       replace(replace(replace(kFirstWrite, "\"Schema\"", "\"schema\""), "\"DeviceID\"",
                       "\"DEVICEID\""),
               "\"FileType\"", "\"filetype\""),
       "ok"},
      {"the prepared unit fields read back whatever they hold",
       replace(replace(kFirstWrite, "\"PreparedUnitHash\": \"\"", "\"PreparedUnitHash\": \"x\""),
               "\"PreparedUnit\": null", "\"PreparedUnit\": \"eHl6\""),
       "ok"},
      {"upper-case digests", replace(kFirstWrite, std::string(64, 'c'), std::string(64, 'C')),
       "ok"},
      {"an unknown key", replace(kFirstWrite, "\"Phase\":", "\"Extra\": 1,\n  \"Phase\":"),
       invalid},
      {"an unknown key in Bridge",
       replace(kFirstWrite, "\"Present\": false,", "\"Present\": false,\n    \"Extra\": 1,"),
       invalid},
      {"an unknown key in Activation",
       replace(kFirstWrite, "\"TransactionID\": \"\",",
               "\"TransactionID\": \"\", \"Lease\": \"\","),
       invalid},
      {"a value of the wrong kind",
       replace(kFirstWrite, "\"ObservedGoPID\": 0", "\"ObservedGoPID\": \"0\""), invalid},
      {"not JSON", "{", invalid},
      {"another schema", replace(kFirstWrite, "preservation.v1", "preservation.v2"), invalid},
      {"a device id that is no token", replace(kFirstWrite, "\"dev-1\"", "\"dev 1\""), invalid},
      {"an enrollment path not clean",
       replace(kFirstWrite, "/etc/harbex/agent.json", "/etc/harbex/../harbex/agent.json"), invalid},
      {"a relative enrollment path",
       replace(kFirstWrite, "\"/etc/harbex/agent.json\"", "\"agent.json\""), invalid},
      {"a short candidate hash", replace(kFirstWrite, std::string(64, 'c'), std::string(63, 'c')),
       invalid},
      {"an original unit hash that is not hex",
       replace(kFirstWrite, std::string(64, 'a'), std::string(63, 'a') + "g"), invalid},
  };
  for (const Row& row : rows) {
    writeFile(at("preservation.json"), row.text);
    // A new journal for each row keeps values decoded from an earlier row from making a later
    // comparison pass.
    records::linuxPolicyPreparationJournal journal;
    EXPECT_EQ(
        outcome(preservation::readLinuxPolicyPreparationJournal(at("preservation.json"), journal)),
        row.expected)
        << row.name;
    // Only these two rows carry exactly the values of firstWrite(). The other accepted rows were
    // given different contents, so for them only the outcome is checked.
    if (row.name == "the first write" || row.name == "keys in another case") {
      EXPECT_EQ(journal, firstWrite()) << row.name;
    }
  }
}

TEST_F(PreservationFiles, JournalProtection) {
  const std::string p = at("preservation.json");
  records::linuxPolicyPreparationJournal journal = firstWrite();
  records::linuxPolicyPreparationJournal out;

  // A missing journal must be recognisable as "not found", apart from an invalid one, so that a
  // caller can tell that there is no journal yet from one it has to refuse.
  auto missing = preservation::readLinuxPolicyPreparationJournal(p, out);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();

  // The write replaces the fixed UpdatedAt in the caller's journal with the current time, and
  // these two readings bracket it. The stamp needs its fraction of a second: one cut down to 07
  // when the clock read 07.5 would fall before `before`.
  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(outcome(preservation::writeLinuxPolicyPreparationJournal(p, journal, true)), "ok");
  const auto after = std::chrono::system_clock::now();
  auto stamped = sys::ParseRFC3339(journal.UpdatedAt);
  ASSERT_TRUE(stamped);
  EXPECT_GE(*stamped, before);
  EXPECT_LE(*stamped, after);
  // The stamp was set in `journal` itself, so encoding it again must give exactly the bytes on
  // disk.
  EXPECT_EQ(slurp(p), records::EncodeLinuxPolicyPreparationJournal(journal));
  // The mask 07777 drops the file type but keeps the set-ID and sticky bits, so an extra special
  // bit would fail as well as a wrong permission.
  EXPECT_EQ(statOf(p).st_mode & 07777, 0600u);
  // Only the first write creates; a second preparation cannot create over a journal.
  EXPECT_NE(outcome(preservation::writeLinuxPolicyPreparationJournal(p, journal, true)), "ok");

  // With false as the last argument the write replaces an existing journal; with true it creates
  // one and fails if one is there.
  journal.Phase = "readback_pending";
  ASSERT_EQ(outcome(preservation::writeLinuxPolicyPreparationJournal(p, journal, false)), "ok");
  ASSERT_EQ(outcome(preservation::readLinuxPolicyPreparationJournal(p, out)), "ok");
  // Holds although the second write made a new stamp, because that stamp went into `journal` too.
  EXPECT_EQ(out, journal);

  // A journal opened up to its group is refused by both sides and left as it is.
  ::chmod(p.c_str(), 0640);
  const std::string held = slurp(p);
  EXPECT_EQ(outcome(preservation::readLinuxPolicyPreparationJournal(p, out)),
            "preservation journal is not private");
  // The phase is changed before the refused write so that the two versions differ; if the write
  // went through, the comparison with `held` would show it.
  journal.Phase = "policy_create_intent";
  EXPECT_EQ(outcome(preservation::writeLinuxPolicyPreparationJournal(p, journal, false)),
            "preservation journal is not protected");
  EXPECT_EQ(slurp(p), held);
  // Another owner, or none at all: nothing to replace.
  ::chmod(p.c_str(), 0600);
  ::chown(p.c_str(), kNobody, kNobody);
  // The mode is back to 0600 here, so the owner alone is the ground for refusal.
  EXPECT_EQ(outcome(preservation::writeLinuxPolicyPreparationJournal(p, journal, false)),
            "preservation journal is not protected");
  EXPECT_NE(outcome(preservation::readLinuxPolicyPreparationJournal(p, out)), "ok");
  ::unlink(p.c_str());
  EXPECT_EQ(outcome(preservation::writeLinuxPolicyPreparationJournal(p, journal, false)),
            "preservation journal is not protected");
  // Replacing must not turn into creating: after the journal was removed, the refused write leaves
  // the name empty.
  EXPECT_FALSE(stdfs::exists(p));
}

// A preparation killed anywhere in its first write leaves no journal or a complete one, never a
// torn one that every later run would refuse; and the next first write is not blocked by what
// the dead writer left.
TEST_F(PreservationFiles, FirstWriteIsAbsentOrCompleteWhereverItIsKilled) {
  // The parent checks this one path after each kill: either the name is free or it holds a journal
  // the reader accepts.
  const std::string p = at("preservation.json");
  // The reference keeps firstWrite()'s fixed stamp, so a journal read back needs its own stamp
  // reset before the two can be compared.
  const std::string whole = [] {
    records::linuxPolicyPreparationJournal j = firstWrite();
    return records::EncodeLinuxPolicyPreparationJournal(j);
  }();
  struct Point {
    faults::Step step;
    int nth;
  };
  // Every point has to be reached: if a step did not occur that many times, the child would return
  // 0 or 1 and the check for 137 would fail. kSync is listed twice because the write syncs more
  // than once, and a kill at each sync is a separate case.
  for (const Point point : {Point{faults::Step::kWrite, 1}, Point{faults::Step::kSync, 1},
                            Point{faults::Step::kOwner, 1}, Point{faults::Step::kMode, 1},
                            Point{faults::Step::kSync, 2}, Point{faults::Step::kRename, 1},
                            Point{faults::Step::kDirSync, 1}}) {
    // Removes only the journal. Anything a killed writer left under another name stays, so later
    // rounds also run over those remains.
    std::filesystem::remove(p);
    const int status = inChild([&] {
      faults::Arm(point.step, point.nth, faults::Action::kKill);
      records::linuxPolicyPreparationJournal j = firstWrite();
      // The stamp is fixed by the child's own clock; compare everything but it.
      return preservation::writeLinuxPolicyPreparationJournal(p, j, true) ? 0 : 1;
    });
    EXPECT_EQ(status, 128 + SIGKILL) << static_cast<int>(point.step) << "/" << point.nth;
    // Either state is allowed, since the kill may fall before or after the journal gets its name.
    // What is not allowed is a journal under this name that the reader rejects.
    if (stdfs::exists(p)) {
      records::linuxPolicyPreparationJournal read;
      EXPECT_EQ(outcome(preservation::readLinuxPolicyPreparationJournal(p, read)), "ok");
      read.UpdatedAt = firstWrite().UpdatedAt;
      EXPECT_EQ(records::EncodeLinuxPolicyPreparationJournal(read), whole);
    } else {
      // With no journal present, a create has to succeed straight away, without any cleaning up
      // first.
      records::linuxPolicyPreparationJournal again = firstWrite();
      EXPECT_EQ(outcome(preservation::writeLinuxPolicyPreparationJournal(p, again, true)), "ok")
          << static_cast<int>(point.step) << "/" << point.nth;
    }
  }
}

// ---- the lock ----------------------------------------------------------------------------------

TEST_F(PreservationFiles, LockIsExclusiveAcrossProcessesAndReleasable) {
  const std::string lock = at("preservation.json.lock");
  // `ready` carries the child's report that it tried the lock, and `done` tells it to exit. The
  // pipes fix the order without sleeps: the parent tries the lock only while the child is known to
  // hold it.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    // `held` stays in scope until _exit, which runs no destructors, so it is the end of the
    // process and not a release call that frees the lock.
    auto held = preservation::lockLinuxPolicyPreparation(lock);
    char c = held ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    (void)::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has reported; trying the lock earlier could let the parent win it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto second = preservation::lockLinuxPolicyPreparation(lock);
  EXPECT_EQ(second ? std::string("ok") : second.error().Message(),
            "another preservation operation owns this profile");
  (void)::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);

  // The holder's exit ended its lock; the file stays, root's and private.
  auto mine = preservation::lockLinuxPolicyPreparation(lock);
  // A fatal check, because the release function inside `mine` is called below.
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(statOf(lock).st_mode & 07777, 0600u);
  // Not re-entrant: a second take in the same process fails too, until the first is released.
  auto again = preservation::lockLinuxPolicyPreparation(lock);
  // Taken and refused within one process, so the lock guards against a second caller in the same
  // program as well as against other processes.
  EXPECT_FALSE(again);
  (*mine)();
  (*mine)();  // releasing twice is harmless
  auto after = preservation::lockLinuxPolicyPreparation(lock);
  EXPECT_TRUE(after);
  if (after) (*after)();
  // Releasing leaves the file in place. If it were removed, one process could hold a lock on the
  // old file while another locked a new one of the same name.
  EXPECT_TRUE(stdfs::exists(lock));
}

TEST_F(PreservationFiles, LockFileMustBeRootsPrivateSingleFile) {
  const std::string lock = at("preservation.json.lock");
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string expected;
  };
  // In the first three rows the file can be opened and is refused for its owner, mode or link
  // count. The last two fail at the open, so their messages carry the path and the system's error
  // text.
  const std::vector<Row> rows = {
      {"owned by another user",
       [&] {
         // Root's mode 0600 would be accepted, so the change of owner that follows is the only
         // thing wrong in this row.
         writeFile(lock, "", 0600);
         ::chown(lock.c_str(), kNobody, 0);
       },
       "preservation lock is not protected"},
      {"mode 0644", [&] { writeFile(lock, "", 0644); }, "preservation lock is not protected"},
      {"a second link",
       [&] {
         // Owner and mode are right; the second name raises the link count to 2, and that alone
         // must cause the refusal.
         writeFile(lock, "", 0600);
         ::link(lock.c_str(), at("other").c_str());
       },
       "preservation lock is not protected"},
      {"a directory", [&] { ::mkdir(lock.c_str(), 0700); }, "open " + lock + ": is a directory"},
      {"a symbolic link",
       [&] {
         // The target would itself pass as a lock file, so the refusal shows that links are not
         // followed.
         writeFile(at("target"), "", 0600);
         ::symlink(at("target").c_str(), lock.c_str());
       },
       "open " + lock + ": too many levels of symbolic links"},
  };
  for (const Row& row : rows) {
    std::error_code ec;
    // Clears all names that any row makes, so a file with a foreign owner or an extra link does
    // not carry over into the next row.
    for (const char* name : {"preservation.json.lock", "other", "target"}) {
      stdfs::remove_all(at(name), ec);
    }
    row.arrange();
    // Taken before the attempt to show that a refusal does not repair anything: type, mode, owner
    // and link count must be the same afterwards.
    const struct stat before = statOf(lock);
    auto held = preservation::lockLinuxPolicyPreparation(lock);
    EXPECT_EQ(held ? std::string("ok") : held.error().Message(), row.expected) << row.name;
    const struct stat now = statOf(lock);
    EXPECT_EQ(std::make_tuple(now.st_mode, now.st_uid, now.st_nlink),
              std::make_tuple(before.st_mode, before.st_uid, before.st_nlink))
        << row.name;
  }
}

// ---- the directory rule ------------------------------------------------------------------------

TEST_F(PreservationFiles, DirectoryRule) {
  const std::string parent = at("root");
  const std::string target = parent + "/profile";
  const std::string parent_error = "preservation directory parent is not protected";
  const std::string unexpected = "existing preservation directory has unexpected owner or mode";
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string path;
    mode_t mode;
    uid_t uid;
    std::string expected;
    // Also set for some refused rows, where it shows that the existing directory was left alone:
    // one found with 0755 when 0700 was asked for must still be 0755.
    mode_t want_mode = 0;  // the directory afterwards (0: not checked)
    uid_t want_uid = 0;
  };
  auto none = [] {};
  // The accepted rows cover a new directory and one that already matches exactly. The refused ones
  // cover a directory with the wrong mode or owner, something else at the name, an unfit parent or
  // ancestor, and a path rejected for its form.
  const std::vector<Row> rows = {
      {"created with the exact mode despite the creation mask", none, target, 0755, 0, "ok", 0755},
      {"created for the runtime user", none, target, 0700, kNobody, "ok", 0700, kNobody},
      {"an existing exact directory",
       [&] {
         ::mkdir(target.c_str(), 0700);
         ::chmod(target.c_str(), 0700);
       },
       target, 0700, 0, "ok", 0700},
      {"an existing directory of another mode",
       [&] {
         ::mkdir(target.c_str(), 0700);
         ::chmod(target.c_str(), 0755);
       },
       target, 0700, 0, unexpected, 0755},
      {"an existing directory of another owner",
       [&] {
         ::mkdir(target.c_str(), 0700);
         ::chown(target.c_str(), kNobody, kNobody);
       },
       target, 0700, 0, unexpected, 0700, kNobody},
      {"a link in place of the directory",
       [&] {
         ::mkdir(at("elsewhere").c_str(), 0700);
         ::symlink(at("elsewhere").c_str(), target.c_str());
       },
       target, 0700, 0, "open " + target + ": too many levels of symbolic links"},
      {"a file in place of the directory", [&] { writeFile(target, "x"); }, target, 0700, 0,
       target + " is not a directory"},
      {"a link among the ancestors",
       [&] {
         ::mkdir(at("real").c_str(), 0755);
         ::symlink(at("real").c_str(), at("alias").c_str());
       },
       at("alias") + "/profile", 0700, 0,
       "open " + at("alias") + ": too many levels of symbolic links"},
      {"a group-writable parent", [&] { ::chmod(parent.c_str(), 0775); }, target, 0700, 0,
       parent_error},
      {"a parent of another owner", [&] { ::chown(parent.c_str(), kNobody, 0); }, target, 0700, 0,
       parent_error},
      {"a relative path", none, "root/profile", 0700, 0, "invalid preservation directory"},
      {"a path not clean", none, parent + "/../root/profile", 0700, 0,
       "invalid preservation directory"},
      {"a line feed in the name", none, parent + "/pro\nfile", 0700, 0,
       "invalid preservation directory"},
  };
  // Under mask 077 a plain mkdir asking for 0755 gives 0755 & ~077 = 0700, so the first row passes
  // only if the mode is set explicitly. For the same reason the setup calls chmod after mkdir
  // wherever a mode matters.
  const mode_t old_mask = ::umask(077);
  for (const Row& row : rows) {
    std::error_code ec;
    for (const char* name : {"root", "elsewhere", "real", "alias"}) stdfs::remove_all(at(name), ec);
    ::mkdir(parent.c_str(), 0755);
    ::chmod(parent.c_str(), 0755);
    // Runs after the parent has been rebuilt as root's 0755, so a row that alters the parent
    // starts from the accepted state.
    row.arrange();
    EXPECT_EQ(outcome(preservation::ensureLinuxPolicyPreparationDirectory(row.path, row.mode,
                                                                          row.uid, row.uid)),
              row.expected)
        << row.name;
    if (row.want_mode != 0) {
      // lstat is used here too, so a symbolic link to a directory would fail the S_ISDIR check.
      const struct stat st = statOf(row.path);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << row.name;
      EXPECT_EQ(st.st_mode & 07777, row.want_mode) << row.name;
      EXPECT_EQ(st.st_uid, row.want_uid) << row.name;
    }
  }
  ::umask(old_mask);
  // Nothing was made where the link pointed.
  EXPECT_FALSE(stdfs::exists(at("elsewhere/profile")));
}

// The parent is judged and used through one descriptor: a parent swapped for a link after it
// was judged does not move the new directory to where the link points.
TEST_F(PreservationFiles, DirectoryRuleCreatesInTheParentItJudged) {
  const std::string parent = at("root");
  ::mkdir(parent.c_str(), 0755);
  ::mkdir(at("elsewhere").c_str(), 0755);
  // The hook makes the swap at the moment the parent has been opened, a gap that timing alone
  // could not hit reliably. Other paths and other points are ignored.
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    if (point != sys::fs::testing::Point::kOpened || p != parent) return;
    // A rename keeps the same directory behind an open descriptor, so the parent already opened is
    // now called "judged" while its old name becomes a link to "elsewhere".
    std::rename(parent.c_str(), at("judged").c_str());
    ::symlink(at("elsewhere").c_str(), parent.c_str());
  });
  auto made = preservation::ensureLinuxPolicyPreparationDirectory(parent + "/profile", 0700, 0, 0);
  // The hook captures local variables by reference, so it has to be cleared before this test
  // returns.
  sys::fs::testing::SetHook(nullptr);
  EXPECT_EQ(outcome(made), "ok");
  // Creating by path would have followed the new link into "elsewhere"; finding the directory
  // under "judged" shows that the opened parent was used.
  EXPECT_TRUE(stdfs::is_directory(at("judged/profile")));
  EXPECT_FALSE(stdfs::exists(at("elsewhere/profile")));
}

// Killed anywhere in its making, the directory is absent or has its owner and mode: never a
// directory of the creator's default mode that every later run refuses as unexpected.
TEST_F(PreservationFiles, DirectoryIsAbsentOrCompleteWhereverItIsKilled) {
  const std::string target = at("profile");
  // Each step is armed at its first occurrence, and the check for 137 proves that making one
  // directory reaches all four.
  for (const faults::Step step :
       {faults::Step::kOwner, faults::Step::kMode, faults::Step::kRename, faults::Step::kDirSync}) {
    std::error_code ec;
    stdfs::remove_all(target, ec);
    const int status = inChild([&] {
      faults::Arm(step, 1, faults::Action::kKill);
      return preservation::ensureLinuxPolicyPreparationDirectory(target, 0700, kNobody, kNobody)
                 ? 0
                 : 1;
    });
    EXPECT_EQ(status, 128 + SIGKILL) << static_cast<int>(step);
    // A directory that is visible after the kill must already have its final owner and mode, which
    // means both are set before it gets its name.
    if (stdfs::exists(target)) {
      const struct stat st = statOf(target);
      EXPECT_EQ(std::make_tuple(st.st_mode & 07777, st.st_uid), std::make_tuple(0700u, kNobody))
          << static_cast<int>(step);
    }
    // Unlike a journal create, this call accepts a directory that already matches, so it must
    // succeed whether the killed run left nothing or the finished directory.
    EXPECT_EQ(outcome(preservation::ensureLinuxPolicyPreparationDirectory(target, 0700, kNobody,
                                                                          kNobody)),
              "ok")
        << static_cast<int>(step);
  }
}

// ---- the paths ---------------------------------------------------------------------------------

TEST(PreservationPaths, FollowTheProfile) {
  ::unsetenv("HARBEX_SYSTEMD_UNIT_DIR");
  // The environment variable is cleared first, so the drop-in paths below are expected under
  // /etc/systemd/system whatever the test run was started with.
  config::AgentConfig standard;
  standard.InstallProfile = "standard";
  config::AgentConfig privileged;
  privileged.InstallProfile = "Tallix";
  const auto s = records::linuxPolicyPreparationPaths(standard);
  const auto p = records::linuxPolicyPreparationPaths(privileged);
  // The profile picks the last directory name, "standard" or "pro", and the journal lies in a
  // "private" directory beneath its root.
  EXPECT_EQ(s.ProfileRoot, "/var/lib/harbex-native-policy-preservation/standard");
  EXPECT_EQ(s.JournalPath,
            "/var/lib/harbex-native-policy-preservation/standard/private/preservation.json");
  EXPECT_EQ(s.SocketDir, "/run/harbex-native-policy-readback/standard");
  EXPECT_EQ(s.DropInPath,
            "/etc/systemd/system/harbex-agent.service.d/35-harbex-policy-readback.conf");
  // The directory name is "pro" here although the configuration holds another word, while the
  // drop-in sits beside a differently named unit, so neither can be formed by pasting in the
  // profile text.
  EXPECT_EQ(p.ProfileRoot, "/var/lib/harbex-native-policy-preservation/pro");
  EXPECT_EQ(p.SocketDir, "/run/harbex-native-policy-readback/pro");
  EXPECT_EQ(p.DropInPath,
            "/etc/systemd/system/harbex-tallix.service.d/35-harbex-policy-readback.conf");
}

}  // namespace
}  // namespace harbex::host
