// The pure parts of the install recoveries: the installer journal view, the baseline digest,
// the recovery records' bytes, and the release-state rules the aborts accept.
#include "host/lifecycle/install_recovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/lifecycle/activation.hpp"
#include "host/lifecycle/fresh_install_abort.hpp"
#include "host/lifecycle/unregistered_install.hpp"
#include "support/temp_env_fixture.hpp"
#include "sys/json.hpp"

namespace harbex::host {
namespace {

// Builds a release whose digest is one character repeated 64 times and whose path contains that
// digest. Two releases with the same sequence but different characters are therefore different
// artifacts: release(7, 'a') and release(7, 'b') share a number and nothing else that identifies
// them. Some tests use letters outside hexadecimal as mere labels.
release::HostReleaseRecord release(unsigned long long sequence, char digit,
                                   std::string version = "1.0.0") {
  std::string sha(64, digit);
  return release::HostReleaseRecord{sequence, std::move(version), sha,
                                    "/opt/harbex/agent/releases/" + sha + "/harbex-agent", ""};
}

// Slots left out stay empty, and their order is desired, active, previous, pending. So state(7, c,
// c) has a desired release that is not yet active, while state(7, c, {}, {}, {}, c) has only a
// pending one.
release::HostReleaseState state(unsigned long long hw, release::OptionalRelease hwr,
                                release::OptionalRelease desired = {},
                                release::OptionalRelease active = {},
                                release::OptionalRelease previous = {},
                                release::OptionalRelease pending = {}) {
  release::HostReleaseState s;
  s.HighWater = hw;
  s.HighWaterRelease = std::move(hwr);
  s.Desired = std::move(desired);
  s.Active = std::move(active);
  s.Previous = std::move(previous);
  s.Pending = std::move(pending);
  return s;
}

// For literals known to be valid JSON: the result is unwrapped without a check.
sys::Json parse(std::string_view text) { return sys::Decode(text).value(); }

TEST(InstallerJournalView, BaselineDigestIsTheExactCompactEncoding) {
  // Keys out of order, an unknown key, and a path with the three characters Go escapes.
  const release::LinuxInstallerRecoveryJournal journal =
      release::LinuxInstallerRecoveryJournal::FromJson(parse(R"({
    "transactionId": "3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b", "unknown": [1, 2],
    "baseline": {"files": [
      {"gid": 65534, "uid": 65534, "mode": 384, "exists": true,
       "sha256": "abababababababababababababababababababababababababababababababab",
       "backup": "/opt/harbex/.install-backups/3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b/0",
       "path": "/etc/harbex/a<b>&c.json"},
      {"path": "/var/lib/harbex/Secrets/device-identity.json", "exists": false},
      {"exists": false, "path": "/etc/systemd/system/harbex-agent.service", "mode": 0}],
     "schema": 1}})"))
          .value();
  // The digest covers this text, so each byte counts. Members come out in a fixed order, schema
  // first and gid last, whatever order the journal used. A file that did not exist keeps only path
  // and exists: the third entry's "mode": 0 disappears. The unknown key leaves no trace, and mode
  // 384 is 0600 written in decimal.
  EXPECT_EQ(
      lifecycle::linuxUnregisteredBaselineEncoding(journal),
      R"({"schema":1,"files":[{"path":"/etc/harbex/a\u003cb\u003e\u0026c.json","exists":true,)"
      R"("backup":"/opt/harbex/.install-backups/3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b/0",)"
      R"("sha256":"abababababababababababababababababababababababababababababababab",)"
      R"("mode":384,"uid":65534,"gid":65534},)"
      R"({"path":"/var/lib/harbex/Secrets/device-identity.json","exists":false},)"
      R"({"path":"/etc/systemd/system/harbex-agent.service","exists":false}]})");
  // Computed independently over the text above.
  EXPECT_EQ(lifecycle::linuxUnregisteredHash(lifecycle::linuxUnregisteredBaselineEncoding(journal)),
            "060ce62bdb94f3a02210ca3501a301f63ab8b5aedd99f51e76eead4a792f9b9a");
}

// Presence has three outcomes: true, false and not stated. A missing or null "exists" still parses
// but stays empty, so a reader can tell "was absent" from "nobody said". Taking it for false would
// turn a gap in the journal into proof that the file did not exist.
TEST(InstallerJournalView, PresenceProofIsARequiredBoolean) {
  struct Case {
    std::string_view entry;
    std::optional<bool> exists;
  } cases[] = {{R"({"path":"/a"})", std::nullopt},
               {R"({"path":"/a","exists":null})", std::nullopt},
               {R"({"path":"/a","exists":false})", false},
               {R"({"path":"/a","exists":true})", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Doubled braces print as single ones in a fmt pattern, so the entry becomes the only element
    // of "files".
    auto journal = release::LinuxInstallerRecoveryJournal::FromJson(
        parse(fmt::format(R"({{"baseline":{{"schema":1,"files":[{}]}}}})", c.entry)));
    ASSERT_TRUE(journal.has_value());
    EXPECT_EQ(journal->baselineFiles().at(0).Exists, c.exists);
  }
  // A value of the wrong type is not treated like null: it fails the whole journal.
  auto text = release::LinuxInstallerRecoveryJournal::FromJson(
      parse(R"({"baseline":{"schema":1,"files":[{"path":"/a","exists":"yes"}]}})"));
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().Message().find("cannot unmarshal string"), std::string::npos);
}

// The message names the innermost struct being filled, then the dotted path from the top without
// array indexes. A bad mode is thus reported as linuxUnregisteredBaselineFile.baseline.files.mode,
// while a bad "files" names the enclosing linuxUnregisteredBaseline.
TEST(InstallerJournalView, BaselineMismatchesNameTheirPathAsGoDoes) {
  struct Case {
    std::string_view baseline;
    std::string_view error;
  } cases[] = {
      {R"({"files":true})",
       "bool into Go struct field linuxUnregisteredBaseline.baseline.files of type "
       "[]host.linuxUnregisteredBaselineFile"},
      {R"({"files":["/a"]})",
       "string into Go struct field linuxUnregisteredBaseline.baseline.files of type "
       "host.linuxUnregisteredBaselineFile"},
      {R"({"files":[{"path":"/a","mode":-1}]})",
       "number -1 into Go struct field linuxUnregisteredBaselineFile.baseline.files.mode of type "
       "uint32"},
      {R"({"schema":"1"})",
       "string into Go struct field linuxUnregisteredBaseline.baseline.schema of type int"},
      {R"([])",
       "array into Go struct field linuxUnregisteredTransaction.baseline of type "
       "host.linuxUnregisteredBaseline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseline);
    auto journal = release::LinuxInstallerRecoveryJournal::FromJson(
        parse(fmt::format(R"({{"baseline":{}}})", c.baseline)));
    ASSERT_FALSE(journal.has_value());
    // Compared in full, so the wording, the struct names and the Go type names are all part of the
    // contract.
    EXPECT_EQ(journal.error().Message(), "json: cannot unmarshal " + std::string(c.error));
  }
}

TEST(InstallerJournalView, NullPriorCurrentIsEmpty) {
  // A null "priorCurrent" is as empty as an absent one.
  EXPECT_EQ(release::LinuxInstallerRecoveryJournal::FromJson(parse(R"({"priorCurrent":null})"))
                ->priorCurrentOrEmpty(),
            "");
}

// Pins the receipt at both ends of an abort. While it is stopping there is no completion time and
// the key is left out altogether; once rolled back, the time is appended as the last member.
TEST(RecoveryRecords, FreshReceiptBytes) {
  lifecycle::linuxFreshAbortReceipt receipt;
  receipt.Status = "stopping";
  receipt.DeviceID = "dev-1";
  receipt.ConfigPath = "/etc/harbex/agent.json";
  receipt.Service = "harbex-agent.service";
  receipt.Target = release(7, 'a', "2.3.4");
  // Filled by position: root, helper, transaction id, sequence, archive digest.
  receipt.RuntimeTransaction = {"/opt/harbex", "/opt/harbex/releases/7-0123456789abcdef/h.py",
                                "3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b", 7, std::string(64, '5')};
  receipt.HighWater = 7;
  const std::string a(64, 'a');
  // Two-space indentation and a final newline belong to the expected bytes. The literal is split
  // only to insert the 64-character digest.
  const std::string expected = R"({
  "schema": 1,
  "status": "stopping",
  "device_id": "dev-1",
  "config_path": "/etc/harbex/agent.json",
  "service": "harbex-agent.service",
  "target": {
    "sequence": 7,
    "version": "2.3.4",
    "sha256": ")" + a + R"(",
    "path": "/opt/harbex/agent/releases/)" +
                               a + R"(/harbex-agent",
    "admitted_at": ""
  },
  "runtime_transaction": {
    "root": "/opt/harbex",
    "helper": "/opt/harbex/releases/7-0123456789abcdef/h.py",
    "transaction_id": "3f2a9c1e-5b7d-4e8f-9a1b-2c3d4e5f6a7b",
    "sequence": 7,
    "archive_sha256": "5555555555555555555555555555555555555555555555555555555555555555"
  },
  "high_water": 7
}
)";
  EXPECT_EQ(sys::EncodeIndent(receipt.ToJson()), expected);
  receipt.Status = "rolled_back_fresh";
  receipt.CompletedAt = "2026-02-03T04:05:06.5Z";
  const sys::Json done = receipt.ToJson();
  // back() is the last member's value, so this checks the position of the completion time as well
  // as its content.
  EXPECT_EQ(done.back(), "2026-02-03T04:05:06.5Z");
  // Goes through the encoded text rather than the Json value, so it proves that what is written
  // can be read again.
  auto back =
      lifecycle::linuxFreshAbortReceipt::FromJson(sys::Decode(sys::EncodeIndent(done)).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->RuntimeTransaction, receipt.RuntimeTransaction);
  EXPECT_EQ(back->CompletedAt, receipt.CompletedAt);
}

TEST(RecoveryRecords, HistoryBytesAreBase64WithPadding) {
  // A history that does not exist encodes neither digest nor bytes.
  const lifecycle::linuxUnregisteredHistory absent;
  EXPECT_EQ(sys::EncodeCompact(absent.ToJson()), R"({"exists":false})");
  // The content is 8 bytes including its newline: two full groups of three and two bytes over,
  // which gives 12 base64 characters with one "=" at the end.
  const lifecycle::linuxUnregisteredHistory present{true, std::string(64, 'c'), "{\"a\":1}\n"};
  EXPECT_EQ(sys::EncodeCompact(present.ToJson()),
            R"({"exists":true,"sha256":")" + std::string(64, 'c') + R"(","bytes":"eyJhIjoxfQo="})");
  auto back = lifecycle::linuxUnregisteredHistory::FromJson(present.ToJson());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Bytes, present.Bytes);
  // A single base64 character holds six bits, less than one byte, so "e===" cannot be decoded and
  // the record is refused.
  EXPECT_FALSE(
      lifecycle::linuxUnregisteredHistory::FromJson(parse(R"({"exists":true,"bytes":"e==="})")));
}

