/*
 * Exercises the on-disk side of policy activation: the JSON journals, file creation, snapshots,
 * the stale socket sweep, process and service identity, the journal store and first-time
 * directories. Short wrappers turn a path into an opened parent directory plus a final name, and
 * the tests then compare exact error messages, modes and directory listings. The fixtures share a
 * temporary directory, while the armed faults and the file-system hook are state outside the
 * fixtures, so both must be cleared before another test runs. Failures are injected at a numbered
 * step, either as an EIO inside the process or as a SIGKILL in a forked child. The journal store
 * tests build on the byte-exact sample journal, because the store identifies a version by the hash
 * of its bytes.
 */
#include "host/readback/files.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/records/files.hpp"
#include "host/records/preparation.hpp"
#include "support/outcome.hpp"
#include "support/temp_env_fixture.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/proc.hpp"
#include "sys/time.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;
namespace faults = sys::fs::faults;

// "ok", or the message of the failure.
std::string slurp(const std::string& p) {
  // A file that cannot be opened gives an empty string, so comparing the result with non-empty
  // bytes also proves that the file exists.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the entry itself and not what a link names. The mask keeps the permission, setuid, setgid
// and sticky bits and drops the type, so 0100644 becomes 0644; a path that is missing leaves the
// zeroed struct and gives 0.
mode_t permOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Takes nanoseconds since the Unix epoch so that tests can pin a time exactly: 1767323046500000000
// is 2026-01-02T03:04:06.5Z. The cast drops what the clock's own tick cannot hold.
sys::TimePoint at(int64_t unix_ns) {
  return sys::TimePoint(
      std::chrono::duration_cast<sys::TimePoint::duration>(std::chrono::nanoseconds(unix_ns)));
}

// The tests name their files by path, while a command acts in the directories of its plan:
// each of these opens the directory that holds the path for its one act.
sys::fs::PlanDirectory holding(const std::string& p) { return records::activationHolding(p); }
std::string base(const std::string& p) { return sys::path::Base(p); }

// The create is exclusive, and the parent directory must itself belong to uid and gid and be
// closed to group and other writes, or the call is refused before a file appears.
sys::Status createFile(const std::string& p, std::string_view bytes, mode_t mode, uint32_t uid,
                       uint32_t gid) {
  return records::createActivationFileIn(holding(p), base(p), bytes, mode, uid, gid);
}
// A missing file is a success here: the result then has Present false and nothing set but its
// Path. A socket at the path is an error, so absence cannot be confused with an object of the
// wrong kind.
sys::Result<records::linuxPolicyActivationFile> snapshotOptional(const std::string& p, uint32_t uid,
                                                                 uint32_t gid) {
  return records::activationSnapshotOptionalIn(holding(p), base(p), uid, gid);
}
// Besides the owner, the contents must equal the expected bytes, otherwise the call fails with
// "bytes differ" and gives no snapshot.
sys::Result<records::linuxPolicyActivationFile> snapshotRequired(const std::string& p, uint32_t uid,
                                                                 uint32_t gid,
                                                                 const std::string& expected) {
  return records::activationSnapshotRequiredIn(holding(p), base(p), uid, gid, expected);
}
sys::Result<records::linuxPolicyActivationFile> snapshotRequiredType(const std::string& p,
                                                                     uint32_t uid, uint32_t gid,
                                                                     const std::string& type) {
  return records::activationSnapshotRequiredTypeIn(holding(p), base(p), uid, gid, type);
}
// The entry must still match the snapshot. The name is unlinked first and its directory synced
// after, so an error can come back when the file is already gone.
sys::Status removeSnapshot(const std::string& p, const records::linuxPolicyActivationFile& s) {
  return records::removeActivationSnapshotIn(holding(p), base(p), s);
}
// Differs from removeSnapshot in taking a missing path as success; a file that is present but
// changed is still refused and stays.
sys::Status removeSnapshotIfPresent(const std::string& p,
                                    const records::linuxPolicyActivationFile& s) {
  return records::removeActivationSnapshotIfPresentIn(holding(p), base(p), s);
}
// Puts the directory's mode back to 0700 and appends an event holding the earlier mode. It does
// not look at what is inside.
sys::Status restoreSocketDirectory(const std::string& dir, uint32_t uid, uint32_t gid,
                                   const readback::linuxPolicyEventClock& now,
                                   readback::linuxPolicyActivationEvents& events) {
  return readback::restoreReadbackSocketDirectoryIn(sys::fs::PlanDirectory(dir), uid, gid, now,
                                                    events);
}
// Changes to the directory or the object are reported through events, in the order they happen.
// With nothing at the path and the directory already at 0700, or with no directory, it succeeds
// and events stays empty.
sys::Status removeStaleSocket(const std::string& p, uint32_t uid, uint32_t gid,
                              const readback::linuxPolicyEventClock& now,
                              readback::linuxPolicyActivationEvents& events) {
  return readback::removeStaleReadbackSocketIn(holding(p), base(p), uid, gid, now, events);
}
// With strict set, a directory at 0750 is refused and one at 0700 accepted; without it 0750 is
// accepted as well.
sys::Result<records::linuxPolicyActivationDirectory> directorySnapshot(const std::string& dir,
                                                                       uint32_t uid, uint32_t gid,
                                                                       bool strict) {
  return readback::activationDirectorySnapshotIn(sys::fs::PlanDirectory(dir), uid, gid, strict);
}
// The directory is opened by the path stored in the snapshot, so the caller cannot compare a
// snapshot with some other directory by mistake.
sys::Status verifyDirectory(const records::linuxPolicyActivationDirectory& snapshot) {
  return readback::verifyActivationDirectoryIn(sys::fs::PlanDirectory(snapshot.Path), snapshot);
}
// Covers the five parent directories a journal records; one that differs from its recorded form
// fails the whole call.
sys::Status verifyParents(const records::linuxPolicyActivationJournal& journal) {
  return readback::verifyActivationParentsIn(sys::fs::PlanDirectories(), journal);
}
sys::Status verifyUnitHash(const std::string& p, const std::string& expected, uint32_t uid,
                           uint32_t gid) {
  return readback::verifyActivationUnitHashIn(holding(p), base(p), expected, uid, gid);
}

// ---- the documents, byte for byte ------------------------------------------------------------

records::linuxPolicyActivationJournal sampleJournal() {
  // Values are chosen so that mistakes show in the bytes: the runtime uid and gid differ, the
  // parents have different inodes, and several text fields need escaping or base64. A change here
  // must be matched in kSampleJournal, and the store tests rely on it too.
  records::linuxPolicyActivationJournal j;
  j.Schema = std::string(records::kLinuxPolicyActivationJournalSchema);
  j.Transaction = "0123abcd-4567-49ef-8123-456789abcdef";
  j.Phase = "prepared";
  j.CreatedAt = "2026-01-02T03:04:05.600Z";
  j.UpdatedAt = j.CreatedAt;
  // The first event repeats the journal's own phase and creation time, which is the state that the
  // store tests start from.
  j.Events = {{j.CreatedAt, "prepared"}};
  // Filled by position, so reordering the plan's fields would silently move values between
  // neighbours of the same type. The differing ids 1000 and 1001 make such a swap visible in the
  // encoded text.
  j.Plan = {"harbex-agent.service",
            "/etc/systemd/system/harbex-agent.service",
            "ae6c63cff33bcfa3b6a2d6d0c9dd19521dedaa351146b1a642d2bfc9cf5a1e1f",
            "/etc/systemd/system/harbex-agent.service.d/35-harbex-policy-readback.conf",
            "/var/lib/p",
            "/var/lib/p/hold.json",
            "/run/r/s",
            "/run/r/s/readback.sock",
            "/var/lib/p/private/activation.json",
            4242,
            1000,
            1001,
            0,
            0,
            "987654"};
  j.LeaseID = "fedcba98-7654-4321-8fed-cba987654321";
  j.Reason = "owner_file_policy_recovery";
  // These two are raw bytes that the encoder writes as base64: "{}" becomes "e30=" and
  // "[Service]\n" becomes "W1NlcnZpY2VdCg==".
  j.ControlData = "{}";
  j.DropInData = "[Service]\n";
  // A file that is present, with its fields in the order path, presence, data, hash, mode, uid,
  // gid, device, inode, links and type. The hash is the same one the plan holds for the unit.
  j.UnitBefore = {"/etc/systemd/system/harbex-agent.service",
                  true,
                  "[Unit]\n",
                  "ae6c63cff33bcfa3b6a2d6d0c9dd19521dedaa351146b1a642d2bfc9cf5a1e1f",
                  0644,
                  0,
                  0,
                  2049,
                  131,
                  1,
                  "regular"};
  // Snapshots of absent files carry a path and defaults for the rest, so this group pins how an
  // absent file is written: Present false, empty strings and zeros.
  j.DropInBefore.Path = j.Plan.DropInPath;
  j.ControlBefore.Path = j.Plan.ControlPath;
  j.SocketBefore.Path = j.Plan.SocketPath;
  j.DropInAfter.Path = j.Plan.DropInPath;
  j.ControlAfter.Path = j.Plan.ControlPath;
  // A socket has no contents, so data and hash stay empty. Its mode keeps the raw type bits,
  // unlike that of a regular file: 0140000 plus 0600 is 49152 + 384 = 49536.
  j.SocketAfter = {j.Plan.SocketPath, true, "", "", S_IFSOCK | 0600, 1000, 1001, 25, 7, 1,
                   "socket"};
  // Directory modes pass through the conversion first, so the stored number has bit 31 set in
  // place of the system's own directory type bits.
  j.UnitParent = {"/etc/systemd/system",
                  true,
                  0,
                  0,
                  records::linuxPolicyActivationDirectoryMode(S_IFDIR | 0755),
                  2049,
                  2};
  j.DropInParent = {"/etc/systemd/system/harbex-agent.service.d",
                    true,
                    0,
                    0,
                    records::linuxPolicyActivationDirectoryMode(S_IFDIR | 0755),
                    2049,
                    3};
  j.ControlParent = {
      "/var/lib/p", true, 0, 0, records::linuxPolicyActivationDirectoryMode(S_IFDIR | 0755),
      2049,         4};
  j.SocketParent = {
      "/run/r/s", true, 1000, 1001, records::linuxPolicyActivationDirectoryMode(S_IFDIR | 0700),
      25,         5};
  j.JournalParent = {"/var/lib/p/private",
                     true,
                     0,
                     0,
                     records::linuxPolicyActivationDirectoryMode(S_IFDIR | 0700),
                     2049,
                     6};
  j.RestartError = "<hold> & \"stop\"";
  // A negative value shows that the field is signed both when written and when read back.
  j.RecoveryPID = -1;
  return j;
}

// Checked by hand: key order, compact form, HTML escapes, base64, the three mode encodings
// (file 0644 = 420; socket = S_IFSOCK|0600 = 49536; directories 1<<31 plus 0755 = 2147484141 and
// plus 0700 = 2147484096).
constexpr std::string_view kSampleJournal =
    R"({"Schema":"harbex.native-file-policy-activation.v1","Transaction":"0123abcd-4567-49ef-8123-456789abcdef",)"
    R"("Phase":"prepared","CreatedAt":"2026-01-02T03:04:05.600Z","UpdatedAt":"2026-01-02T03:04:05.600Z",)"
    R"("Events":[{"At":"2026-01-02T03:04:05.600Z","Phase":"prepared"}],)"
    R"("Plan":{"Service":"harbex-agent.service","UnitPath":"/etc/systemd/system/harbex-agent.service",)"
    R"("UnitSHA256":"ae6c63cff33bcfa3b6a2d6d0c9dd19521dedaa351146b1a642d2bfc9cf5a1e1f",)"
    R"("DropInPath":"/etc/systemd/system/harbex-agent.service.d/35-harbex-policy-readback.conf",)"
    R"("ControlDir":"/var/lib/p","ControlPath":"/var/lib/p/hold.json","SocketDir":"/run/r/s",)"
    R"("SocketPath":"/run/r/s/readback.sock","JournalPath":"/var/lib/p/private/activation.json",)"
    R"("MainPID":4242,"RuntimeUID":1000,"RuntimeGID":1001,"OwnerUID":0,"OwnerGID":0,"MainStart":"987654"},)"
    R"("LeaseID":"fedcba98-7654-4321-8fed-cba987654321","Reason":"owner_file_policy_recovery",)"
    R"("ControlData":"e30=","DropInData":"W1NlcnZpY2VdCg==",)"
    R"("UnitBefore":{"Path":"/etc/systemd/system/harbex-agent.service","Present":true,"Data":"W1VuaXRdCg==",)"
    R"("SHA256":"ae6c63cff33bcfa3b6a2d6d0c9dd19521dedaa351146b1a642d2bfc9cf5a1e1f","Mode":420,"UID":0,"GID":0,)"
    R"("Device":2049,"Inode":131,"Links":1,"FileType":"regular"},)"
    R"("DropInBefore":{"Path":"/etc/systemd/system/harbex-agent.service.d/35-harbex-policy-readback.conf",)"
    R"("Present":false,"Data":"","SHA256":"","Mode":0,"UID":0,"GID":0,"Device":0,"Inode":0,"Links":0,"FileType":""},)"
    R"("ControlBefore":{"Path":"/var/lib/p/hold.json","Present":false,"Data":"","SHA256":"","Mode":0,"UID":0,)"
    R"("GID":0,"Device":0,"Inode":0,"Links":0,"FileType":""},)"
    R"("SocketBefore":{"Path":"/run/r/s/readback.sock","Present":false,"Data":"","SHA256":"","Mode":0,"UID":0,)"
    R"("GID":0,"Device":0,"Inode":0,"Links":0,"FileType":""},)"
    R"("DropInAfter":{"Path":"/etc/systemd/system/harbex-agent.service.d/35-harbex-policy-readback.conf",)"
    R"("Present":false,"Data":"","SHA256":"","Mode":0,"UID":0,"GID":0,"Device":0,"Inode":0,"Links":0,"FileType":""},)"
    R"("ControlAfter":{"Path":"/var/lib/p/hold.json","Present":false,"Data":"","SHA256":"","Mode":0,"UID":0,)"
    R"("GID":0,"Device":0,"Inode":0,"Links":0,"FileType":""},)"
    R"("SocketAfter":{"Path":"/run/r/s/readback.sock","Present":true,"Data":"","SHA256":"","Mode":49536,)"
    R"("UID":1000,"GID":1001,"Device":25,"Inode":7,"Links":1,"FileType":"socket"},)"
    R"("UnitParent":{"Path":"/etc/systemd/system","Present":true,"UID":0,"GID":0,"Mode":2147484141,"Device":2049,"Inode":2},)"
    R"("DropInParent":{"Path":"/etc/systemd/system/harbex-agent.service.d","Present":true,"UID":0,"GID":0,)"
    R"("Mode":2147484141,"Device":2049,"Inode":3},)"
    R"("ControlParent":{"Path":"/var/lib/p","Present":true,"UID":0,"GID":0,"Mode":2147484141,"Device":2049,"Inode":4},)"
    R"("SocketParent":{"Path":"/run/r/s","Present":true,"UID":1000,"GID":1001,"Mode":2147484096,"Device":25,"Inode":5},)"
    R"("JournalParent":{"Path":"/var/lib/p/private","Present":true,"UID":0,"GID":0,"Mode":2147484096,)"
    R"("Device":2049,"Inode":6},)"
    R"("RestartError":"\u003chold\u003e \u0026 \"stop\"","RecoveryAttempted":false,"RecoveryPID":-1,)"
    R"("RecoveryStart":"","ActivatedPID":0,"ActivatedStart":""})";

