/*
 * Checks how the host release state moves between its stages and how its file is written, loaded
 * and refused. Three sample records with rising sequences are combined into before and after
 * states, and a fixture gives each test its own directory holding one state file. The transition
 * table writes a before state, runs one operation, and compares both the returned state and the
 * reloaded file with the expected one. The remaining tests pin the exact bytes written, feed the
 * loader inconsistent JSON, and spoil the file's type, owner, mode, links or size to see it
 * refused.
 */
#include "host/release/host_release_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "sys/fs.hpp"
#include "sys/json.hpp"

namespace harbex::host {
namespace {

// The digest is one character repeated 64 times and is also built into the path, so release(2,
// 'b', "1.1.0") has a path with 64 b's in it. The function shares its name with the namespace;
// both work because a name before :: is looked up only among namespaces and types.
release::HostReleaseRecord release(uint64_t sequence, char digit, std::string version,
                                   std::string admitted = "2026-01-01T00:00:00Z") {
  std::string sha(64, digit);
  return release::HostReleaseRecord{sequence, std::move(version), sha,
                                    "/opt/harbex/agent/releases/" + sha + "/harbex-agent",
                                    std::move(admitted)};
}

// The sequences rise from A to C, so with B as the high-water, A lies below it and C above it. The
// tests share these constants, and the with... helpers take their record by value so that a
// variant never alters them.
const release::HostReleaseRecord A = release(1, 'a', "1.0.0");
const release::HostReleaseRecord B = release(2, 'b', "1.1.0");
const release::HostReleaseRecord C = release(3, 'c', "1.2.0");

release::HostReleaseRecord withPath(release::HostReleaseRecord r, std::string path) {
  r.Path = std::move(path);
  return r;
}
release::HostReleaseRecord withAdmitted(release::HostReleaseRecord r, std::string admitted) {
  r.AdmittedAt = std::move(admitted);
  return r;
}
// Changes the digest alone. Path keeps the old digest, so the two no longer agree in the result.
release::HostReleaseRecord withSha(release::HostReleaseRecord r, char digit) {
  r.SHA256 = std::string(64, digit);
  return r;
}
release::HostReleaseRecord withVersion(release::HostReleaseRecord r, std::string version) {
  r.Version = std::move(version);
  return r;
}

// A state in which the high-water is bound to `hw`.
release::HostReleaseState state(const release::OptionalRelease& hw,
                                release::OptionalRelease desired = {},
                                release::OptionalRelease active = {},
                                release::OptionalRelease previous = {},
                                release::OptionalRelease pending = {}) {
  // The arguments run high-water, desired, active, previous, pending. For example, state(C, B, A)
  // has high-water 3, B desired, A active, and nothing previous or pending.
  release::HostReleaseState s;
  // Sequence and bound record are set together because the loader refuses a non-zero high-water
  // without its matching record. Without hw both keep their defaults, which describes an empty
  // state.
  if (hw) {
    s.HighWater = hw->Sequence;
    s.HighWaterRelease = hw;
  }
  s.Desired = std::move(desired);
  s.Active = std::move(active);
  s.Previous = std::move(previous);
  s.Pending = std::move(pending);
  s.UpdatedAt = "2026-01-01T00:00:00Z";
  return s;
}

// The state without its time stamp, for comparison.
std::string shape(const release::HostReleaseState& s) {
  // Transitions stamp the state with the time they are given, which cannot equal the fixed stamp
  // from state(), so that key is dropped. The stamps inside the records remain and are compared.
  sys::Json j = s.ToJson();
  j.erase("updated_at");
  return j.dump();
}

// The directory name joins the process id and the test name, so tests running in parallel
// processes do not share a state file.
class ReleaseStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("release-state-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An interrupted run can leave its directory behind, and process ids are reused, so old
    // content is cleared before the test starts.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "agent-host-state.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void writeRaw(const std::string& text, mode_t mode = 0600) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is changed.
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::string readRaw() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  std::string path_;
};

using Transition = std::function<sys::Result<release::HostReleaseState>(
    const std::string&, const release::HostReleaseRecord&)>;

// Adapts a transition that takes a time to the two-argument form used in the table. The clock is
// read when the case runs, not when the table is built.
Transition call(sys::Result<release::HostReleaseState> (*fn)(const std::string&,
                                                             const release::HostReleaseRecord&,
                                                             sys::TimePoint)) {
  return [fn](const std::string& p, const release::HostReleaseRecord& r) {
    return fn(p, r, release::clockNow());
  };
}

// Whether `after` is set selects the branch in the loop. A {} in that position means an absent
// optional, hence a refusal, and must not be mistaken for an expected empty state.
struct TransitionCase {
  std::string name;
  std::optional<release::HostReleaseState> before;  // absent: no file
  Transition op;
  release::HostReleaseRecord record;
  std::optional<release::HostReleaseState> after;  // absent: the transition is refused with `error`
  std::string error;
};

TEST_F(ReleaseStateFile, TransitionTable) {
  // Raises the high-water and sets pending, leaving desired and active alone: state(A, A, A) with
  // B becomes state(B, A, A, {}, B). The high-water sequence may be prepared again only with the
  // same version and digest; a lower sequence is refused.
  const auto prepare = call(release::prepareHostReleaseStateForInstall);
  // Moves the pending record to desired. Active does not change yet: state(B, A, A, {}, B) becomes
  // state(B, B, A).
  const auto commit = call(release::commitHostReleaseState);
  // Requires the record to be the desired one, then shifts active into previous: state(C, C, B, A)
  // becomes state(C, C, C, B) and A drops out. If the record is already active, previous is kept,
  // so repeating the call does not lose the release to fall back to.
  const auto markActive = call(release::markHostReleaseActive);
  // Points desired back at active and clears pending: state(C, C, B, A) becomes state(C, B, B, A).
  // It is refused if desired already names some other release, so a later choice is not
  // overwritten.
  const auto rollbackDesired = call(release::rollbackHostReleaseDesired);
  // If the candidate is already active, previous takes over both slots: state(C, C, C, B) becomes
  // state(C, B, B). If it never became active, the result is that of rolling back desired, and
  // previous survives.
  const auto rollbackCandidate = call(release::rollbackHostReleaseActiveCandidate);
  // Drops pending but keeps the high-water, so an aborted sequence stays bound to its version and
  // digest. With nothing pending it succeeds and changes nothing, so it can be repeated.
  const auto abort = call(release::abortHostReleasePreparation);
  // Differs from B in path only. The path is not part of what a sequence is bound to, so preparing
  // this record at the high-water is accepted.
  const release::HostReleaseRecord B2 = withPath(B, "/srv/other/harbex-agent");
  const release::HostReleaseRecord Bnew = withAdmitted(B, "2026-02-02T00:00:00Z");

  const std::vector<TransitionCase> cases = {
      // Preparation.
      {"prepare on a fresh host", std::nullopt, prepare, B, state(B, {}, {}, {}, B), ""},
      {"prepare above the high-water keeps the records", state(A, A, A), prepare, B,
       state(B, A, A, {}, B), ""},
      {"prepare the pending release again replaces its admitted_at", state(B, {}, {}, {}, B),
       prepare, Bnew, state(B, {}, {}, {}, Bnew), ""},
      {"prepare while another release is pending",
       state(B, {}, {}, {}, B),
       prepare,
       C,
       {},
       "another host release preparation is pending"},
      {"prepare below the high-water",
       state(B, B, B),
       prepare,
       A,
       {},
       "host release sequence 1 is below accepted high-water 2"},
      {"prepare the high-water sequence with another digest",
       state(B, B, B),
       prepare,
       withSha(B, 'e'),
       {},
       "host release sequence 2 is already bound to a different artifact"},
      {"prepare the high-water sequence with another version",
       state(B, B, B),
       prepare,
       withVersion(B, "9.9.9"),
       {},
       "host release sequence 2 is already bound to a different artifact"},
      {"prepare the high-water sequence under another path", state(B, B, B), prepare, B2,
       state(B, B, B, {}, B2), ""},
      {"prepare the aborted sequence again after an abort", state(B), prepare, B,
       state(B, {}, {}, {}, B), ""},
      {"prepare the aborted sequence with another digest",
       state(B),
       prepare,
       withSha(B, 'e'),
       {},
       "host release sequence 2 is already bound to a different artifact"},
      {"prepare an invalid record",
       state(A),
       prepare,
       release(0, 'b', "1.1.0"),
       {},
       "host release state contains an invalid release record"},
      // Commit.
      {"commit the pending release", state(B, A, A, {}, B), commit, B, state(B, B, A), ""},
      {"commit another release",
       state(C, A, A, {}, C),
       commit,
       B,
       {},
       "host release pending record does not match the committing artifact"},
      {"commit with nothing pending",
       state(B, A, A),
       commit,
       B,
       {},
       "host release pending record does not match the committing artifact"},
      // Mark active.
      {"mark active moves active to previous", state(C, C, B, A), markActive, C, state(C, C, C, B),
       ""},
      {"mark active without an active release clears previous", state(C, C, {}, A), markActive, C,
       state(C, C, C), ""},
      {"mark active of the active release keeps previous", state(C, C, C, A), markActive, C,
       state(C, C, C, A), ""},
      {"mark active clears pending", state(C, B, A, {}, C), markActive, B, state(C, B, B, A), ""},
      {"mark active of another release than desired",
       state(C, B, A),
       markActive,
       C,
       {},
       "active host release does not match desired release"},
      {"mark active with no desired release",
       state(C, {}, A),
       markActive,
       C,
       {},
       "active host release does not match desired release"},
      // Rollback of desired.
      {"rollback desired returns to active", state(C, C, B, A, {}), rollbackDesired, C,
       state(C, B, B, A), ""},
      {"rollback desired when desired is absent", state(C, {}, B, {}, C), rollbackDesired, C,
       state(C, B, B), ""},
      {"rollback desired without an active release", state(C, C), rollbackDesired, C, state(C), ""},
      {"rollback desired after desired changed",
       state(C, B, A),
       rollbackDesired,
       C,
       {},
       "refusing release rollback because desired release changed"},
      // Rollback of the active candidate.
      {"rollback the active candidate", state(C, C, C, B), rollbackCandidate, C, state(C, B, B),
       ""},
      {"rollback a candidate that never became active", state(C, C, B, A), rollbackCandidate, C,
       state(C, B, B, A), ""},
      {"rollback the active candidate without previous", state(C, C, C), rollbackCandidate, C,
       state(C), ""},
      {"rollback the active candidate after desired changed",
       state(C, B, C, A),
       rollbackCandidate,
       C,
       {},
       "refusing release rollback because desired release changed"},
      // Abort of a preparation.
      {"abort the pending release keeps the high-water", state(C, B, B, {}, C), abort, C,
       state(C, B, B), ""},
      {"abort with nothing pending", state(C, B, B), abort, C, state(C, B, B), ""},
      {"abort another pending release",
       state(C, B, B, {}, C),
       abort,
       B,
       {},
       "refusing to abort a different pending host release"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one path. Without this, a case with no before state would start from the file
    // left by the case before it.
    std::filesystem::remove(path_);
    if (c.before) {
      ASSERT_TRUE(release::writeHostReleaseState(path_, *c.before).has_value());
    }
    // Taken after the before state is written, so a refusal can be checked byte for byte, time
    // stamp included.
    const std::string bytes_before = c.before ? readRaw() : "";

    auto result = c.op(path_, c.record);
    if (!c.after) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(), c.error);
      // A refusal writes nothing.
      EXPECT_EQ(std::filesystem::exists(path_), c.before.has_value());
      if (c.before) {
        EXPECT_EQ(readRaw(), bytes_before);
      }
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(shape(*result), shape(*c.after));
    EXPECT_FALSE(result->UpdatedAt.empty());
    // The returned state could be right while the file is not, so the file is loaded again and
    // held to the same expectation.
    auto reloaded = release::loadHostReleaseState(path_);
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Message();
    EXPECT_EQ(shape(*reloaded), shape(*c.after));
    EXPECT_EQ(reloaded->UpdatedAt, result->UpdatedAt);
    // The stored record carries the caller's admitted_at.
    if (c.after->Pending) {
      EXPECT_EQ(reloaded->Pending->AdmittedAt, c.after->Pending->AdmittedAt);
    }
  }
}

TEST_F(ReleaseStateFile, FreshPreparationWritesTheWholeDocument) {
  // 120000000 nanoseconds is 0.12 s, so the stamp expected below ends in "05:00:00.12Z", without
  // trailing zeros.
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} +
                 std::chrono::nanoseconds{120000000};
  ASSERT_TRUE(release::prepareHostReleaseStateForInstall(path_, B, t).has_value());
  const std::string sha(64, 'b');
  // The inner lines are indented by four spaces because the record sits one level deep in the
  // document. The same text serves for high_water_release and pending, which hold the same record
  // after a fresh preparation.
  const std::string record = R"({
    "sequence": 2,
    "version": "1.1.0",
    "sha256": ")" + sha + R"(",
    "path": "/opt/harbex/agent/releases/)" +
                             sha + R"(/harbex-agent",
    "admitted_at": "2026-01-01T00:00:00Z"
  })";
  // The comparison covers key order, indentation and the final newline. Desired, active and
  // previous are absent, so their keys are left out rather than written as null.
  EXPECT_EQ(readRaw(), "{\n  \"schema\": 1,\n  \"high_water\": 2,\n  \"high_water_release\": " +
                           record + ",\n  \"pending\": " + record +
                           ",\n  \"updated_at\": \"2026-03-04T05:00:00.12Z\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ReleaseStateFile, MissingFileLoadsAsEmptyState) {
  auto s = release::loadHostReleaseState(path_);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Schema, 1);
  EXPECT_EQ(s->HighWater, 0u);
  // A missing file counts as a host with no releases yet: high-water 0 and no records. Loading
  // must not create the file either.
  EXPECT_EQ(shape(*s), shape(state(std::nullopt)));
  EXPECT_TRUE(s->UpdatedAt.empty());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ReleaseStateFile, LoadRefusesInconsistentFiles) {
  auto rec = [](const release::HostReleaseRecord& r) { return r.ToJson().dump(); };
  const std::string b = rec(B), a = rec(A), c = rec(C);
  // These texts are well-formed JSON whose content breaks a rule. For instance, high_water 2 bound
  // to A fails because A has sequence 1, and C as active fails because 3 exceeds 2. A missing
  // schema is reported as unsupported, and a digest in capital letters makes the record invalid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema":2,"high_water":0,"updated_at":""})", "unsupported host release state schema"},
      {R"({"high_water":0})", "unsupported host release state schema"},
      {R"({"schema":1,"high_water":0,"high_water_release":)" + b + "}",
       "host release state has a high-water release without a high-water sequence"},
      {R"({"schema":1,"high_water":2})",
       "host release high-water binding is missing or inconsistent"},
      {R"({"schema":1,"high_water":2,"high_water_release":)" + a + "}",
       "host release high-water binding is missing or inconsistent"},
      {R"({"schema":1,"high_water":0,"desired":)" + a + "}",
       "host release state record exceeds high-water"},
      {R"({"schema":1,"high_water":0,"pending":)" + a + "}",
       "host release state record exceeds high-water"},
      {R"({"schema":1,"high_water":2,"high_water_release":)" + b + R"(,"active":)" + c + "}",
       "host release state record exceeds high-water"},
      {R"({"schema":1,"high_water":2,"high_water_release":)" + b + R"(,"previous":)" +
           rec(release(0, 'a', "1.0.0")) + "}",
       "host release state contains an invalid release record"},
      {R"({"schema":1,"high_water":2,"high_water_release":)" + rec(withVersion(B, "v1.1.0")) + "}",
       "host release state contains an invalid release record"},
      {R"({"schema":1,"high_water":2,"high_water_release":)" + rec(withPath(B, "")) + "}",
       "host release state contains an invalid release record"},
      {R"({"schema":1,"high_water":2,"high_water_release":)" + rec(withSha(B, 'B')) + "}",
       "host release state contains an invalid release record"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    writeRaw(text);
    auto s = release::loadHostReleaseState(path_);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), error);
  }
  // Here the syntax or a value's type is wrong, so parsing itself fails. A high_water of -1 must
  // end up here instead of wrapping round to a huge unsigned sequence. Only the start of the
  // message is pinned.
  for (const std::string text : {"{", R"({"schema":"1"})", R"({"schema":1,"high_water":-1})",
                                 R"({"schema":1,"desired":"x"})", "[]"}) {
    SCOPED_TRACE(text);
    writeRaw(text);
    auto s = release::loadHostReleaseState(path_);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Message().starts_with("parse host release state: "))
        << s.error().Message();
  }
  // Unknown keys are ignored.
  writeRaw(R"({"schema":1,"high_water":2,"high_water_release":)" + b + R"(,"extra":[1]})");
  EXPECT_TRUE(release::loadHostReleaseState(path_).has_value());
}