// A fresh install has no history of its own, so each slot may hold the candidate or nothing. The
// two messages separate the reasons: "foreign" for a previous release or a high-water that is not
// the candidate's, "different" for another release in the desired or pending slot.
TEST(FreshState, OnlyTheCandidateOrNothing) {
  const release::HostReleaseRecord c = release(7, 'a');
  // Same sequence as the candidate but another digest, so comparing numbers alone would let it
  // through.
  const release::HostReleaseRecord other = release(7, 'b');
  const release::HostReleaseRecord older = release(3, 'c');
  const std::string foreign =
      "fresh install recovery found a predecessor or a different high-water binding";
  const std::string different =
      "fresh install native release state belongs to a different candidate";
  struct Case {
    std::string name;
    release::HostReleaseState state;
    // Empty means the state is accepted.
    std::string error;
  } cases[] = {
      {"empty", state(0, {}), ""},
      {"installed", state(7, c, c, c), ""},
      {"committed", state(7, c, c), ""},
      {"prepared", state(7, c, {}, {}, {}, c), ""},
      {"rolled back", state(7, c), ""},
      {"a previous release", state(7, c, c, c, older), foreign},
      {"another high-water", state(8, release(8, 'd')), foreign},
      {"high-water bound to another artifact", state(7, other, c, c), foreign},
      {"another desired", state(7, c, other), different},
      {"another pending", state(7, c, {}, {}, {}, other), different},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The same candidate is judged against every state, so only the state decides the outcome.
    sys::Status s = lifecycle::validateLinuxFreshState(k.state, c);
    EXPECT_EQ(s ? "" : s.error().Message(), k.error);
  }
}