// Compares both directions, since a field that the decoder drops would not show in the encoded
// bytes. The exact form matters beyond this test: the store hashes these bytes to detect another
// writer.
TEST(ReadbackRecords, ActivationJournalBytes) {
  EXPECT_EQ(records::EncodeLinuxPolicyActivationJournal(sampleJournal()), kSampleJournal);
  auto decoded = records::DecodeLinuxPolicyActivationJournal(kSampleJournal);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, sampleJournal());
  // Readers are lenient: an unknown key is ignored.
  std::string extra(kSampleJournal);
  // Index 1 lies just after the opening brace, so the unknown key comes first and its value is a
  // nested object that the reader must skip as a whole.
  extra.insert(1, R"("Later":{"x":1},)");
  auto lenient = records::DecodeLinuxPolicyActivationJournal(extra);
  ASSERT_TRUE(lenient) << lenient.error().Message();
  EXPECT_EQ(*lenient, sampleJournal());
}

// The regular-file type bits vanish, so S_IFREG with 0600 gives 6 * 64 = 384. The special bits
// move to new places: setuid to bit 23, setgid to bit 22, sticky to bit 20, and a directory gains
// bit 31.
TEST(ReadbackRecords, ModeEncodings) {
  EXPECT_EQ(records::linuxPolicyActivationFileMode(S_IFREG | 0600), 384u);
  EXPECT_EQ(records::linuxPolicyActivationFileMode(S_IFREG | 0644), 420u);
  EXPECT_EQ(records::linuxPolicyActivationFileMode(S_IFREG | 04755), (1u << 23) | 0755);
  EXPECT_EQ(records::linuxPolicyActivationFileMode(S_IFREG | 02755), (1u << 22) | 0755);
  EXPECT_EQ(records::linuxPolicyActivationDirectoryMode(S_IFDIR | 0755), (1u << 31) | 0755);
  EXPECT_EQ(records::linuxPolicyActivationDirectoryMode(S_IFDIR | 01777),
            (1u << 31) | (1u << 20) | 0777);
}

// Leaves many fields unset on purpose, so the expected document shows how an empty string, an
// unset byte field and a zero are each written.
records::linuxPolicyPreparationJournal samplePreparation() {
  records::linuxPolicyPreparationJournal j;
  j.Schema = std::string(records::kLinuxPolicyPreparationJournalSchema);
  j.Phase = "activation_pending";
  j.UpdatedAt = "2026-01-02T03:04:05.1234567Z";
  j.DeviceID = "device-1";
  j.EnrollmentPath = "/etc/harbex/agent.json";
  // Three hashes made of different letters, so that a swap between the hash fields would show in
  // the output.
  j.CandidateHostHash = std::string(64, 'a');
  j.UnitPath = "/etc/systemd/system/harbex-agent.service";
  j.OriginalUnitHash = std::string(64, 'b');
  j.OriginalUnit = "[Unit]\n";
  j.RuntimeUID = 1000;
  j.RuntimeGID = 1001;
  j.OriginalGoHash = std::string(64, 'c');
  // With its path alone set, the bridge is written as an absent file in the same shape that the
  // activation journal uses.
  j.Bridge.Path =
      "/etc/systemd/system/harbex-agent.service.d/34-harbex-preserved-native-policy.conf";
  return j;
}