// Run as root, the state file is read only when it is root's own protected file.
TEST_F(ReleaseStateFile, RootReadsOnlyProtectedFiles) {
  // Giving the file to another user below also needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(release::writeHostReleaseState(path_, state(B, B, B)).has_value());
  const std::string real = path_;
  ASSERT_TRUE(release::loadHostReleaseState(real).has_value());

  const std::string link = (dir_ / "link.json").string();
  std::filesystem::create_symlink(real, link);
  const std::string hard = (dir_ / "hard.json").string();
  const std::string linked_dir = (dir_ / "linked-dir").string();
  // The link points at the test directory itself, so a path through it reaches the real state file
  // and differs only in having a symbolic link as a directory component.
  std::filesystem::create_directory_symlink(dir_, linked_dir);

  // `setup` spoils a freshly written state file, and `path` is the name then loaded, which for the
  // link cases is not the file's own name.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"symbolic link to the state", [] {}, link},
      {"symbolic link among the directories", [] {}, linked_dir + "/agent-host-state.json"},
      {"group-writable", [&] { ::chmod(real.c_str(), 0620); }, real},
      {"other-writable", [&] { ::chmod(real.c_str(), 0602); }, real},
      {"owned by another user", [&] { ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0); }, real},
      {"a second link", [&] { std::filesystem::create_hard_link(real, hard); }, real},
      {"not a regular file",
       [&] {
         std::filesystem::remove(real);
         std::filesystem::create_directory(real);
       },
       real},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case puts a directory where the file was, and others change owner or mode, so each
    // case starts from a newly written file.
    std::filesystem::remove_all(real);
    std::filesystem::remove(hard);
    ASSERT_TRUE(release::writeHostReleaseState(real, state(B, B, B)).has_value());
    c.setup();
    auto s = release::loadHostReleaseState(c.path);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().Message().find(c.path), std::string::npos) << s.error().Message();
    // A missing file loads as an empty state with high-water 0. A refused file must therefore not
    // look missing, or the accepted high-water would be forgotten.
    EXPECT_FALSE(s.error().IsNotExist());
    // A transition refuses too and leaves the file alone.
    EXPECT_FALSE(release::abortHostReleasePreparation(c.path, B).has_value());
  }
  std::filesystem::remove(link);
  std::filesystem::create_symlink(dir_ / "absent.json", link);
  EXPECT_FALSE(release::loadHostReleaseState(link).has_value())
      << "a dangling link is not a missing file";

  // A giant sparse file is refused by its size, before a byte of it is read.
  std::filesystem::remove(real);
  ASSERT_TRUE(release::writeHostReleaseState(real, state(B, B, B)).has_value());
  // Growing the file by truncate leaves a hole, so 20 GiB takes almost no disk space on file
  // systems that support holes. The LL suffix is needed because 20 << 30 does not fit in a 32-bit
  // int.
  ASSERT_EQ(::truncate(real.c_str(), 20LL << 30), 0);
  auto giant = release::loadHostReleaseState(real);
  ASSERT_FALSE(giant.has_value());
  EXPECT_EQ(giant.error().Message(),
            "refusing root-only state file " + real + " larger than 4194304 bytes");
}

// The file is swapped right after it was judged: what is read is the judged file.
TEST_F(ReleaseStateFile, ReadsTheFileThatWasJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(release::writeHostReleaseState(path_, state(B, B, B)).has_value());
  const std::string planted = (dir_ / "planted.json").string();
  // The planted file is a valid state with the default mode 0600. If it were read by mistake, the
  // load would succeed with high-water 0 instead of 2, which the last check catches.
  writeRaw(R"({"schema":1,"high_water":0})");
  std::filesystem::rename(path_, planted);
  ASSERT_TRUE(release::writeHostReleaseState(path_, state(B, B, B)).has_value());
  // The hook runs once the state file is open and renames the planted file over its name. The open
  // descriptor still refers to the original file, so reading through it gives the original
  // content, while opening the path again would give the planted one.
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    if (point == sys::fs::testing::Point::kOpened && p == path_) {
      std::filesystem::rename(planted, path_);
    }
  });
  auto loaded = release::loadHostReleaseState(path_);
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave a hook
  // holding references to this test's locals.
  sys::fs::testing::SetHook(nullptr);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->HighWater, state(B, B, B).HighWater);
}

}  // namespace
}  // namespace harbex::host