// Follows an install on a host that already had releases. Preparing raises the high-water from 3
// to 7 and sets pending; committing makes the target desired and clears pending; marking it active
// moves the old active release into previous, in place of the older one. The accepted cases are
// stops on that path, including desired put back to prior, and each refused case departs from it
// in one detail.
TEST(UnregisteredState, AcceptedInstallTransitions) {
  const release::HostReleaseRecord prior = release(3, 'p', "1.0.0");
  const release::HostReleaseRecord older = release(2, 'o', "0.9.0");
  const release::HostReleaseRecord t = release(7, 't', "2.0.0");
  lifecycle::linuxUnregisteredRecovery record;
  record.Target = t;
  // A host whose own releases predate the install: active = desired = prior.
  record.NativeBefore = state(3, prior, prior, prior, older);
  const release::HostReleaseState& b = record.NativeBefore;
  struct Case {
    std::string name;
    release::HostReleaseState current;
    bool accepted;
  } cases[] = {
      {"untouched", b, true},
      {"prepared", state(7, t, prior, prior, older, t), true},
      {"committed", state(7, t, t, prior, older), true},
      {"marked active", state(7, t, t, t, prior), true},
      {"desired rolled back", state(7, t, prior, prior, older), true},
      {"prepared without raising the high-water", state(3, prior, prior, prior, older, t), false},
      {"marked active keeping the old previous", state(7, t, t, t, older), false},
      {"another pending", state(7, t, prior, prior, older, release(7, 'x')), false},
      {"releases cleared but not by this abort", state(7, t), false},
      {"schema differs",
       [&] {
         // A copy of the accepted untouched state with only the schema changed, so nothing else
         // can explain the refusal.
         release::HostReleaseState s = b;
         s.Schema = 2;
         return s;
       }(),
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(lifecycle::linuxUnregisteredStateTransition(k.current, record), k.accepted);
  }
  // A resumed abort accepts its own cleared state, with the high-water it recorded only.
  record.Status = "stopping";
  // The state the abort started from. Its high-water, 7, is the one that the cleared state has to
  // carry.
  record.AbortState = state(7, t, t, t, prior);
  release::HostReleaseState cleared = state(7, t);
  cleared.Schema = 3;  // not compared for the cleared shape
  EXPECT_TRUE(lifecycle::linuxUnregisteredStateTransition(cleared, record));
  // Equally cleared, but at high-water 8, so it is not the state this abort would have left.
  EXPECT_FALSE(lifecycle::linuxUnregisteredStateTransition(state(8, release(8, 'e')), record));
  // A pending release left in place means that the state was not cleared.
  EXPECT_FALSE(lifecycle::linuxUnregisteredStateTransition(state(7, t, {}, {}, {}, t), record));
  record.Status = "prepared_unregistered";
  // The recorded abort state is still there, so the status alone now decides: before the abort
  // begins to stop things, a cleared state is unexplained.
  EXPECT_FALSE(lifecycle::linuxUnregisteredStateTransition(cleared, record));

  // Marking active a target that was already active keeps the previous release.
  lifecycle::linuxUnregisteredRecovery same;
  same.Target = t;
  same.NativeBefore = state(7, t, t, t, prior);
  EXPECT_TRUE(lifecycle::linuxUnregisteredStateTransition(state(7, t, t, t, prior), same));
}

// The stored state and the attestation must tell the same story: equal high-water, the same active
// and desired releases in both, and nothing pending. Agreement on an empty host counts too.
TEST(AbortProjection, StateAndAttestationAgree) {
  const release::HostReleaseRecord a = release(4, 'a');
  const release::HostReleaseRecord b = release(5, 'b');
  // Takes active before desired, the reverse of state(). In the last case, state(5, b, b, a) has b
  // desired and a active, while the attestation names a for both.
  auto attestation = [](unsigned long long hw, release::OptionalRelease active,
                        release::OptionalRelease desired) {
    release::LinuxRuntimeAttestation at;
    at.HighWater = hw;
    at.Active = std::move(active);
    at.Desired = std::move(desired);
    return at;
  };
  struct Case {
    std::string name;
    release::HostReleaseState state;
    release::LinuxRuntimeAttestation attestation;
    bool consistent;
  } cases[] = {
      {"nothing anywhere", state(5, b), attestation(5, {}, {}), true},
      {"the same active release", state(5, b, a, a), attestation(5, a, a), true},
      {"high-water differs", state(5, b), attestation(4, {}, {}), false},
      {"pending", state(5, b, {}, {}, {}, b), attestation(5, {}, {}), false},
      {"desired without active", state(5, b, a), attestation(5, {}, {}), false},
      {"attested release left behind", state(5, b), attestation(5, a, a), false},
      {"attested another release", state(5, b, a, a), attestation(5, b, b), false},
      {"committed but not active", state(5, b, b, a), attestation(5, a, a), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(lifecycle::linuxAbortProjectionConsistent(k.state, k.attestation), k.consistent);
  }
}

TEST(UnitText, ForeignEnablementLines) {
  // Ends in a newline, so an appended line stands on its own instead of extending ExecStart.
  const std::string base = "[Unit]\nDescription=x\n[Service]\nExecStart=/x run\n";
  // Whitespace around the key or the "=" does not hide it, and a key with no "=" at all still
  // counts.
  for (std::string_view line :
       {"Alias=other.service", "  Also=peer.service", "Alias = y", "Alias", "\tAlso=\t"}) {
    EXPECT_TRUE(
        lifecycle::linuxUnitHasForeignEnablement(base + "[Install]\n" + std::string(line) + "\n"))
        << line;
  }
  // The whole key has to match: "Aliases" merely begins like one, "Description=Also=x" has it only
  // in the value, and a comment line is ignored.
  for (std::string_view line :
       {"WantedBy=multi-user.target", "# Alias=x", "Aliases=x", "Description=Also=x"}) {
    EXPECT_FALSE(lifecycle::linuxUnitHasForeignEnablement(base + std::string(line) + "\n")) << line;
  }
}

class UnitTextRead : public testing::TempEnvTest {
 protected:
  UnitTextRead() : TempEnvTest({}) {}
};

// The recoveries decide from the unit's text what they remove, so the text must come from a
// file that passes the source checks itself, not from one judged earlier by its path.
TEST_F(UnitTextRead, TheFileReadIsTheOneJudged) {
  // The setup hands files to another user, and the accepted case needs a file owned by root.
  if (::geteuid() != 0) GTEST_SKIP() << "owner checks need root";
  namespace stdfs = std::filesystem;
  const std::string unit = dir_ + "/harbex-agent.service";
  struct Case {
    const char* name;
    // Deferred, because the loop empties the directory first and a file made while building the
    // table would be lost.
    std::function<std::string()> make;  // returns the path to read
    std::string want_error;             // empty: the text is read
  };
  // The mode is set by chmod since the umask may narrow what creation gives. EXPECT is used
  // because ASSERT cannot return from a lambda that has a value to return.
  auto write = [&](mode_t mode, uid_t uid) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode and owner change.
    std::ofstream(unit) << "[Service]\nExecStart=/x run\n";
    EXPECT_EQ(::chmod(unit.c_str(), mode), 0);
    EXPECT_EQ(::chown(unit.c_str(), uid, 0), 0);
    return unit;
  };
  const std::string not_regular = "production Linux host source must be a regular non-symlink file";
  // Each refused file has one defect. The FIFO has no writer, so a plain blocking open for reading
  // would hang the test rather than fail it. In the last case the file itself is good and the link
  // is one of its parent directories, so the message names that directory and not the unit.
  const Case cases[] = {
      {"root's, not writable by others", [&] { return write(0644, 0); }, ""},
      {"another owner's", [&] { return write(0644, 65534); },
       "production Linux host source must be owned by root"},
      {"group writable", [&] { return write(0664, 0); },
       "production Linux host source must not be group/world writable"},
      {"a link to a good unit",
       [&] {
         write(0644, 0);
         stdfs::create_symlink(unit, dir_ + "/link.service");
         return dir_ + "/link.service";
       },
       not_regular},
      {"a FIFO, refused without blocking",
       [&] {
         EXPECT_EQ(::mkfifo(unit.c_str(), 0644), 0);
         return unit;
       },
       not_regular},
      {"a good unit behind a linked directory",
       [&] {
         write(0644, 0);
         stdfs::create_symlink(dir_, dir_ + "/units");
         return dir_ + "/units/harbex-agent.service";
       },
       "refusing lifecycle path through symlink: " + dir_ + "/units"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Collected before removing, since changing a directory while iterating over it gives
    // unspecified results.
    std::vector<stdfs::path> left;
    for (const auto& entry : stdfs::directory_iterator(dir_)) left.push_back(entry.path());
    // remove_all deletes a link and not its target, which matters for "units", a link to this very
    // directory. A FIFO left behind would also block the next case when it opens the unit for
    // writing.
    for (const stdfs::path& path : left) stdfs::remove_all(path);
    auto text = lifecycle::linuxReadOwnedUnitFile(c.make());
    if (c.want_error.empty()) {
      ASSERT_TRUE(text) << text.error().Message();
      // The result wraps an optional, so both layers are checked before the text is taken out.
      ASSERT_TRUE(*text);
      EXPECT_EQ(**text, "[Service]\nExecStart=/x run\n");
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Message(), c.want_error);
    }
  }
}

// An empty text and "0" both mean that there is no main process. Negative, fractional or
// non-numeric text is refused with the message the caller passed in.
TEST(RecoveryUnit, MainProcessIdentity) {
  const std::string invalid = "invalid pid";
  struct Case {
    std::string text;
    // The marker does not clash with a valid answer, as the text "-1" is itself refused.
    long long pid;  // -1: refused
  } cases[] = {{"", 0}, {"0", 0}, {"4242", 4242}, {"-1", -1}, {"abc", -1}, {"1.5", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto pid = lifecycle::linuxMainPID(c.text, invalid);
    if (c.pid < 0) {
      ASSERT_FALSE(pid);
      EXPECT_EQ(pid.error().Message(), invalid);
    } else {
      ASSERT_TRUE(pid);
      EXPECT_EQ(*pid, c.pid);
    }
  }
  // No process, nothing to prove; a pid no process has names no candidate image.
  const release::HostReleaseRecord candidate = release(7, 'a');
  // Zero succeeds although no process was looked at.
  EXPECT_TRUE(lifecycle::linuxProveMainProcess(0, candidate, {"other image", "other digest"}));
  // The largest long long is beyond any real pid, so no image can be found for it. The first of
  // the two messages comes back, which shows that the image is examined before the digest.
  auto gone = lifecycle::linuxProveMainProcess(std::numeric_limits<long long>::max(), candidate,
                                               {"other image", "other digest"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "other image");
}

class RecoveryFiles : public testing::TempEnvTest {
 protected:
  RecoveryFiles() : TempEnvTest({}) {}
};

// Each recovery names its own refusals; where a unit both runs something else and enables
// other units, each says first what its command checks first.
TEST_F(RecoveryFiles, UnitFileRefusalsInEachRecoverysOrder) {
  // The accepted cases need a unit owned by root, and the test creates it as the current user.
  if (::geteuid() != 0) GTEST_SKIP() << "owner checks need root";
  const std::string path = dir_ + "/harbex-agent.service";
  const std::string candidate = "/opt/harbex/agent/releases/x/harbex-agent";
  struct Case {
    std::string name;
    std::string text;  // empty: no file
    // Chooses which check goes first, so it changes the message only when both would fail. The
    // last two cases use the same text: false gives "foreign" and true gives "not candidate".
    bool candidate_first;
    std::string error;  // empty: accepted
    bool existed;
  } cases[] = {
      {"no file", "", false, "", false},
      {"the candidate", "[Service]\nExecStart=" + candidate + " run\n", false, "", true},
      {"another executable", "[Service]\nExecStart=/usr/bin/sleep 1\n", false, "not candidate",
       true},
      {"an alias", "[Service]\nExecStart=" + candidate + " run\nAlias=x.service\n", true, "foreign",
       true},
      {"both, enablement first", "[Service]\nExecStart=/x\nAlias=x.service\n", false, "foreign",
       true},
      {"both, candidate first", "[Service]\nExecStart=/x\nAlias=x.service\n", true, "not candidate",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a missing file is not an error, so this also works for the first case.
    std::filesystem::remove(path);
    // Empty text leaves no file at all, which is accepted and reported as not having existed.
    if (!c.text.empty()) std::ofstream(path) << c.text;
    lifecycle::LinuxCandidateUnit unit;
    unit.path = path;
    unit.candidate = candidate;
    sys::Status proven =
        lifecycle::linuxProveUnitFile(unit, {"foreign", "not candidate", c.candidate_first});
    EXPECT_EQ(proven ? "" : proven.error().Message(), c.error);
    // Reported on refusals too: a rejected unit was still found on disk.
    EXPECT_EQ(unit.file_existed, c.existed);
  }
}

// One recovery of a transaction root at a time, and the lock dies with its holder: a recovery
// killed mid-way never wedges the next one.
TEST_F(RecoveryFiles, OneRecoveryOfARootAtATime) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root must be root's";
  // Names the root, so whoever is refused can tell which recovery is in the way.
  const std::string refused =
      "install recovery refused: another recovery of " + dir_ + " is running";
  {
    auto first = lifecycle::linuxLockRecoveryRoot(dir_);
    ASSERT_TRUE(first) << first.error().Message();
    // Same process, same root, and still refused. Classic fcntl record locks belong to the process
    // and would let this second attempt through.
    auto second = lifecycle::linuxLockRecoveryRoot(dir_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), refused);
  }
  // The first lock ended with the block above, so this one succeeds and, being a temporary, is
  // released at once. No lock is held when the test forks.
  EXPECT_TRUE(lifecycle::linuxLockRecoveryRoot(dir_));

  // The child reports through the pipe after it has tried for the lock, so the parent does not
  // depend on timing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child keeps its lock in scope and pauses until it is killed. It must not return from here,
  // or it would carry on with the test run as a second process.
  if (holder == 0) {
    auto lock = lifecycle::linuxLockRecoveryRoot(dir_);
    const char byte = lock ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has written its byte, which comes after its attempt at the lock.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  auto while_held = lifecycle::linuxLockRecoveryRoot(dir_);
  ASSERT_FALSE(while_held);
  EXPECT_EQ(while_held.error().Message(), refused);
  // SIGKILL runs no destructors, so only the kernel can release the lock.
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  // Waits until the child is really gone; kill returns once the signal is sent, and trying for the
  // lock before then could still find it held.
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_TRUE(lifecycle::linuxLockRecoveryRoot(dir_));
  ::close(ready[0]);
  ::close(ready[1]);

  // A root that others may write to is no root to recover in.
  ASSERT_EQ(::chmod(dir_.c_str(), 0775), 0);
  // The lock is free at this point, so the refusal comes from the group-writable mode. It is the
  // last check because the directory keeps that mode.
  EXPECT_FALSE(lifecycle::linuxLockRecoveryRoot(dir_));
}

}  // namespace
}  // namespace harbex::host