// This journal is indented by two spaces and ends with a newline. Byte fields that were not set
// are written as null (PreparedUnit, PolicyBytes), while the absent bridge file's Data is an empty
// string, and there is no "Events" key when there are no events.
TEST(ReadbackRecords, PreparationJournalBytes) {
  const std::string a64(64, 'a'), b64(64, 'b'), c64(64, 'c');
  const std::string expected =
      "{\n"
      "  \"Schema\": \"harbex.native-file-policy-preservation.v1\",\n"
      "  \"Phase\": \"activation_pending\",\n"
      "  \"UpdatedAt\": \"2026-01-02T03:04:05.1234567Z\",\n"
      "  \"DeviceID\": \"device-1\",\n"
      "  \"EnrollmentPath\": \"/etc/harbex/agent.json\",\n"
      "  \"CandidateHostHash\": \"" +
      a64 +
      "\",\n"
      "  \"UnitPath\": \"/etc/systemd/system/harbex-agent.service\",\n"
      "  \"OriginalUnitHash\": \"" +
      b64 +
      "\",\n"
      "  \"PreparedUnitHash\": \"\",\n"
      "  \"PolicyPath\": \"\",\n"
      "  \"PolicyHash\": \"\",\n"
      "  \"ScopeFingerprint\": \"\",\n"
      "  \"OriginalUnit\": \"W1VuaXRdCg==\",\n"
      "  \"PreparedUnit\": null,\n"
      "  \"PolicyBytes\": null,\n"
      "  \"ObservedEpoch\": \"\",\n"
      "  \"ObservedSession\": \"\",\n"
      "  \"ObservedAt\": \"\",\n"
      "  \"ReportHash\": \"\",\n"
      "  \"ObservedGoPID\": 0,\n"
      "  \"ObservedNodePID\": 0,\n"
      "  \"RuntimeUID\": 1000,\n"
      "  \"RuntimeGID\": 1001,\n"
      "  \"ObservedGoStart\": \"\",\n"
      "  \"ObservedNodeStart\": \"\",\n"
      "  \"OriginalGoHash\": \"" +
      c64 +
      "\",\n"
      "  \"Bridge\": {\n"
      "    \"Path\": "
      "\"/etc/systemd/system/harbex-agent.service.d/34-harbex-preserved-native-policy.conf\",\n"
      "    \"Present\": false,\n"
      "    \"Data\": \"\",\n"
      "    \"SHA256\": \"\",\n"
      "    \"Mode\": 0,\n"
      "    \"UID\": 0,\n"
      "    \"GID\": 0,\n"
      "    \"Device\": 0,\n"
      "    \"Inode\": 0,\n"
      "    \"Links\": 0,\n"
      "    \"FileType\": \"\"\n"
      "  },\n"
      "  \"Activation\": {\n"
      "    \"TransactionID\": \"\",\n"
      "    \"LeaseID\": \"\",\n"
      "    \"Reason\": \"\",\n"
      "    \"Service\": \"\",\n"
      "    \"UnitPath\": \"\",\n"
      "    \"UnitSHA256\": \"\",\n"
      "    \"DropInPath\": \"\",\n"
      "    \"DropInSHA256\": \"\",\n"
      "    \"ControlPath\": \"\",\n"
      "    \"ControlSHA256\": \"\",\n"
      "    \"SocketPath\": \"\",\n"
      "    \"JournalPath\": \"\",\n"
      "    \"MainPID\": 0,\n"
      "    \"RuntimeUID\": 0,\n"
      "    \"RuntimeGID\": 0,\n"
      "    \"MainStart\": \"\",\n"
      "    \"Phase\": \"\"\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(records::EncodeLinuxPolicyPreparationJournal(samplePreparation()), expected);
  // Strict decoding of the encoder's own output also proves that the decoder knows the name of
  // each key the encoder writes here.
  auto strict =
      records::DecodeLinuxPolicyPreparationJournal(expected, records::RecordDecoding::kStrict);
  ASSERT_TRUE(strict) << strict.error().Message();
  EXPECT_EQ(*strict, samplePreparation());

  // Strict decoding refuses an unknown key at every level; lenient decoding ignores it.
  for (std::string_view anchor : {"  \"Schema\"", "    \"TransactionID\"", "    \"Present\""}) {
    std::string doc = expected;
    // Puts the extra key before the first match of the anchor: "Schema" is at the top level,
    // "TransactionID" inside Activation and "Present" inside Bridge, so the strictness is tried in
    // the outer object and in both nested ones.
    doc.insert(doc.find(anchor), "\"Unknown\": 1,");
    auto refused =
        records::DecodeLinuxPolicyPreparationJournal(doc, records::RecordDecoding::kStrict);
    ASSERT_FALSE(refused) << anchor;
    EXPECT_EQ(refused.error().Message(), "json: unknown field \"Unknown\"");
    EXPECT_TRUE(
        records::DecodeLinuxPolicyPreparationJournal(doc, records::RecordDecoding::kLenient))
        << anchor;
  }
}

// A removal's event carries its two keys more; a journal that records one keeps every other byte,
// and the preservation journal gains its "Events" last, only when there is one.
TEST(ReadbackRecords, StaleSocketRemovalEvents) {
  // The two sample events elsewhere have At and Phase alone; this one also sets Removed and
  // FileType, which must then be written after them in this order.
  records::linuxPolicyActivationEvent removal;
  removal.At = "2026-01-02T03:04:05.5Z";
  removal.Phase = "stale_socket_removed";
  removal.Removed = "/run/r/s/readback.sock";
  removal.FileType = "fifo";
  const std::string removal_json =
      R"({"At":"2026-01-02T03:04:05.5Z","Phase":"stale_socket_removed",)"
      R"("Removed":"/run/r/s/readback.sock","FileType":"fifo"})";

  records::linuxPolicyActivationJournal journal = sampleJournal();
  // The sample has a single event, so begin() + 1 is the end and the removal lands second.
  journal.Events.insert(journal.Events.begin() + 1, removal);
  std::string expected(kSampleJournal);
  const std::string first_event = R"({"At":"2026-01-02T03:04:05.600Z","Phase":"prepared"})";
  // Without this the insertion below would work from npos and fail in a confusing way if the
  // sample's first event were ever changed.
  ASSERT_NE(expected.find(first_event), std::string::npos);
  // Inserts after the closing brace of the first event, with the comma that separates array
  // elements; the rest of the expected text is untouched.
  expected.insert(expected.find(first_event) + first_event.size(), "," + removal_json);
  EXPECT_EQ(records::EncodeLinuxPolicyActivationJournal(journal), expected);
  auto decoded = records::DecodeLinuxPolicyActivationJournal(expected);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, journal);

  records::linuxPolicyPreparationJournal outer = samplePreparation();
  outer.Events.push_back(removal);
  const std::string without = records::EncodeLinuxPolicyPreparationJournal(samplePreparation());
  const std::string with = records::EncodeLinuxPolicyPreparationJournal(outer);
  // Guards the cut below. Dropping the last three characters, "\n}\n", leaves the text ending in
  // the "  }" that closes Activation, to which the comma and the Events array are added.
  ASSERT_TRUE(without.ends_with("  }\n}\n"));
  EXPECT_EQ(with, without.substr(0, without.size() - 3) +
                      ",\n"
                      "  \"Events\": [\n"
                      "    {\n"
                      "      \"At\": \"2026-01-02T03:04:05.5Z\",\n"
                      "      \"Phase\": \"stale_socket_removed\",\n"
                      "      \"Removed\": \"/run/r/s/readback.sock\",\n"
                      "      \"FileType\": \"fifo\"\n"
                      "    }\n"
                      "  ]\n"
                      "}\n");
  auto strict =
      records::DecodeLinuxPolicyPreparationJournal(with, records::RecordDecoding::kStrict);
  ASSERT_TRUE(strict) << strict.error().Message();
  EXPECT_EQ(*strict, outer);
  std::string unknown = with;
  // Places the unknown key inside the event object, a level that the other strictness test does
  // not reach.
  unknown.insert(unknown.find("      \"At\""), "\"Unknown\": 1,");
  EXPECT_FALSE(
      records::DecodeLinuxPolicyPreparationJournal(unknown, records::RecordDecoding::kStrict));
}

// ---- files under a directory of this test's own ----------------------------------------------

class ActivationFiles : public testing::TempEnvTest {
 protected:
  ActivationFiles() : TempEnvTest({}) {}
  // The mode is set explicitly because file creation refuses a parent that group or others can
  // write, and the directory's initial mode should not decide the outcome.
  void SetUp() override {
    TempEnvTest::SetUp();
    ::chmod(dir_.c_str(), 0755);
    uid_ = ::geteuid();
    gid_ = ::getegid();
  }
  // A failed ASSERT leaves a test body early, possibly with a fault armed or a hook set that
  // captures its dead locals. Both are cleared here, before the base class does its own teardown.
  void TearDown() override {
    faults::Disarm();
    sys::fs::testing::SetHook(nullptr);
    TempEnvTest::TearDown();
  }
  // Truncates a file that exists, keeping its inode, owner and links. The temporary stream closes
  // at the end of its statement, so the bytes are written before the chmod, which sets the mode
  // regardless of the umask.
  std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
    return p;
  }
  // Every name in the directory but those given.
  std::set<std::string> others(std::set<std::string> known = {}) {
    // Lists one level and does not follow entries, so dangling links and dot-files count too.
    // Tests compare the whole set, which exposes a leftover temporary whatever its name.
    std::set<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(dir_)) {
      std::string name = entry.path().filename();
      if (!known.contains(name)) out.insert(name);
    }
    return out;
  }
  // Binding is what creates the socket entry, and it fails if the name exists. The full path must
  // fit in sun_path with its ending zero, which is 108 bytes on Linux.
  std::string bindSocket(const std::string& name) {
    std::string p = dir_ + "/" + name;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    // Kept open until the fixture is destroyed, so the socket stays bound while a test looks at it
    // or removes its name.
    sockets_.push_back(fd);
    ::chmod(p.c_str(), 0600);
    return p;
  }
  // Closing a bound socket does not remove its entry from the directory, so this only gives back
  // the descriptors.
  ~ActivationFiles() override {
    for (int fd : sockets_) ::close(fd);
  }
  // The effective ids, since those are what new files normally get. Tests add 1 to one of them
  // when they need an owner that does not match.
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<int> sockets_;
};

TEST_F(ActivationFiles, ProtectedReadRefusals) {
  const std::string mib(1048576, 'x');
  // A uid that cannot match the one passed to the read. In the chown calls below, -1 leaves the
  // other id as it is, so each row changes a single property.
  const uid_t other = uid_ + 1;
  struct Row {
    std::string name;
    // Run inside the loop rather than while the table is built, because the rows reuse the name
    // "f" and the directory is emptied before each of them.
    std::function<std::string()> make;  // the path to read
    std::string expected;
  };
  // The size limit is inclusive: 1048576 bytes pass and 1048577 are refused. Modes 0664 and 0602
  // each have one write bit for someone other than the owner, which is enough for refusal even
  // though the owner is right.
  std::vector<Row> rows = {
      {"exactly 1 MiB", [&] { return write("f", mib); }, "ok"},
      {"one byte more", [&] { return write("f", mib + "x"); }, "unsafe activation file"},
      {"a second link",
       [&] {
         // Makes the link count 2. The file is otherwise acceptable, so the second name alone
         // causes the refusal.
         std::string p = write("f", "x");
         ::link(p.c_str(), (dir_ + "/g").c_str());
         return p;
       },
       "unsafe activation file"},
      {"another owner",
       [&] {
         std::string p = write("f", "x");
         ::chown(p.c_str(), other, -1);
         return p;
       },
       "unsafe activation file"},
      {"another group",
       [&] {
         std::string p = write("f", "x");
         ::chown(p.c_str(), -1, gid_ + 1);
         return p;
       },
       "unsafe activation file"},
      {"group writable", [&] { return write("f", "x", 0664); }, "unsafe activation file"},
      {"other writable", [&] { return write("f", "x", 0602); }, "unsafe activation file"},
      {"a directory",
       [&] {
         stdfs::create_directory(dir_ + "/f");
         return dir_ + "/f";
       },
       "unsafe activation file"},
      {"a link at the end",
       [&] {
         // The target would pass on its own, so the failure comes from the link. It is reported by
         // the open itself, with the system's message and not the common refusal text.
         write("f", "x");
         stdfs::create_symlink(dir_ + "/f", dir_ + "/l");
         return dir_ + "/l";
       },
       "open " + dir_ + "/l: too many levels of symbolic links"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& entry : stdfs::directory_iterator(dir_)) stdfs::remove_all(entry.path());
    auto read = records::readActivationFile(row.make(), uid_, gid_,
                                            records::kLinuxPolicyActivationFileMaxBytes);
    EXPECT_EQ(read ? "ok" : read.error().Message(), row.expected);
  }
  // Absence must stay recognisable as such and not turn into the general refusal, so the test asks
  // for the error's kind and not its text.
  auto missing = records::readActivationFile(dir_ + "/none", uid_, gid_, 16);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

// Each row alters one thing after the read has begun. Mode 0640 would be acceptable in a file read
// afresh, and six bytes are far below the limit, so what is refused is the change itself.
TEST_F(ActivationFiles, ChangesDuringTheReadAreSeen) {
  const std::string p = write("f", "bytes", 0600);
  struct Change {
    std::string name;
    std::function<void()> act;
  } changes[] = {
      {"gains a link", [&] { ::link(p.c_str(), (dir_ + "/g").c_str()); }},
      {"changes mode", [&] { ::chmod(p.c_str(), 0640); }},
      {"changes group", [&] { ::chown(p.c_str(), -1, gid_ + 1); }},
      {"grows", [&] { std::ofstream(p, std::ios::app) << "x"; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // After the first row the file still has its second name. Left there, it would make the next
    // read fail as unsafe before the hook could act.
    stdfs::remove(dir_ + "/g");
    // Rewrites the same inode, which resets the bytes and the mode but not the group; that is why
    // the chown after it is needed.
    write("f", "bytes", 0600);
    ::chown(p.c_str(), uid_, gid_);
    // The change happens synchronously inside the read at one named point, so the outcome does not
    // depend on timing as it would with a second thread.
    sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string&) {
      if (point == sys::fs::testing::Point::kRead) change.act();
    });
    auto read = records::readActivationFile(p, uid_, gid_, 1024);
    sys::fs::testing::SetHook(nullptr);
    EXPECT_EQ(read ? "ok" : read.error().Message(), "activation file changed");
  }
}

TEST_F(ActivationFiles, CreateIsExclusiveAndComplete) {
  const std::string p = dir_ + "/hold.json";
  ASSERT_TRUE(createFile(p, "{\"a\":1}", 0644, uid_, gid_));
  EXPECT_EQ(slurp(p), "{\"a\":1}");
  EXPECT_EQ(permOf(p), 0644);
  // The listing shows that a successful create leaves none of its working files behind.
  EXPECT_EQ(others(), std::set<std::string>{"hold.json"});

  // An existing entry of any kind fails as the exclusive create of it would, untouched.
  EXPECT_EQ(outcome(createFile(p, "other", 0600, uid_, gid_)), "open " + p + ": file exists");
  EXPECT_EQ(slurp(p), "{\"a\":1}");
  // A dangling link distinguishes an exclusive create from one that follows links: the latter
  // would make the file "nowhere", whose absence is tested below.
  stdfs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  EXPECT_EQ(outcome(createFile(dir_ + "/dangling", "x", 0600, uid_, gid_)),
            "open " + dir_ + "/dangling: file exists");
  EXPECT_FALSE(stdfs::exists(dir_ + "/nowhere"));

  // The parent must be the owner's and closed to group and other writes.
  ::chmod(dir_.c_str(), 0775);
  // 0775 differs from the accepted 0755 by the group write bit alone.
  EXPECT_EQ(outcome(createFile(dir_ + "/x", "x", 0600, uid_, gid_)), "parent protection unsafe");
  ::chmod(dir_.c_str(), 0755);
  // The directory's group is gid_, so asking for a file of group gid_ + 1 fails on the parent
  // although its mode is fine again.
  EXPECT_EQ(outcome(createFile(dir_ + "/x", "x", 0600, uid_, gid_ + 1)),
            "parent protection unsafe");
}

// The parent is given to 1000:1001 as well, because the parent's owner is compared with the ids
// requested for the file and not with those of the running process.
TEST_F(ActivationFiles, CreateWithOwnerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string sub = dir_ + "/runtime";
  stdfs::create_directory(sub);
  ::chown(sub.c_str(), 1000, 1001);
  ::chmod(sub.c_str(), 0755);
  ASSERT_TRUE(createFile(sub + "/f", "x", 0600, 1000, 1001));
  struct stat st {};
  ::lstat((sub + "/f").c_str(), &st);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A failure at any step before the move leaves nothing behind; one at the directory sync leaves
// the complete file and says so.
TEST_F(ActivationFiles, CreateFailureAtEachStep) {
  // A step and which occurrence of it fails. kSync appears twice because the file is synced more
  // than once during a create; the sync of the directory has a step of its own.
  struct Case {
    faults::Step step;
    int nth;
    bool file_stays;
  } cases[] = {
      {faults::Step::kWrite, 1, false},  {faults::Step::kSync, 1, false},
      {faults::Step::kOwner, 1, false},  {faults::Step::kMode, 1, false},
      {faults::Step::kSync, 2, false},   {faults::Step::kRename, 1, false},
      {faults::Step::kDirSync, 1, true},
  };
  const std::string p = dir_ + "/marker.json";
  for (const Case& c : cases) {
    // Folds the two numbers into one label: the step's value times ten plus the occurrence, so a
    // label ending in 2 is the second sync.
    SCOPED_TRACE(static_cast<int>(c.step) * 10 + c.nth);
    // The last case leaves its file behind by design, and an exclusive create would fail on a name
    // that exists instead of reaching the armed step.
    stdfs::remove(p);
    faults::Arm(c.step, c.nth);
    sys::Status status = createFile(p, "complete", 0600, uid_, gid_);
    // Disarmed before the assertions, so a failed one cannot leave the fault waiting for later
    // file operations.
    faults::Disarm();
    ASSERT_FALSE(status);
    // An injected fault comes out as EIO, which tells it apart from a refusal by the code's own
    // rules.
    EXPECT_TRUE(status.error().Is(EIO)) << status.error().Message();
    if (c.file_stays) {
      // The rename has happened by then, so the name holds the full contents; the error means that
      // the entry may not survive a power loss.
      EXPECT_EQ(slurp(p), "complete");
      EXPECT_EQ(others(), std::set<std::string>{"marker.json"});
    } else {
      EXPECT_EQ(others(), std::set<std::string>{});
    }
  }
}

// ---- snapshots -------------------------------------------------------------------------------

TEST_F(ActivationFiles, Snapshots) {
  const std::string p = write("unit.service", "[Unit]\n", 0644);
  // The expected bytes are part of the request, so the snapshot is bound to known contents from
  // the start.
  auto snapshot = snapshotRequired(p, uid_, gid_, "[Unit]\n");
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  struct stat st {};
  ::lstat(p.c_str(), &st);
  EXPECT_EQ(snapshot->Path, p);
  EXPECT_TRUE(snapshot->Present);
  EXPECT_EQ(snapshot->Data, "[Unit]\n");
  EXPECT_EQ(snapshot->SHA256, sys::SHA256Hex("[Unit]\n"));
  EXPECT_EQ(snapshot->Mode, 420u);
  // The inode is what makes a replaced file visible even when its name, bytes and mode are the
  // same.
  EXPECT_EQ(snapshot->Inode, st.st_ino);
  EXPECT_EQ(snapshot->Links, 1u);
  EXPECT_EQ(snapshot->FileType, "regular");
  EXPECT_TRUE(records::verifyActivationSnapshot(p, *snapshot));
  EXPECT_EQ(outcome(snapshotRequired(p, uid_, gid_, "other")), "bytes differ");

  // Absent paths.
  auto absent = snapshotOptional(dir_ + "/none", uid_, gid_);
  ASSERT_TRUE(absent);
  // Compared as a whole, so a stray value in any other field of an absent snapshot would fail the
  // test.
  records::linuxPolicyActivationFile only_path;
  only_path.Path = dir_ + "/none";
  EXPECT_EQ(*absent, only_path);
  // Verifying against a snapshot of nothing is an error even when the path is indeed missing;
  // absence is confirmed by verifyActivationAbsent instead.
  EXPECT_EQ(outcome(records::verifyActivationSnapshot(dir_ + "/none", *absent)),
            "snapshot not bound");
  // The snapshot belongs to another file, yet both calls succeed: with nothing at the path there
  // is nothing to compare.
  EXPECT_TRUE(records::verifyActivationSnapshotOrAbsent(dir_ + "/none", *snapshot));
  EXPECT_TRUE(removeSnapshotIfPresent(dir_ + "/none", *snapshot));

  // A socket is an error for the optional snapshot, never "absent".
  const std::string sock = bindSocket("s.sock");
  // Opening a socket as a file gives ENXIO, and that error is passed on with the path.
  auto of_socket = snapshotOptional(sock, uid_, gid_);
  ASSERT_FALSE(of_socket);
  EXPECT_EQ(of_socket.error().Message(), "open " + sock + ": no such device or address");

  // Content changed since the snapshot: verify and remove refuse, nothing is removed.
  write("unit.service", "[Unit]\nX=1\n", 0644);
  EXPECT_EQ(outcome(records::verifyActivationSnapshot(p, *snapshot)), "file identity changed");
  EXPECT_EQ(outcome(removeSnapshotIfPresent(p, *snapshot)), "file identity changed");
  EXPECT_TRUE(stdfs::exists(p));
  // Removal works once a new snapshot describes the present contents; the file itself was
  // acceptable all along.
  auto now = snapshotOptional(p, uid_, gid_);
  ASSERT_TRUE(now);
  EXPECT_TRUE(removeSnapshot(p, *now));
  EXPECT_FALSE(stdfs::exists(p));

  // Absence: nothing at all, a dangling link included.
  EXPECT_TRUE(records::verifyActivationAbsent(dir_ + "/none"));
  // A test that follows links would report the name as free, because its target is missing. The
  // entry itself has to count.
  stdfs::create_symlink(dir_ + "/none", dir_ + "/dangling");
  EXPECT_EQ(outcome(records::verifyActivationAbsent(dir_ + "/dangling")),
            "activation path unexpectedly exists");
  // A link on the way fails with the open error and reaches nothing behind it.
  stdfs::create_directory(dir_ + "/real");
  // The message names the link "via" and not the file below it, which shows that the walk stopped
  // at that component.
  stdfs::create_directory_symlink(dir_ + "/real", dir_ + "/via");
  EXPECT_EQ(outcome(records::verifyActivationAbsent(dir_ + "/via/x")),
            "open " + dir_ + "/via: too many levels of symbolic links");
}

// The removal of a snapshot goes through the crash seams: its unlink, and the sync of its
// directory after it, without which the removal would not survive a power loss.
TEST_F(ActivationFiles, RemovingASnapshotSyncsItsDirectory) {
  const std::string p = write("hold.json", "{}", 0644);
  auto snapshot = snapshotRequired(p, uid_, gid_, "{}");
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  // A failed unlink leaves the file and its identity unchanged, so the same snapshot still serves
  // for the next attempt.
  faults::Arm(faults::Step::kUnlink, 1);
  EXPECT_EQ(outcome(removeSnapshot(p, *snapshot)), "remove " + p + ": input/output error");
  EXPECT_TRUE(stdfs::exists(p));
  // Here the unlink succeeds and the error follows it, so a caller that sees this failure must not
  // assume the file is still there.
  faults::Arm(faults::Step::kDirSync, 1);
  EXPECT_EQ(outcome(removeSnapshot(p, *snapshot)), "sync " + dir_ + ": input/output error");
  EXPECT_FALSE(stdfs::exists(p));
}

// What the runtime user leaves at its socket path goes whatever it is, through the judged
// directory alone, and the event says what it was; a link goes, never what it names.
TEST_F(ActivationFiles, StaleReadbackSocketRemoval) {
  const std::string sockets = dir_ + "/sockets";
  const std::string p = sockets + "/readback.sock";
  // The target of the planted links. Its contents are compared after each round, because following
  // a link would delete or alter this file.
  const std::string outside = write("outside", "someone else's", 0600);
  stdfs::create_directory(sockets);
  ::chmod(sockets.c_str(), 0700);
  // A fixed clock, so whole events can be compared: this value is written as
  // 2026-01-02T03:04:06.5Z.
  const readback::linuxPolicyEventClock when = [] { return at(1767323046500000000); };
  struct Row {
    std::string file_type;
    // Creates the object at the socket path. It relies on the round before having removed its own,
    // since a bind, mkfifo or symlink fails on a name that exists.
    std::function<void()> plant;
  } rows[] = {
      {"socket", [&] { bindSocket("sockets/readback.sock"); }},
      {"regular", [&] { write("sockets/readback.sock", "x", 0600); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"symlink", [&] { stdfs::create_symlink(outside, p); }},
      {"directory",
       [&] {
         // Two levels deep with a link at the bottom, so the removal has to descend and must still
         // unlink the link without entering it.
         stdfs::create_directories(p + "/a/b");
         stdfs::create_symlink(outside, p + "/a/b/link");
       }},
  };
  // Fixes the uid and the clock but leaves the group open, so that a later part can ask with a
  // group that does not match the directory's.
  auto clear = [&](const std::string& path, uint32_t gid,
                   readback::linuxPolicyActivationEvents& events) {
    return removeStaleSocket(path, uid_, gid, when, events);
  };
  auto event = [&](std::string_view phase) {
    records::linuxPolicyActivationEvent e;
    e.At = "2026-01-02T03:04:06.5Z";
    e.Phase = std::string(phase);
    return e;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file_type);
    r.plant();
    readback::linuxPolicyActivationEvents events;
    auto removed = clear(p, gid_, events);
    ASSERT_TRUE(removed) << removed.error().Message();
    records::linuxPolicyActivationEvent expected = event("stale_socket_removed");
    expected.Removed = p;
    expected.FileType = r.file_type;
    EXPECT_EQ(events, readback::linuxPolicyActivationEvents{expected});
    // Uses the status of the entry itself, since a plain exists() would report a dangling link as
    // gone.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p)));
    EXPECT_EQ(slurp(outside), "someone else's");
  }
  // Nothing there, or no socket directory at all: nothing to record.
  for (const std::string& absent : {p, dir_ + "/no-sockets/readback.sock"}) {
    // Both the missing object and the missing directory count as already clean, which lets the
    // caller run this without looking first.
    readback::linuxPolicyActivationEvents events;
    auto none = clear(absent, gid_, events);
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_TRUE(events.empty());
  }

  // The directory's form is root's to keep: whatever mode its owner gave it, it is set back to
  // 0700 on its descriptor and recorded, then judged and cleared as ever.
  for (mode_t mode : {0750, 0701, 0770, 0755, 0707, 0777, 01777, 0500}) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    // Planted before the mode changes: a directory at 0500 would refuse a new name to an
    // unprivileged user.
    write("sockets/readback.sock", "x", 0600);
    ::chmod(sockets.c_str(), mode);
    readback::linuxPolicyActivationEvents events;
    auto removed = clear(p, gid_, events);
    ASSERT_TRUE(removed) << removed.error().Message();
    records::linuxPolicyActivationEvent restored = event("socket_directory_mode_restored");
    restored.Path = sockets;
    // Four octal digits with leading zeros, so 0750 is recorded as "0750" and 01777 as "1777",
    // with the sticky bit shown.
    restored.Mode = fmt::format("{:04o}", mode);
    records::linuxPolicyActivationEvent gone = event("stale_socket_removed");
    gone.Removed = p;
    gone.FileType = "regular";
    // The order is part of the result: the mode is put back before the object is removed. With
    // 0500 an unprivileged owner could not unlink anything until that was done.
    EXPECT_EQ(events, (readback::linuxPolicyActivationEvents{restored, gone}));
    EXPECT_EQ(stdfs::status(sockets).permissions(), stdfs::perms::owner_all);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p)));
  }
  // Nothing at the path: the mode alone is put back (restoreSocketDirectory too).
  ::chmod(sockets.c_str(), 0770);
  readback::linuxPolicyActivationEvents mode_only;
  ASSERT_TRUE(clear(p, gid_, mode_only));
  // The mode event stands alone, because with no object at the path there is no removal to record.
  ASSERT_EQ(mode_only.size(), 1u);
  EXPECT_EQ(mode_only[0].Phase, "socket_directory_mode_restored");
  ::chmod(sockets.c_str(), 0711);
  mode_only.clear();
  ASSERT_TRUE(restoreSocketDirectory(sockets, uid_, gid_, when, mode_only));
  ASSERT_EQ(mode_only.size(), 1u);
  EXPECT_EQ(mode_only[0].Mode, "0711");
  EXPECT_EQ(stdfs::status(sockets).permissions(), stdfs::perms::owner_all);

  // A directory of another owner is not the runtime user's to clear, whatever its mode: refused,
  // and neither its mode nor what is in it changed.
  write("sockets/readback.sock", "x", 0600);
  // A directory at 0770 would have been set back to 0700 had its owner matched. Finding 0770
  // unchanged proves that ownership is judged before anything is altered.
  for (mode_t mode : {0700, 0770}) {
    ::chmod(sockets.c_str(), mode);
    readback::linuxPolicyActivationEvents events;
    EXPECT_EQ(outcome(clear(p, gid_ + 1, events)), "directory owner or protection unsafe");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(stdfs::status(sockets).permissions() & stdfs::perms::all,
              static_cast<stdfs::perms>(mode));
  }
  ::chmod(sockets.c_str(), 0700);
  // The refused file stays in place and the directory is at 0700 again, so the failure cases below
  // start with one object and no mode event.
  EXPECT_TRUE(stdfs::exists(p));
  // Reached without following a link: a link in place of the directory fails the open.
  stdfs::create_directory_symlink(sockets, dir_ + "/via");
  readback::linuxPolicyActivationEvents none;
  // The directory behind the link is the acceptable one from above, so the link itself is the
  // reason for the failure.
  EXPECT_EQ(outcome(clear(dir_ + "/via/readback.sock", gid_, none)),
            "open " + dir_ + "/via: too many levels of symbolic links");
  EXPECT_TRUE(stdfs::exists(p));
  // A removal that fails says so and why, in its error and in its event: here its directory's
  // sync, through the crash seam; the next removal goes on from what is left.
  faults::Arm(faults::Step::kDirSync, 1);
  readback::linuxPolicyActivationEvents failed;
  auto stopped = clear(p, gid_, failed);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "stale readback socket object could not be removed: sync " +
                                           sockets + ": input/output error");
  // Callers can tell this kind of error from the others, and the refusal text depends on it: here
  // it is the prefix plus the error's own message, while for other errors it is the text the
  // caller supplied.
  EXPECT_TRUE(readback::linuxPolicyStaleSocketUnremovable(stopped.error()));
  EXPECT_EQ(readback::linuxPolicyStaleSocketRefusal(stopped.error(), "other", "HOLD: "),
            "HOLD: " + stopped.error().Message());
  records::linuxPolicyActivationEvent why = event("stale_socket_remove_failed");
  why.Path = p;
  why.FileType = "regular";
  // The event carries the bare cause, whereas the returned error puts the general sentence in
  // front of it.
  why.Failure = "sync " + sockets + ": input/output error";
  EXPECT_EQ(failed, readback::linuxPolicyActivationEvents{why});
  // A tree whose unlink fails keeps what it could not remove, for the next run.
  stdfs::create_directories(p + "/a");
  // The name is free for a directory because the previous attempt had unlinked the file and failed
  // only at the sync after it.
  write("sockets/readback.sock/a/f", "x", 0600);
  faults::Arm(faults::Step::kUnlink, 1);
  failed.clear();
  stopped = clear(p, gid_, failed);
  ASSERT_FALSE(stopped);
  // The path in the message is the innermost file, which shows that contents are removed before
  // the directories that hold them.
  EXPECT_EQ(stopped.error().Message(),
            "stale readback socket object could not be removed: remove " + p +
                "/a/f: input/output error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].FileType, "directory");
  faults::Disarm();
  failed.clear();
  // The same call finishes what is left once the fault is gone; nothing remembered from the failed
  // run is needed.
  ASSERT_TRUE(clear(p, gid_, failed));
  EXPECT_EQ(failed.at(0).Phase, "stale_socket_removed");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p)));
  // Any other refusal is the caller's own.
  EXPECT_EQ(readback::linuxPolicyStaleSocketRefusal(
                sys::Error("directory owner or protection unsafe"), "other", "HOLD: "),
            "other");
}

TEST_F(ActivationFiles, SocketSnapshots) {
  const std::string sock = bindSocket("readback.sock");
  auto snapshot = snapshotRequiredType(sock, uid_, gid_, "socket");
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  EXPECT_EQ(snapshot->FileType, "socket");
  // The socket's mode is stored with its type bits, so it does not pass through the conversion
  // used for regular files.
  EXPECT_EQ(snapshot->Mode, static_cast<uint32_t>(S_IFSOCK | 0600));
  EXPECT_EQ(snapshot->Data, "");
  EXPECT_EQ(snapshot->SHA256, "");
  EXPECT_TRUE(records::verifyActivationSnapshot(sock, *snapshot));

  ::chmod(sock.c_str(), 0660);
  // One permission change is enough to fail, although the inode and the owner are still the same.
  EXPECT_EQ(outcome(records::verifyActivationSnapshot(sock, *snapshot)), "socket identity changed");
  const std::string plain = write("plain", "x", 0600);
  EXPECT_EQ(outcome(snapshotRequiredType(plain, uid_, gid_, "socket")), "unsafe socket");
  // With the wrong uid the directory fails first, so the message is about the parent and not about
  // the socket.
  EXPECT_EQ(outcome(snapshotRequiredType(sock, uid_ + 1, gid_, "socket")),
            "parent protection unsafe");
  // Replaced by another socket at the same path: a new inode.
  ::chmod(sock.c_str(), 0600);
  ::rename(bindSocket("other.sock").c_str(), sock.c_str());
  // Both sockets existed at the same time before the rename, so they cannot share an inode number.
  // Unlinking the first and binding again could have reused the number and hidden the replacement.
  EXPECT_EQ(outcome(records::verifyActivationSnapshot(sock, *snapshot)), "socket identity changed");
}

TEST_F(ActivationFiles, DirectorySnapshots) {
  const std::string sub = dir_ + "/private";
  stdfs::create_directory(sub);
  ::chmod(sub.c_str(), 0750);
  auto loose = directorySnapshot(sub, uid_, gid_, false);
  ASSERT_TRUE(loose) << loose.error().Message();
  // Bit 31 plus the permissions: 2147483648 + 488 = 2147484136 for 0750.
  EXPECT_EQ(loose->Mode, (1u << 31) | 0750);
  EXPECT_EQ(outcome(directorySnapshot(sub, uid_, gid_, true)),
            "directory owner or protection unsafe");
  ::chmod(sub.c_str(), 0700);
  auto strict = directorySnapshot(sub, uid_, gid_, true);
  ASSERT_TRUE(strict);
  EXPECT_TRUE(verifyDirectory(*strict));
  ::chmod(sub.c_str(), 0711);
  // Strictness applied when the snapshot was taken; the verification then compares with the
  // recorded mode, so 0711 fails for differing from 0700.
  EXPECT_EQ(outcome(verifyDirectory(*strict)), "directory identity changed");
  // A default snapshot has Present false, and that is refused instead of matching a missing
  // directory.
  EXPECT_EQ(outcome(verifyDirectory(records::linuxPolicyActivationDirectory{})),
            "directory snapshot absent");
  // The trailing slash alone is refused. One spelling for each directory keeps recorded paths
  // comparable as text.
  EXPECT_EQ(outcome(records::openActivationDirectoryNoLinks(dir_ + "/private/")),
            "directory path not canonical");

  records::linuxPolicyActivationJournal journal;
  // Four of the parents are the same unchanged directory, so the outcome of the next two calls
  // depends on the fifth alone.
  journal.UnitParent = journal.DropInParent = journal.ControlParent = journal.SocketParent =
      *directorySnapshot(dir_, uid_, gid_, false);
  journal.JournalParent = *strict;
  // The private directory is still at 0711 here while its snapshot says 0700; setting the mode
  // back is all it takes for the same journal to pass.
  EXPECT_EQ(outcome(verifyParents(journal)), "directory identity changed");
  ::chmod(sub.c_str(), 0700);
  EXPECT_TRUE(verifyParents(journal));
}

TEST_F(ActivationFiles, UnitHash) {
  const std::string p = write("harbex-agent.service", "[Unit]\n", 0644);
  const std::string digest = sys::SHA256Hex("[Unit]\n");
  EXPECT_TRUE(verifyUnitHash(p, digest, uid_, gid_));
  std::string upper = digest;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold. Digits pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison is by exact text, so a digest in capitals does not match although it stands for
  // the same bytes.
  EXPECT_EQ(outcome(verifyUnitHash(p, upper, uid_, gid_)), "unit hash mismatch");
}

// ---- process and service identity ------------------------------------------------------------

TEST(ActivationProcess, IdentityOfThisProcess) {
  auto self = readback::linuxPolicyActivationProcessIdentity(::getpid());
  ASSERT_TRUE(self) << self.error().Message();
  auto stat = sys::proc::ParseStat(*sys::proc::ReadStat(::getpid()));
  // The start time goes with the pid because the kernel reuses pids; together they tell this
  // process from a later one with the same number.
  EXPECT_EQ(self->Start, stat->start_ticks);
  EXPECT_EQ(self->UID, ::getuid());
  // Zero and negative numbers name no single process, so they are refused with a message of their
  // own.
  for (long long pid : {0LL, -5LL}) {
    auto refused = readback::linuxPolicyActivationProcessIdentity(pid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "invalid PID");
  }
}

// A restarted service's process is the manager's root child for a moment: the identity waits for
// it to take the runtime's user, and for nothing else.
TEST(ActivationProcess, ARestartedProcessIsAskedAgainWhileItIsStillRoot) {
  struct Row {
    const char* name;
    std::vector<readback::linuxPolicyActivationProcess>
        reads;  // what each read sees; the last repeats
    long long runtime_uid;
    readback::linuxPolicyActivationProcess want;
    // The exact number of reads expected, or 0 where the number depends on how often the wait fits
    // into the settle time.
    size_t asked;
  };
  // Waiting applies to one case: the process is root and the runtime user is not. Uid 1001 is
  // returned after one read although 1000 was wanted, and a process that stays root is returned as
  // root, so judging the uid is left to the caller.
  const std::vector<Row> rows = {
      {"takes the user", {{"9", 0}, {"9", 0}, {"9", 1000}}, 1000, {"9", 1000}, 3},
      {"never root", {{"9", 1001}}, 1000, {"9", 1001}, 1},
      {"a root runtime", {{"9", 0}}, 0, {"9", 0}, 1},
      {"another process", {{"9", 0}, {"12", 1000}}, 1000, {"12", 1000}, 2},
      {"stays root", {{"9", 0}}, 1000, {"9", 0}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    size_t asked = 0;
    readback::linuxNativePolicyReadbackActivationOps ops;
    ops.processIdentity =
        [&](long long pid) -> sys::Result<readback::linuxPolicyActivationProcess> {
      EXPECT_EQ(pid, 4242);
      // Steps through the list and then stays on its last entry: with three entries the indexes
      // are 0, 1, 2, 2 and so on. The counter goes up on each call, which is what the row's asked
      // value is compared with.
      return r.reads[std::min(asked++, r.reads.size() - 1)];
    };
    auto got = readback::linuxPolicyActivationRuntimeProcess(ops, 4242, r.runtime_uid,
                                                             std::chrono::milliseconds(300));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, r.want);
    if (r.asked) {
      EXPECT_EQ(asked, r.asked);
    } else {
      EXPECT_GE(asked, 3u);  // asked until the settle time ran out
    }
  }
  // A process gone while it is waited for is the read's failure.
  int asked = 0;
  readback::linuxNativePolicyReadbackActivationOps ops;
  ops.processIdentity = [&](long long) -> sys::Result<readback::linuxPolicyActivationProcess> {
    // The first answer is root, so a second read follows, and its error ends the wait at once
    // instead of being retried.
    if (asked++ == 0) return readback::linuxPolicyActivationProcess{"9", 0};
    return sys::Failf("no such process");
  };
  EXPECT_EQ(outcome(readback::linuxPolicyActivationRuntimeProcess(ops, 4242, 1000)),
            "no such process");
}

TEST(ActivationProcess, ServiceIdentity) {
  records::linuxNativePolicyReadbackActivationPlan plan;
  plan.Service = "harbex-agent.service";
  plan.UnitPath = "/etc/systemd/system/harbex-agent.service";
  plan.MainPID = 4242;
  plan.MainStart = "777";
  plan.RuntimeUID = 1000;
  // The fragment path contains "/./" while the plan's does not. The match must therefore compare
  // cleaned paths and not raw text.
  systemd::UnitProperties props = {{"LoadState", "loaded"},
                                   {"ActiveState", "active"},
                                   {"MainPID", "4242"},
                                   {"FragmentPath", "/etc/systemd/system/./harbex-agent.service"}};
  readback::linuxPolicyActivationProcess process{"777", 1000};
  readback::linuxNativePolicyReadbackActivationOps ops;
  // This and the next function capture by reference, so the rows below can change the answers by
  // changing props and process without building the operations again.
  ops.serviceState = [&](const std::string& unit) -> sys::Result<systemd::UnitProperties> {
    EXPECT_EQ(unit, "harbex-agent.service");
    return props;
  };
  ops.processIdentity = [&](long long pid) -> sys::Result<readback::linuxPolicyActivationProcess> {
    EXPECT_EQ(pid, 4242);
    return process;
  };
  EXPECT_TRUE(readback::verifyActivationServiceIdentity(ops, plan));

  struct Row {
    std::string name;
    std::function<void()> change;
    std::string expected;
  } rows[] = {
      {"inactive", [&] { props["ActiveState"] = "activating"; }, "service state changed"},
      {"not loaded", [&] { props["LoadState"] = "not-found"; }, "service state changed"},
      {"other fragment", [&] { props["FragmentPath"] = "/run/x.service"; },
       "service state changed"},
      {"other pid", [&] { props["MainPID"] = "4243"; }, "MainPID changed"},
      {"no pid", [&] { props["MainPID"] = ""; }, "MainPID changed"},
      {"other start", [&] { process.Start = "778"; }, "process identity changed"},
      {"other uid", [&] { process.UID = 0; }, "process identity changed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Restored before each row, so that a row's message comes from its own change and not from an
    // earlier one.
    props = {{"LoadState", "loaded"},
             {"ActiveState", "active"},
             {"MainPID", "4242"},
             {"FragmentPath", "/etc/systemd/system/harbex-agent.service"}};
    // The start "777" belongs to the planned pid. A row that changes it to "778" stands for
    // another process that got the same pid.
    process = {"777", 1000};
    row.change();
    EXPECT_EQ(outcome(readback::verifyActivationServiceIdentity(ops, plan)), row.expected);
  }
  ops.serviceState = [](const std::string&) -> sys::Result<systemd::UnitProperties> {
    return sys::Failf("systemctl show: exit status 1");
  };
  // A failed query gives the same message as a changed state, so the systemctl text does not reach
  // the caller through this function.
  EXPECT_EQ(outcome(readback::verifyActivationServiceIdentity(ops, plan)), "service state changed");
}

// ---- the journal store -----------------------------------------------------------------------

class JournalStore : public ActivationFiles {
 protected:
  void SetUp() override {
    ActivationFiles::SetUp();
    // The temporary's name is the journal's name plus ".tmp-" and the transaction id. It must
    // match the name the store uses, because a test plants its own entries there to block a write.
    path_ = dir_ + "/activation.json";
    temp_ = dir_ + "/activation.json.tmp-" + sampleJournal().Transaction;
  }
  // Opens the directory anew for each call, so no descriptor is shared between the stores of one
  // test.
  sys::Result<readback::linuxPolicyActivationJournalStore> create() {
    return readback::createActivationJournalIn(holding(path_), base(path_), uid_, gid_,
                                               sampleJournal());
  }
  std::string path_, temp_;
};

TEST_F(JournalStore, CreateOpenAndPhase) {
  auto store = create();
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(slurp(path_), kSampleJournal);
  EXPECT_EQ(permOf(path_), 0600);
  // The hash is taken over the exact file bytes, and it is the value a later write compares with
  // the file before replacing it.
  EXPECT_EQ(store->hash(), sys::SHA256Hex(kSampleJournal));
  EXPECT_EQ(outcome(create()), "open " + path_ + ": file exists");

  auto opened = readback::openActivationJournalIn(holding(path_), base(path_));
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->data(), sampleJournal());
  EXPECT_EQ(opened->hash(), store->hash());

  // Full precision with trailing zeros dropped.
  ASSERT_TRUE(opened->phase("dropin_create_intent", at(1767323046123456700)));
  // The time ended in 123456700 nanoseconds, which is written as .1234567. A phase sets Phase and
  // UpdatedAt, appends one event with that same time, and leaves CreatedAt alone.
  records::linuxPolicyActivationJournal expected = sampleJournal();
  expected.Phase = "dropin_create_intent";
  expected.UpdatedAt = "2026-01-02T03:04:06.1234567Z";
  expected.Events.push_back({"2026-01-02T03:04:06.1234567Z", "dropin_create_intent"});
  EXPECT_EQ(slurp(path_), records::EncodeLinuxPolicyActivationJournal(expected));
  EXPECT_EQ(opened->data(), expected);
  // The store takes on the hash of what it has just written; without that its own next phase would
  // look like a conflict.
  EXPECT_EQ(opened->hash(), sys::SHA256Hex(slurp(path_)));
  EXPECT_EQ(permOf(path_), 0600);
  EXPECT_EQ(others(), std::set<std::string>{"activation.json"});
  ASSERT_TRUE(opened->phase("dropin_created", at(1767323047000000000)));
  // For a whole second the fraction and its dot are left out altogether.
  EXPECT_EQ(opened->data().UpdatedAt, "2026-01-02T03:04:07Z");
}

// An event is appended by the same compare-and-swap as a phase, and moves neither the phase nor
// its time.
TEST_F(JournalStore, AnEventIsRecordedWithoutAPhase) {
  auto store = create();
  ASSERT_TRUE(store);
  records::linuxPolicyActivationEvent removal;
  removal.At = "2026-01-02T03:04:06.5Z";
  removal.Phase = "stale_socket_removed";
  removal.Removed = "/run/r/s/readback.sock";
  removal.FileType = "regular";
  ASSERT_TRUE(store->event(removal));
  // Differs from the sample in the Events array alone, so a changed Phase or UpdatedAt would show
  // in the byte comparison.
  records::linuxPolicyActivationJournal expected = sampleJournal();
  expected.Events.push_back(removal);
  EXPECT_EQ(slurp(path_), records::EncodeLinuxPolicyActivationJournal(expected));
  EXPECT_EQ(store->hash(), sys::SHA256Hex(slurp(path_)));
  EXPECT_EQ(others(), std::set<std::string>{"activation.json"});

  // A store that did not see that write writes nothing.
  auto stale = readback::openActivationJournalIn(holding(path_), base(path_));
  ASSERT_TRUE(stale);
  // Moves the journal on through the first store, which leaves the other one holding the hash of
  // an older version.
  ASSERT_TRUE(store->phase("dropin_create_intent", at(1767323047000000000)));
  const std::string after = slurp(path_);
  EXPECT_EQ(outcome(stale->event(removal)), "journal CAS conflict");
  EXPECT_EQ(slurp(path_), after);
}

TEST_F(JournalStore, CompareAndSwapBetweenTwoStores) {
  ASSERT_TRUE(create());
  // Both stores read the same version and hold the same hash, so whichever writes first makes the
  // other one out of date.
  auto first = readback::openActivationJournalIn(holding(path_), base(path_));
  auto second = readback::openActivationJournalIn(holding(path_), base(path_));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->phase("dropin_create_intent", at(1767323046000000000)));
  const std::string after_first = slurp(path_);
  // The loser writes nothing and leaves no temporary.
  EXPECT_EQ(outcome(second->phase("control_create_intent", at(1767323047000000000))),
            "journal CAS conflict");
  EXPECT_EQ(slurp(path_), after_first);
  EXPECT_EQ(others(), std::set<std::string>{"activation.json"});
  // A writer that opens afresh reads the new hash and proceeds; the first is now stale.
  auto third = readback::openActivationJournalIn(holding(path_), base(path_));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->phase("dropin_created", at(1767323048000000000)));
  EXPECT_EQ(outcome(first->phase("dropin_created", at(1767323049000000000))),
            "journal CAS conflict");
}

TEST_F(JournalStore, CompareIsRepeatedOnceTheTemporaryIsHeld) {
  ASSERT_TRUE(create());
  auto first = readback::openActivationJournalIn(holding(path_), base(path_));
  auto second = readback::openActivationJournalIn(holding(path_), base(path_));
  ASSERT_TRUE(first && second);
  // The other writer gets in between this one's first compare and its temporary: this one's
  // second compare sees it and the other's write stands.
  bool once = false;
  // The flag is set before the inner write because that write passes through the same hook point;
  // without it the hook would call itself again without end.
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    if (point == sys::fs::testing::Point::kBeforeTemporary && p == path_ && !once) {
      once = true;
      ASSERT_TRUE(second->phase("control_create_intent", at(1767323047000000000)));
    }
  });
  EXPECT_EQ(outcome(first->phase("dropin_create_intent", at(1767323046000000000))),
            "journal CAS conflict");
  sys::fs::testing::SetHook(nullptr);
  // Proves that the hook ran. Otherwise a conflict with some other cause could pass for the one
  // under test.
  EXPECT_TRUE(once);
  // The journal holds the other writer's version in full, and the listing after it shows that the
  // loser removed the temporary it had taken.
  EXPECT_EQ(slurp(path_), records::EncodeLinuxPolicyActivationJournal(second->data()));
  EXPECT_EQ(others(), std::set<std::string>{"activation.json"});
}

TEST_F(JournalStore, ModeAndSchema) {
  ASSERT_TRUE(create());
  auto store = readback::openActivationJournalIn(holding(path_), base(path_));
  ASSERT_TRUE(store);
  ::chmod(path_.c_str(), 0640);
  EXPECT_EQ(outcome(readback::openActivationJournalIn(holding(path_), base(path_))),
            "journal mode changed");
  // The bytes have not changed since this store was opened, yet it refuses to write: the journal's
  // mode is part of what it compares.
  EXPECT_EQ(outcome(store->phase("x", at(0))), "journal CAS conflict");
  ::chmod(path_.c_str(), 0600);

  // Four ways to be unreadable: an object with a foreign schema, JSON that is no object, a field
  // of the wrong type, and text that is not JSON. The mode is right in each, so the contents
  // decide.
  for (std::string bad : {std::string("{\"Schema\":\"other\"}"), std::string("[1]"),
                          std::string("{\"Events\":3}"), std::string("not json")}) {
    SCOPED_TRACE(bad);
    stdfs::remove(path_);
    write("activation.json", bad, 0600);
    EXPECT_EQ(outcome(readback::openActivationJournalIn(holding(path_), base(path_))),
              "journal malformed");
  }
}

// A failed write, sync or rename removes the phase temporary and leaves the journal as it was,
// so the next phase goes through.
TEST_F(JournalStore, FailedPhaseLeavesNoTemporary) {
  ASSERT_TRUE(create());
  for (faults::Step step : {faults::Step::kWrite, faults::Step::kSync, faults::Step::kRename}) {
    SCOPED_TRACE(static_cast<int>(step));
    // Opened anew in each round, so the store starts from the journal as it is on disk and not
    // from what a failed write left in memory.
    auto store = readback::openActivationJournalIn(holding(path_), base(path_));
    ASSERT_TRUE(store);
    const std::string before = slurp(path_);
    faults::Arm(step, 1);
    sys::Status status = store->phase("dropin_create_intent", at(1767323046000000000));
    faults::Disarm();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(EIO));
    EXPECT_EQ(slurp(path_), before);
    EXPECT_EQ(others(), std::set<std::string>{"activation.json"});
  }
  auto store = readback::openActivationJournalIn(holding(path_), base(path_));
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->phase("dropin_create_intent", at(1767323046000000000)));
}

TEST_F(JournalStore, TemporaryOfADeadWriterIsRemovedOfALiveOneExcludes) {
  ASSERT_TRUE(create());
  auto store = readback::openActivationJournalIn(holding(path_), base(path_));
  ASSERT_TRUE(store);

  // A live writer holds its temporary locked: this one fails with the exclusive create's error
  // and the live one's temporary stays.
  int live = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(live, 0);
  // The lock belongs to this open descriptor, not to the process, so the store's own attempt
  // conflicts with it even though both run in this test.
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(outcome(store->phase("dropin_create_intent", at(1767323046000000000))),
            "open " + temp_ + ": file exists");
  EXPECT_TRUE(stdfs::exists(temp_));
  EXPECT_EQ(slurp(path_), kSampleJournal);

  // Its writer gone (the lock released with it), the leftover no longer blocks.
  ::close(live);
  // Closing the descriptor releases the lock as the death of its writer would, while the file
  // stays. That leftover is then removed and the phase goes through.
  auto fresh = readback::openActivationJournalIn(holding(path_), base(path_));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->phase("dropin_create_intent", at(1767323046000000000)));
  EXPECT_EQ(others(), std::set<std::string>{"activation.json"});

  // A leftover that is not a plain file of the journal's owner is never removed.
  stdfs::create_directory(temp_);
  auto next = readback::openActivationJournalIn(holding(path_), base(path_));
  ASSERT_TRUE(next);
  // No lock is involved this time: the entry is a directory, so the write gives up with the same
  // message that a live writer causes.
  EXPECT_EQ(outcome(next->phase("dropin_created", at(1767323047000000000))),
            "open " + temp_ + ": file exists");
  EXPECT_TRUE(stdfs::is_directory(temp_));
}

// ---- crash consistency -----------------------------------------------------------------------

// Runs `body` in a child that the armed seam kills with SIGKILL at the chosen step; true when the
// child died of it.
bool killedAt(faults::Step step, int nth, const std::function<void()>& body) {
  // The child has its own copy of memory, so the fault armed there does not touch the parent. If
  // the body never reaches the step, the child ends with status 0 and the result is false.
  pid_t child = ::fork();
  if (child == 0) {
    faults::Arm(step, nth, faults::Action::kKill);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The signal number is meaningful only when the child was ended by a signal, hence the order of
  // the two tests.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// kill -9 at every durable step of a first version and of a phase: the final name is absent or
// complete, and the next writer is never blocked by what the dead one left.
TEST_F(JournalStore, KilledAtEachDurableStep) {
  struct Step {
    faults::Step step;
    int nth;
  } steps[] = {{faults::Step::kWrite, 1}, {faults::Step::kSync, 1},   {faults::Step::kMode, 1},
               {faults::Step::kSync, 2},  {faults::Step::kRename, 1}, {faults::Step::kDirSync, 1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.step) * 10 + s.nth);
    for (const auto& entry : stdfs::directory_iterator(dir_)) stdfs::remove_all(entry.path());

    // The journal's first version.
    ASSERT_TRUE(killedAt(s.step, s.nth, [&] { (void)create(); }));
    // Which branch is taken depends on the step: killed before the rename the name is absent, and
    // killed at the directory sync it is there in full. In the first case a new create must also
    // get past what the dead child left.
    if (stdfs::exists(path_)) {
      EXPECT_EQ(slurp(path_), kSampleJournal);
    } else {
      ASSERT_TRUE(create());
    }
    EXPECT_EQ(others(), std::set<std::string>{"activation.json"});

    // A phase. A dead writer's temporary is swept by the next.
    const std::string before = slurp(path_);
    // The result is ignored, because a phase that does not reach the chosen step runs to its end.
    // That is why both phases are accepted below.
    killedAt(s.step, s.nth, [&] {
      auto store = readback::openActivationJournalIn(holding(path_), base(path_));
      if (store) {
        (void)store->phase("dropin_create_intent", at(1767323046000000000));
      }
    });
    auto journal = readback::openActivationJournalIn(holding(path_), base(path_));
    ASSERT_TRUE(journal) << journal.error().Message();
    EXPECT_TRUE(journal->data().Phase == "prepared" ||
                journal->data().Phase == "dropin_create_intent");
    // The next writer opens whichever version survived and must succeed; the listing after it
    // shows that the dead child's temporary has gone too.
    EXPECT_TRUE(journal->phase("control_create_intent", at(1767323047000000000)));
    EXPECT_EQ(others(), std::set<std::string>{"activation.json"});

    // An activation file (with its owner change).
    const std::string marker = dir_ + "/marker.json";
    killedAt(s.step, s.nth, [&] { (void)createFile(marker, "complete", 0644, uid_, gid_); });
    if (stdfs::exists(marker)) {
      EXPECT_EQ(slurp(marker), "complete");
    }
    // Removed so that the exclusive create below can run in either case; any working file of the
    // killed child is left for that create to deal with.
    stdfs::remove(marker);
    ASSERT_TRUE(createFile(marker, "complete", 0644, uid_, gid_));
    EXPECT_EQ(others(), (std::set<std::string>{"activation.json", "marker.json"}));
  }
}

// ---- directories made as first versions ----------------------------------------------------

class FirstDirectory : public ActivationFiles {
 protected:
  // Opened as a directory and handed over by move, so the caller owns the descriptor.
  sys::fs::TrustedFile parent() {
    sys::fs::TrustOptions options;
    options.kind = sys::fs::FileKind::kDirectory;
    auto opened = sys::fs::OpenTrusted(dir_, options);
    EXPECT_TRUE(opened) << opened.error().Message();
    return std::move(*opened);
  }
  // Owner and mode are given explicitly, so the finished directory does not depend on the
  // process's umask. The name "control" must agree with target().
  sys::Status create(mode_t mode = 0750) {
    sys::fs::FirstDirectoryOptions options;
    options.mode = mode;
    options.owner = sys::fs::FileOwner{uid_, gid_};
    return sys::fs::CreateFirstDirectory(parent(), "control", options);
  }
  // The directory is there with its owner and exact mode (the creation mask aside).
  void expectComplete(mode_t mode = 0750) {
    struct stat st;
    // Does not follow links, so a link to a suitable directory would not be taken for the
    // directory itself.
    ASSERT_EQ(::lstat(target().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, uid_);
    EXPECT_EQ(st.st_gid, gid_);
  }
  std::string target() const { return dir_ + "/control"; }
};

TEST_F(FirstDirectory, CreateIsExclusiveAndComplete) {
  // With this mask a plain mkdir would turn 02755 into 02700 at best, so finding the full mode,
  // setgid bit included, proves that it is set in a separate step.
  const mode_t mask = ::umask(077);
  ASSERT_TRUE(create(02755));
  ::umask(mask);
  expectComplete(02755);
  EXPECT_EQ(others(), std::set<std::string>{"control"});
  // An existing name, directory or not, fails as an exclusive mkdir of it would.
  sys::Status again = create();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(EEXIST));
  EXPECT_EQ(again.error().Message(), "mkdir " + target() + ": file exists");
  // The name is then taken by a link to nothing, which must count as existing just as a directory
  // does.
  ASSERT_EQ(::rmdir(target().c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", target().c_str()), 0);
  EXPECT_TRUE(create().error().Is(EEXIST));
  EXPECT_EQ(others(), std::set<std::string>{"control"});
}

TEST_F(FirstDirectory, LeftoverOfADeadCreatorIsSweptOfALiveOneOrWithContentIsKept) {
  const std::string dead = dir_ + "/.control.firstdir-00112233445566aa";
  const std::string live = dir_ + "/.control.firstdir-00112233445566bb";
  const std::string full = dir_ + "/.control.firstdir-00112233445566cc";
  // Three leftovers named as a creator would name its working directory. They differ in two
  // properties, a held lock and contents, and either one is enough to be kept.
  for (const std::string& d : {dead, live, full}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  std::ofstream(full + "/kept") << "x";
  int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Stands for a creator still at work. The lock is held across the create below and released only
  // after it.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_TRUE(create());
  ::close(held);
  expectComplete();
  // The empty, unlocked directory is gone, while the locked one and the one holding a file remain
  // next to the new directory.
  EXPECT_EQ(others(), (std::set<std::string>{"control", ".control.firstdir-00112233445566bb",
                                             ".control.firstdir-00112233445566cc"}));
}

TEST_F(FirstDirectory, FailureAtEachStep) {
  struct Case {
    faults::Step step;
    bool stays;
  } cases[] = {{faults::Step::kOwner, false},
               {faults::Step::kMode, false},
               {faults::Step::kSync, false},
               {faults::Step::kRename, false},
               {faults::Step::kDirSync, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    // The case that keeps its directory would otherwise make a later create fail with EEXIST
    // instead of the injected fault.
    stdfs::remove_all(target());
    faults::Arm(c.step, 1);
    sys::Status status = create();
    faults::Disarm();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(EIO)) << status.error().Message();
    if (c.stays) {
      // A failure at the directory sync comes after the rename, so the directory already has its
      // final owner and mode although the call reports an error.
      expectComplete();
      EXPECT_EQ(others(), std::set<std::string>{"control"});
    } else {
      EXPECT_EQ(others(), std::set<std::string>{});
    }
  }
}

// kill -9 before each step: the final name is absent or complete, and the next create succeeds
// and leaves nothing of the dead creator behind.
TEST_F(FirstDirectory, KilledAtEachStep) {
  for (faults::Step step : {faults::Step::kOwner, faults::Step::kMode, faults::Step::kSync,
                            faults::Step::kRename, faults::Step::kDirSync}) {
    SCOPED_TRACE(static_cast<int>(step));
    stdfs::remove_all(target());
    // Asserted here, unlike for the journal's phase, so each listed step is known to be reached
    // during a create.
    ASSERT_TRUE(killedAt(step, 1, [&] { (void)create(); }));
    if (stdfs::exists(stdfs::symlink_status(target()))) {
      expectComplete();
    } else {
      EXPECT_TRUE(create());
      expectComplete();
    }
    // Holds for both branches: where the kill came before the rename, the second create has also
    // swept the dead child's empty directory.
    EXPECT_EQ(others(), std::set<std::string>{"control"});
  }
}

}  // namespace
}  // namespace harbex::host
