/*
 * Exercises the readback channel's activation from its smallest parts up to whole runs. Direct
 * calls first check the control document, the UUID maker, the drop-in text and the plan validator;
 * the later tests then run activation, recovery and socket binding against real files in the
 * fixture's directory and a fake service manager. Most tests are tables whose rows start from the
 * fixture's plan() and ops(), change one thing and compare the resulting message. What a run did
 * is then read back from three places: the files of the channel, the journal on disk and the
 * counters in systemd_. Tables that touch the host rebuild the fixture for each row, so plan(),
 * ops() and paths must be fetched anew after SetUp().
 */
#include "host/readback/activation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/readback/teardown.hpp"
#include "host/records/checks.hpp"
#include "readback/readback_channel_fixture.hpp"
#include "support/outcome.hpp"
#include "support/systemd_lint.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;
namespace faults = sys::fs::faults;
namespace path = sys::path;
using testing::readback_fixture::slurp;

// Looks at the entry itself with lstat, so a link is not followed. The struct starts zeroed and
// the result of lstat is not looked at, so a path that does not exist reads as 0 and fails a
// comparison with 0600 or 0644.
mode_t permOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// ---- the control document ----------------------------------------------------------------

constexpr std::string_view kActivationLease = "11121314-1516-4718-991a-1b1c1d1e1f20";
// Members stand in byte order of their names with no white space between them. The activation
// tests compare the file on disk with this text too, so the lease and the time here must be those
// that the fixture's random source and clock lead to.
constexpr std::string_view kControl =
    R"({"issuedAt":"2026-01-02T03:04:05.001Z","leaseId":"11121314-1516-4718-991a-1b1c1d1e1f20",)"
    R"("reason":"owner_file_policy_recovery","schema":"harbex.native-file-policy-control.v1"})";

// The fields go in as schema, lease, reason and time, and must come out sorted by name, so the
// order of the struct must not leak into the bytes. The digest of the control file is taken over
// these bytes.
TEST(ReadbackControl, EncodingIsCompactAndSorted) {
  EXPECT_EQ(readback::encodeLinuxNativePolicyControl(
                {"harbex.native-file-policy-control.v1", std::string(kActivationLease),
                 "owner_file_policy_recovery", "2026-01-02T03:04:05.001Z"}),
            kControl);
}

TEST(ReadbackControl, Validation) {
  const std::string lease(kActivationLease);
  // Writes the members in schema, leaseId, reason, issuedAt order, which differs from kControl, so
  // the accepted rows also show that the validator does not insist on sorted members. The extra
  // text lands just before the closing brace and must bring its own leading comma.
  auto doc = [&](const std::string& issued,
                 const std::string& reason = "owner_file_policy_recovery",
                 const std::string& extra = "") {
    return R"({"schema":"harbex.native-file-policy-control.v1","leaseId":")" + lease +
           R"(","reason":")" + reason + R"(","issuedAt":")" + issued + "\"" + extra + "}";
  };
  const std::string good = doc("2026-01-02T03:04:05.001Z");
  struct Row {
    std::string name;
    std::string bytes;
    std::string reason;
    std::string want;
  } rows[] = {
      {"the activation's own bytes", std::string(kControl), "owner_file_policy_recovery", "ok"},
      {"the candidate hold's order and newline", good + "\n", "owner_file_policy_recovery", "ok"},
      {"the apply reason where it is expected",
       doc("2026-01-02T03:04:05.001Z", "owner_file_policy_apply"), "owner_file_policy_apply", "ok"},
      {"empty", "", "owner_file_policy_recovery", "control JSON invalid"},
      {"over 1024 bytes", good + std::string(1024, ' '), "owner_file_policy_recovery",
       "control JSON invalid"},
      {"not an object", "[1,2,3,4]", "owner_file_policy_recovery", "control JSON invalid"},
      {"a fifth member",
       doc("2026-01-02T03:04:05.001Z", "owner_file_policy_recovery", R"(,"extra":"x")"),
       "owner_file_policy_recovery", "control JSON invalid"},
      {"a repeated member", R"({"schema":"a","schema":"b","reason":"c","issuedAt":"d"})",
       "owner_file_policy_recovery", "control JSON invalid"},
      {"a repeated member spelled with an escape",
       R"({"schema":"a","sch\u0065ma":"b","reason":"c","issuedAt":"d"})",
       "owner_file_policy_recovery", "control JSON invalid"},
      {"text after the object", good + " x", "owner_file_policy_recovery", "control JSON invalid"},
      {"a numeric schema",
       R"({"schema":1,"leaseId":"x","reason":"owner_file_policy_recovery","issuedAt":"y"})",
       "owner_file_policy_recovery", "control fields invalid"},
      {"four members, one unknown", R"({"schema":"a","leaseId":"b","reason":"c","issued":"d"})",
       "owner_file_policy_recovery", "control fields invalid"},
      {"another lease", doc("2026-01-02T03:04:05.001Z"), "", "control binding invalid"},
      {"apply where recovery is expected",
       doc("2026-01-02T03:04:05.001Z", "owner_file_policy_apply"), "owner_file_policy_recovery",
       "control binding invalid"},
      {"an unknown reason expected and given", doc("2026-01-02T03:04:05.001Z", "other"), "other",
       "control binding invalid"},
      {"two fractional digits", doc("2026-01-02T03:04:05.00Z"), "owner_file_policy_recovery",
       "control time invalid"},
      {"four fractional digits", doc("2026-01-02T03:04:05.0010Z"), "owner_file_policy_recovery",
       "control time invalid"},
      {"no fraction", doc("2026-01-02T03:04:05Z"), "owner_file_policy_recovery",
       "control time invalid"},
      {"a numeric zero offset", doc("2026-01-02T03:04:05.001+00:00"), "owner_file_policy_recovery",
       "control time invalid"},
      {"not a time", doc("yesterday"), "owner_file_policy_recovery", "control time invalid"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The row is picked out by its name, so renaming it also changes what it tests. Its expected
    // reason is empty as well, which means that both the lease and the reason differ from the
    // document.
    const std::string expected_lease = r.name == "another lease" ? "other-lease" : lease;
    EXPECT_EQ(outcome(readback::validateGeneratedPolicyControl(r.bytes, expected_lease, r.reason)),
              r.want);
  }
}

// Sixteen random bytes become a version 4 UUID: the high half of byte 6 is set to 4 and the top
// two bits of byte 8 to binary 10. Counting up from 0 turns 06 into 46 and 08 into 88, while bytes
// of ff become 4f and bf in those places.
TEST(ReadbackControl, UUIDFromRandomBytes) {
  // Shared by reference with the counting source, so it keeps running across calls. It has to be
  // set back to 0 before the second call, or that UUID would start at 10 instead of 00.
  int next = 0;
  auto counting = [&](std::span<unsigned char> buffer) {
    for (unsigned char& b : buffer) b = static_cast<unsigned char>(next++);
    return sys::Ok();
  };
  EXPECT_EQ(outcome(readback::activationUUID(counting)), "ok");
  next = 0;
  EXPECT_EQ(*readback::activationUUID(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  auto ones = [](std::span<unsigned char> buffer) {
    for (unsigned char& b : buffer) b = 0xff;
    return sys::Ok();
  };
  // With every bit set, the places where the maker clears bits show: the seventh byte loses its
  // high half to the version, and the ninth loses one bit to the variant.
  const std::string all = *readback::activationUUID(ones);
  EXPECT_EQ(all, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_TRUE(records::policyUUID(all));
  // A failing source must surface with its own message unchanged, and no UUID may be made from a
  // buffer that was not filled.
  auto broken = [](std::span<unsigned char>) { return sys::Status(sys::Failf("entropy gone")); };
  EXPECT_EQ(outcome(readback::activationUUID(broken)), "entropy gone");
}

// ---- the drop-in -----------------------------------------------------------------------------

TEST(ReadbackDropIn, BytesAndPathEncoding) {
  // Each assignment is quoted as a whole, name and value together, and each line ends in a
  // newline. The digest of the drop-in is taken over this text, so a change of spacing changes the
  // digest as well.
  EXPECT_EQ(readback::linuxNativePolicyDropIn("/var/lib/p/hold.json", "/run/r/readback.sock"),
            "[Service]\n"
            "Environment=\"HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=/var/lib/p/hold.json\"\n"
            "Environment=\"HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=/run/r/readback.sock\"\n");
  EXPECT_TRUE(
      readback::linuxNativePolicySystemdPathSafe("/run/harbex-native-policy-readback/pro/x.sock"));
  // Each path holds one refused character. Several of them mean something inside a quoted value in
  // a unit file: a quote ends it, a backslash starts an escape, and %h is a specifier that systemd
  // replaces, so the path loaded would differ from the path planned.
  for (std::string bad :
       {"/a b", "/a$b", "/a\"b", "/a\\b", "/a\tb", "/a\nb", "/a\rb", "/a`b", "/a%hb"}) {
    // Quoted so that a tab or a newline is visible in the failure message.
    EXPECT_FALSE(readback::linuxNativePolicySystemdPathSafe(bad)) << sys::Quote(bad);
  }
}

// systemd itself reads the drop-in beside a unit and names nothing it does not understand.
class ReadbackDropInLint : public testing::TempEnvTest {
 protected:
  ReadbackDropInLint() : TempEnvTest({}) {}
};

TEST_F(ReadbackDropInLint, SystemdAcceptsTheDropIn) {
  // The check needs systemd's own tooling, so a machine without it skips the test and shows the
  // reason instead of failing.
  if (std::string why = testing::systemdLintUnavailable(); !why.empty()) GTEST_SKIP() << why;
  stdfs::create_directories(dir_ + "/hx-test-readback.service.d");
  // The smallest service that can be loaded: a unit without ExecStart= would be refused for itself
  // and hide what is said about the drop-in.
  std::ofstream(dir_ + "/hx-test-readback.service") << "[Service]\nExecStart=/bin/true\n";
  // systemd looks for drop-ins in a directory named after the unit with .d added, and reads the
  // files there that end in .conf. The stream is a temporary, so the file is flushed and closed at
  // the end of this statement, before the check runs.
  std::ofstream(dir_ + "/hx-test-readback.service.d/35-harbex-policy-readback.conf")
      << readback::linuxNativePolicyDropIn(
             "/var/lib/harbex-native-policy-preservation/pro/hold.json",
             "/run/harbex-native-policy-readback/pro/readback.sock");
  ::chmod((dir_ + "/hx-test-readback.service.d").c_str(), 0755);
  testing::expectSystemdAccepts(dir_, dir_ + "/hx-test-readback.service");
}

// ---- the plan --------------------------------------------------------------------------------

class ActivationTest : public testing::ReadbackChannelTest {};

// Every row but the first spoils one thing in an otherwise valid plan or set of operations. Some
// rows expect ok on purpose and mark the limits of this check: the owner's group, a drop-in at the
// socket path, the letter case of the unit hash and a missing retiredProcesses pass here.
TEST_F(ActivationTest, PlanValidation) {
  using Change = std::function<void(records::linuxNativePolicyReadbackActivationPlan&,
                                    readback::linuxNativePolicyReadbackActivationOps&)>;
  struct Row {
    std::string name;
    Change change;
    std::string want;
  } rows[] = {
      {"as planned", [](auto&, auto&) {}, "ok"},
      {"no service", [](auto& p, auto&) { p.Service.clear(); }, "incomplete activation plan"},
      {"no start", [](auto& p, auto&) { p.MainStart.clear(); }, "incomplete activation plan"},
      {"pid 0", [](auto& p, auto&) { p.MainPID = 0; }, "incomplete activation plan"},
      {"negative runtime gid", [](auto& p, auto&) { p.RuntimeGID = -1; },
       "incomplete activation plan"},
      {"negative owner", [](auto& p, auto&) { p.OwnerUID = -1; }, "incomplete activation plan"},
      {"another owner", [](auto& p, auto&) { p.OwnerUID += 1; },
       "activation must run as bound owner"},
      {"another owner group only", [](auto& p, auto&) { p.OwnerGID += 1; }, "ok"},
      {"relative unit", [](auto& p, auto&) { p.UnitPath = "units/x.service"; },
       "activation paths not canonical"},
      {"unclean journal", [](auto& p, auto&) { p.JournalPath += "/."; },
       "activation paths not canonical"},
      {"control at the socket",
       [](auto& p, auto&) {
         // The directory moves along with the path, so the socket is still a direct child of its
         // parent and the overlap is the one rule broken.
         p.SocketPath = p.ControlPath;
         p.SocketDir = p.ControlDir;
       },
       "activation paths overlap"},
      {"journal at the drop-in", [](auto& p, auto&) { p.JournalPath = p.DropInPath; },
       "activation paths overlap"},
      {"drop-in at the socket (not compared)", [](auto& p, auto&) { p.DropInPath = p.SocketPath; },
       "ok"},
      {"control deeper than its directory",
       [](auto& p, auto&) { p.ControlPath = p.ControlDir + "/private/hold.json"; },
       "control/socket must be direct children of preprovisioned parents"},
      {"socket elsewhere", [](auto& p, auto&) { p.SocketDir = "/run"; },
       "control/socket must be direct children of preprovisioned parents"},
      {"short unit hash", [](auto& p, auto&) { p.UnitSHA256.pop_back(); },
       "activation operations incomplete"},
      {"upper-case unit hash (refused later)",
       [](auto& p, auto&) { p.UnitSHA256 = sys::ToUpper(p.UnitSHA256); }, "ok"},
      {"no precondition", [](auto&, auto& o) { o.precondition = nullptr; },
       "activation operations incomplete"},
      {"no random", [](auto&, auto& o) { o.random = nullptr; }, "activation operations incomplete"},
      {"no retiredProcesses (not needed)", [](auto&, auto& o) { o.retiredProcesses = nullptr; },
       "ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Taken anew for each row, because the change is made in place and would otherwise carry over
    // into the next one.
    auto p = plan();
    auto o = ops();
    r.change(p, o);
    EXPECT_EQ(outcome(readback::validateLinuxPolicyActivationPlan(o, p)), r.want);
  }
}

// ---- the activation --------------------------------------------------------------------------

const std::vector<std::string> kActivationPhases = {"prepared",
                                                    "dropin_create_intent",
                                                    "dropin_created",
                                                    "control_create_intent",
                                                    "control_created",
                                                    "activate_restart_intent",
                                                    "activate_restart_returned",
                                                    "active_waiting_for_readback_binding"};

// The full run without trouble, checked from four sides: the files and their modes, the returned
// record, the journal, and what the service manager was asked to do.
TEST_F(ActivationTest, ActivateInstallsTheChannelAndRestartsOnce) {
  const auto p = plan();
  auto record = readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(), ops(), p);
  ASSERT_TRUE(record) << record.error().Message();

  // Spelled out here instead of being taken from linuxNativePolicyDropIn, so that a mistake in
  // that function cannot hide by appearing on both sides of the comparison.
  const std::string dropin =
      "[Service]\n"
      "Environment=\"HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=" +
      p.ControlPath +
      "\"\n"
      "Environment=\"HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=" +
      p.SocketPath + "\"\n";
  EXPECT_EQ(slurp(p.DropInPath), dropin);
  EXPECT_EQ(slurp(p.ControlPath), kControl);
  // The drop-in and the journal are for their owner alone, while the control document is readable
  // by all, since the runtime may run as another user and has to read it.
  EXPECT_EQ(permOf(p.DropInPath), 0600);
  EXPECT_EQ(permOf(p.ControlPath), 0644);
  EXPECT_EQ(permOf(p.JournalPath), 0600);
  EXPECT_FALSE(exists(p.SocketPath));  // the runtime makes it

  // The whole record is compared at once, so a field left unset here is expected to hold its
  // default.
  records::linuxNativePolicyReadbackActivation want;
  // Both identifiers come from one running source of bytes, sixteen at a time. The transaction
  // takes 01 to 10 and the lease 11 to 20 in hexadecimal, so drawing them in the other order would
  // swap them. The version and variant bits turn 07 into 47 and 09 into 89 here.
  want.TransactionID = "01020304-0506-4708-890a-0b0c0d0e0f10";
  want.LeaseID = std::string(kActivationLease);
  want.Reason = "owner_file_policy_recovery";
  want.Service = p.Service;
  want.UnitPath = p.UnitPath;
  want.UnitSHA256 = p.UnitSHA256;
  want.DropInPath = p.DropInPath;
  want.DropInSHA256 = sys::SHA256Hex(dropin);
  want.ControlPath = p.ControlPath;
  want.ControlSHA256 = sys::SHA256Hex(std::string(kControl));
  want.SocketPath = p.SocketPath;
  want.JournalPath = p.JournalPath;
  // The process that the restart brought up, not the one named in the plan; its start mark has to
  // belong to the same process.
  want.MainPID = 5000;
  want.RuntimeUID = p.RuntimeUID;
  want.RuntimeGID = p.RuntimeGID;
  want.MainStart = testing::fakeStart(5000);
  want.Phase = "active_waiting_for_readback_binding";
  EXPECT_EQ(*record, want);

  // Read back from the disk, so what follows holds for a later recovery or bind that has nothing
  // but the file to go by.
  records::linuxPolicyActivationJournal j = journal();
  EXPECT_EQ(j.Transaction, want.TransactionID);
  EXPECT_EQ(j.Plan, p);
  EXPECT_EQ(j.LeaseID, kActivationLease);
  EXPECT_EQ(j.ControlData, kControl);
  EXPECT_EQ(j.DropInData, dropin);
  EXPECT_EQ(j.CreatedAt, "2026-01-02T03:04:05.001Z");
  // Stops the test before the first event is indexed in an empty list.
  ASSERT_FALSE(j.Events.empty());
  // The journal's creation and its first event share one reading of the clock.
  EXPECT_EQ(j.Events[0].At, j.CreatedAt);
  EXPECT_EQ(phases(), kActivationPhases);
  EXPECT_EQ(j.UnitBefore.Data, unit_text_);
  EXPECT_EQ(j.UnitBefore.FileType, "regular");
  // All three targets must have been recorded as absent before the first change; recovery can then
  // tell the files that activation made from files that were there before it.
  for (const auto* before : {&j.DropInBefore, &j.ControlBefore, &j.SocketBefore}) {
    EXPECT_FALSE(before->Present);
  }
  EXPECT_EQ(j.DropInAfter.Data, dropin);
  EXPECT_EQ(j.DropInAfter.Mode, 0600u);
  EXPECT_EQ(j.ControlAfter.Mode, 0644u);
  // A snapshot of a missing file still carries its path. The socket is absent even after a
  // successful run, because it is recorded later by the bind step.
  EXPECT_EQ(j.SocketAfter.Path, p.SocketPath);
  EXPECT_FALSE(j.SocketAfter.Present);
  EXPECT_EQ(j.SocketParent.UID, runtime_uid_);
  EXPECT_EQ(j.JournalParent.Path, dir_ + "/profile/private");
  EXPECT_EQ(j.ActivatedPID, 5000);
  EXPECT_EQ(j.ActivatedStart, testing::fakeStart(5000));
  EXPECT_EQ(j.RestartError, "");

  // One reload makes systemd read the new drop-in and one restart hands the environment to the
  // runtime. A second restart would interrupt the service again and replace the process just
  // recorded.
  EXPECT_EQ(systemd_->reloads, 1);
  EXPECT_EQ(systemd_->restarts, 1);
  // The unit's own variables must survive in front, with the two new ones added in the order of
  // the drop-in.
  EXPECT_EQ(std::string(systemd_->env),
            std::string(testing::kFakeUnitEnvironment) +
                " HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=" + p.ControlPath +
                " HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=" + p.SocketPath);
  // The control document is the one its validator accepts.
  EXPECT_EQ(outcome(readback::validateGeneratedPolicyControl(slurp(p.ControlPath), want.LeaseID,
                                                             "owner_file_policy_recovery")),
            "ok");
}

// Refusals before the journal exists leave the host exactly as it was.
TEST_F(ActivationTest, RefusalsBeforeAnyChange) {
  using Arrange = std::function<void(records::linuxNativePolicyReadbackActivationPlan&,
                                     readback::linuxNativePolicyReadbackActivationOps&)>;
  // The arrangement may change the plan, the operations or the files on disk. It works on a plan
  // already made, so an edit to the unit leaves the planned hash behind.
  struct Row {
    std::string name;
    Arrange arrange;
    std::string want;  // a prefix of the message
  } rows[] = {
      {"precondition refuses",
       [](auto&, auto& o) {
         // Refuses at one named stage and lets every other pass, so the row also shows that this
         // stage is asked before anything is written.
         o.precondition = [](const std::string& stage, const auto&) {
           return stage == "before-mutation" ? sys::Status(sys::Failf("no")) : sys::Ok();
         };
       },
       "activation precondition refused"},
      {"unit missing", [this](auto&, auto&) { stdfs::remove(unitPath()); },
       "unit preflight: open {dir}/units/harbex-agent.service: no such file"},
      {"unit writable by others", [this](auto&, auto&) { ::chmod(unitPath().c_str(), 0666); },
       "unit preflight: unsafe activation file"},
      {"unit edited after it was hashed",
       [this](auto&, auto&) { writeOwned(unitPath(), unit_text_ + "#\n", 0644); },
       "unit hash changed"},
      {"unit hash in upper case", [](auto& p, auto&) { p.UnitSHA256 = sys::ToUpper(p.UnitSHA256); },
       "unit hash changed"},
      {"drop-in directory writable by group",
       [this](auto&, auto&) { ::chmod((dir_ + "/units/harbex-agent.service.d").c_str(), 0775); },
       "unsafe activation parent: parent protection unsafe"},
      {"socket directory of the owner",
       [this](auto&, auto&) {
         if (runtime_uid_ != owner_uid_)
           ::chown((dir_ + "/sockets").c_str(), owner_uid_, 0);
         else
           ::chmod((dir_ + "/sockets").c_str(), 0770);
       },
       "unsafe socket parent: parent protection unsafe"},
      {"systemd cannot be asked",
       [](auto&, auto& o) {
         // The expected prefix is the activation's own wording; the text of the failed command
         // must not take its place at the front.
         o.serviceState = [](const std::string&) -> sys::Result<systemd::UnitProperties> {
           return sys::Failf("systemctl show: exit status 1");
         };
       },
       "service observation failed"},
      {"service not running", [this](auto&, auto&) { systemd_->active = false; },
       "service is not the exact active unit"},
      {"unit from another file",
       [this](auto&, auto&) {
         // The service is still active and has the same process. What differs is the file it was
         // loaded from, which must be the planned unit path.
         std::snprintf(systemd_->unit_path, sizeof systemd_->unit_path, "/lib/x.service");
       },
       "service is not the exact active unit"},
      {"restarted by someone since the plan", [this](auto&, auto&) { restartByOperator(); },
       "service MainPID changed"},
      {"main process of another user",
       [](auto&, auto& o) {
         o.processIdentity =
             [](long long pid) -> sys::Result<readback::linuxPolicyActivationProcess> {
           // The start mark is the right one for the pid and the user differs, so a check of pid
           // and start alone would let this process through.
           return readback::linuxPolicyActivationProcess{testing::fakeStart(pid), 12345};
         };
       },
       "service process identity changed"},
      {"environment ambiguous",
       [this](auto&, auto&) { std::snprintf(systemd_->env, sizeof systemd_->env, "A=1 A=2"); },
       "service environment ambiguous"},
      {"control variable already set",
       [this](auto&, auto&) {
         // Replaces the whole environment of the fake unit. The value does not matter: a variable
         // that is already set would be silently overridden by the drop-in, so its mere presence
         // is refused.
         std::snprintf(systemd_->env, sizeof systemd_->env,
                       "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=/x");
       },
       "control environment already set"},
      {"socket variable already set",
       [this](auto&, auto&) {
         std::snprintf(systemd_->env, sizeof systemd_->env,
                       "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=/x");
       },
       "socket environment already set"},
      {"random source fails",
       [](auto&, auto& o) {
         o.random = [](std::span<unsigned char>) { return sys::Status(sys::Failf("no entropy")); };
       },
       "no entropy"},
      {"control path with a space",
       [this](auto& p, auto&) {
         // The directory is really created, so the refusal comes from the space in its name and
         // not from a missing parent.
         stdfs::create_directory(dir_ + "/pro file");
         p.ControlDir = dir_ + "/pro file";
         p.ControlPath = p.ControlDir + "/hold.json";
       },
       "unsafe systemd path encoding"},
      {"socket path with a dollar",
       [](auto& p, auto&) { p.SocketPath = p.SocketDir + "/$HOME.sock"; },
       "unsafe systemd path encoding"},
      {"socket path with a specifier",
       [](auto& p, auto&) { p.SocketPath = p.SocketDir + "/%h.sock"; },
       "unsafe systemd path encoding"},
      // One of another group is not the runtime user's, whatever its mode.
      {"socket directory of another group",
       [this](auto&, auto&) {
         // An owner of -1 tells chown to leave the user alone, so the group is the one thing that
         // changes. A failed assertion leaves just this lambda, not the test.
         ASSERT_EQ(::chown((dir_ + "/sockets").c_str(), -1, runtime_gid_ + 1), 0);
       },
       "unsafe socket parent: parent protection unsafe"},
      {"drop-in already there",
       [this](auto& p, auto&) { writeOwned(p.DropInPath, "[Service]\n", 0600); },
       "activation target occupied"},
      {"control already there", [this](auto& p, auto&) { writeOwned(p.ControlPath, "{}", 0644); },
       "activation target occupied"},
      {"drop-in with a second link",
       [this](auto& p, auto&) {
         // A second link means the same file can be changed under another name. That is refused as
         // an unsafe file, ahead of the plainer message that the target is occupied.
         writeOwned(p.DropInPath, "[Service]\n", 0600);
         ::link(p.DropInPath.c_str(), (dir_ + "/units/second").c_str());
       },
       "unsafe activation file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from the fixture's world.
    TearDown();
    SetUp();
    // Fetched after SetUp(), since the temporary directory, and with it each path in the plan,
    // belongs to the new world.
    auto p = plan();
    auto o = ops();
    r.arrange(p, o);
    auto record = readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(), o, p);
    ASSERT_FALSE(record);
    std::string want = r.want;
    // The directory is known only at run time, so the table writes {dir}, five characters long,
    // and the real path is put in its place here.
    if (size_t at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir_);
    EXPECT_TRUE(record.error().Message().starts_with(want)) << record.error().Message();
    // No journal means there is nothing to recover, so a refusal at this point must also have made
    // no service action at all.
    EXPECT_FALSE(exists(p.JournalPath));
    EXPECT_EQ(systemd_->actions, 0);
    // Rows that plant a file at a target cannot expect an empty channel. They are recognised by
    // words in their names, so a new row of that kind needs one of these phrases.
    if (r.name.find("already there") == std::string::npos &&
        r.name.find("second link") == std::string::npos) {
      EXPECT_EQ(channelFiles(), "---");
    }
  }
}

// The runtime user's socket directory, opened to others by its owner, is put back to 0700 before
// it is snapshotted, and the new journal records it beside the removal of what was at the path.
TEST_F(ActivationTest, ASocketDirectoryItsOwnerOpenedIsPutBackAndRecorded) {
  auto p = plan();
  // Planted together with the loose mode, so that a single run has to make both repairs and their
  // order in the journal can be checked.
  writeOwned(p.SocketPath, "left", 0600);
  ::chmod((dir_ + "/sockets").c_str(), 0770);
  auto record = readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(), ops(), p);
  ASSERT_TRUE(record) << record.error().Message();
  const records::linuxPolicyActivationJournal j = journal();
  ASSERT_GE(j.Events.size(), 3u);
  // Event 0 is the journal's own prepared entry. The directory is closed first and the stale
  // object removed second, so others who could write there have lost access before the path is
  // cleared.
  EXPECT_EQ(j.Events[1].Phase, "socket_directory_mode_restored");
  EXPECT_EQ(j.Events[1].Path, dir_ + "/sockets");
  // Keeps the mode found before the repair, as octal text with a leading zero.
  EXPECT_EQ(j.Events[1].Mode, "0770");
  EXPECT_EQ(j.Events[2].Phase, "stale_socket_removed");
  // The snapshot is taken after the repair: had it kept 0770, later checks of the parent would see
  // a change that activation itself had made. The mask leaves the permission bits alone for the
  // comparison.
  EXPECT_EQ(j.SocketParent.Mode & 07777, 0700u);
  EXPECT_EQ(std::filesystem::status(dir_ + "/sockets").permissions(),
            std::filesystem::perms::owner_all);
}

// Each hold, arranged at its step: the phase on disk, the message, and the files left.
TEST_F(ActivationTest, TheThirteenHoldPhases) {
  using Arrange = std::function<void(readback::linuxNativePolicyReadbackActivationOps&,
                                     const records::linuxNativePolicyReadbackActivationPlan&)>;
  // A file grows by a byte while it is being read back.
  auto growWhileRead = [](const std::string& target, const std::string& grows) {
    // The strings are captured by value because the hook outlives this call. The file that grows
    // may be another than the one being read: the pre-restart row reads the control document and
    // lets the unit grow.
    sys::fs::testing::SetHook(
        [target, grows](sys::fs::testing::Point point, const std::string& at) {
          if (point == sys::fs::testing::Point::kRead && at == target) {
            std::ofstream(grows, std::ios::app) << "#";
          }
        });
  };
  // One row for each way to stop. The expected restart count tells the two kinds apart: 0 for a
  // hold before the restart, 1 for a hold at or after it, where this table expects recovery to
  // refuse.
  struct Row {
    std::string hold;
    std::string message;
    Arrange arrange;
    std::string files;  // drop-in, control, socket: "DCS", "-" for a missing one
    int restarts;
    std::string recover;  // what recover then says: "ok" when it recovered
  };
  // The armed owner step fails on its nth use, which selects the file: 1 stops at the drop-in and
  // 2 at the control document. Those two holds, and the refused precondition, leave nothing in
  // doubt, so recovery may undo them; a file or parent whose state no longer matches the journal
  // is left alone.
  std::vector<Row> rows = {
      {"hold_dropin_create_ambiguous", "activation held: drop-in create failed",
       [](auto&, const auto&) { faults::Arm(faults::Step::kOwner, 1); }, "---", 0, "ok"},
      {"hold_dropin_verify", "activation held: drop-in verification failed",
       [&](auto&, const auto& p) { growWhileRead(p.DropInPath, p.DropInPath); }, "D--", 0,
       "recovery HOLD: drop-in changed"},
      {"hold_parent_changed", "activation HOLD: parent directory changed",
       [&](auto&, const auto& p) {
         // Changes the directory of the control document while the drop-in is being read back. The
         // drop-in itself stays intact, so the next look at the parents has to notice it, before
         // the control document is made.
         sys::fs::testing::SetHook([p](sys::fs::testing::Point point, const std::string& at) {
           if (point == sys::fs::testing::Point::kRead && at == p.DropInPath) {
             ::chmod(p.ControlDir.c_str(), 0750);
           }
         });
       },
       "D--", 0, "recovery HOLD: parent directory changed"},
      {"hold_control_create_ambiguous", "activation held: control create failed",
       [](auto&, const auto&) { faults::Arm(faults::Step::kOwner, 2); }, "D--", 0, "ok"},
      {"hold_control_verify", "activation held: control verification failed",
       [&](auto&, const auto& p) { growWhileRead(p.ControlPath, p.ControlPath); }, "DC-", 0,
       "recovery HOLD: control changed"},
      {"hold_pre_restart_files_changed", "activation held: pre-restart files changed",
       [&](auto&, const auto& p) { growWhileRead(p.ControlPath, p.UnitPath); }, "DC-", 0,
       "recovery HOLD: current service process is ambiguous"},
      {"hold_pre_restart_identity_changed", "activation held: pre-restart identity check refused",
       [](auto& o, const auto&) {
         // Passes the earlier stage and refuses the last one, when both files are already in place
         // but the service has not been touched.
         o.precondition = [](const std::string& stage, const auto&) {
           return stage == "before-restart" ? sys::Status(sys::Failf("no")) : sys::Ok();
         };
       },
       "DC-", 0, "ok"},
      {"hold_pre_restart_service_changed",
       "activation held: service identity changed before restart",
       [this](auto& o, const auto&) {
         o.precondition = [this](const std::string& stage, const auto&) {
           // The service changes inside the callback, which then agrees. A check made before the
           // callback would miss this, so the identity has to be read again after it and before
           // the restart.
           if (stage == "before-restart") restartByOperator();
           return sys::Ok();
         };
       },
       "DC-", 0, "recovery HOLD: current service process is ambiguous"},
      {"hold_activate_restart_failed", "activation held: service restart failed",
       [this](auto&, const auto&) { systemd_->fail_action = 1; }, "DC-", 1,
       "recovery HOLD: journal not in a reconcilable state"},
      {"hold_post_restart_service_unverified", "activation held: post-restart service unverified",
       [this](auto& o, const auto&) {
         // Keeps a copy of the original action and calls it first, so the restart really happens
         // and is counted; the fake state is altered afterwards, as if the service had died on the
         // way up.
         o.serviceAction = [this, act = o.serviceAction](const auto& a, const auto& u) {
           auto done = act(a, u);
           systemd_->active = false;
           return done;
         };
       },
       "DC-", 1, "recovery HOLD: journal not in a reconcilable state"},
      {"hold_post_restart_environment_unverified",
       "activation held: temporary environment not loaded",
       [this](auto& o, const auto&) {
         o.serviceAction = [this, act = o.serviceAction](const auto& a, const auto& u) {
           auto done = act(a, u);
           // Puts the environment back to the unit's own, as if the restart had not loaded the
           // drop-in.
           std::snprintf(systemd_->env, sizeof systemd_->env, "%s", testing::kFakeUnitEnvironment);
           return done;
         };
       },
       "DC-", 1, "recovery HOLD: journal not in a reconcilable state"},
      {"hold_post_restart_pid_unverified", "activation held: post-restart PID unverified",
       [this](auto& o, const auto&) {
         o.serviceAction = [this, act = o.serviceAction](const auto& a, const auto& u) {
           auto done = act(a, u);
           // A pid of 0 is how systemd reports that a service has no main process.
           systemd_->main_pid = 0;
           return done;
         };
       },
       "DC-", 1, "recovery HOLD: journal not in a reconcilable state"},
      {"hold_post_restart_process_unverified", "activation held: post-restart process unverified",
       [](auto& o, const auto&) {
         o.processIdentity =
             [id = o.processIdentity](
                 long long pid) -> sys::Result<readback::linuxPolicyActivationProcess> {
           auto process = id(pid);
           // The fake numbers restarted processes from 5000. Sparing lower pids lets the checks
           // before the restart pass, so the wrong user shows up only afterwards.
           if (process && pid >= 5000) process->UID += 1;
           return process;
         };
       },
       "DC-", 1, "recovery HOLD: journal not in a reconcilable state"},
  };
  // Ties the table to the number in the test's name, so a dropped row does not go unnoticed.
  ASSERT_EQ(rows.size(), 13u);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hold);
    TearDown();
    SetUp();
    const auto p = plan();
    auto o = ops();
    // Done after SetUp() and plan(), so that nothing the fixture does can use up an armed fault or
    // set off the hook.
    r.arrange(o, p);
    auto record = readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(), o, p);
    // Fault and hook go before anything else is read, or they would also strike the recovery
    // further down.
    faults::Disarm();
    sys::fs::testing::SetHook(nullptr);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().Message(), r.message);
    EXPECT_EQ(channelFiles(), r.files);
    EXPECT_EQ(systemd_->restarts, r.restarts);

    records::linuxPolicyActivationJournal j = journal();
    EXPECT_EQ(j.Phase, r.hold);
    // The phases before the hold are those of a successful activation up to where it stopped.
    std::vector<std::string> seen = phases();
    // A held journal has at least its prepared entry and the hold, which makes it possible to take
    // the last one off below.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), r.hold);
    seen.pop_back();
    // What is left must be the start of a successful run. Three entries, for instance, are
    // compared with prepared, dropin_create_intent and dropin_created, so a skipped or reordered
    // phase fails here.
    EXPECT_EQ(seen, std::vector<std::string>(kActivationPhases.begin(),
                                             kActivationPhases.begin() + seen.size()));
    // The journal stores a fixed phrase for a failed restart and not the error's own text. Every
    // other hold leaves the field empty, including those after a restart that returned normally.
    EXPECT_EQ(j.RestartError,
              r.hold == "hold_activate_restart_failed" ? "service operation returned error" : "");
    // The snapshot follows the file on disk except in one hold: when verification of the drop-in
    // fails, the file exists but no trustworthy picture of it was recorded.
    EXPECT_EQ(j.DropInAfter.Present, r.files[0] == 'D' && r.hold != "hold_dropin_verify");
    // Stays 0 in every hold, even after a restart, because the new process is recorded only once
    // all checks after the restart have passed.
    EXPECT_EQ(j.ActivatedPID, 0);
    // A file created by the activation is complete or absent, never torn.
    if (r.hold == "hold_dropin_create_ambiguous") {
      EXPECT_FALSE(exists(p.DropInPath));
    }
    if (r.hold == "hold_control_create_ambiguous") {
      EXPECT_FALSE(exists(p.ControlPath));
    }

    // Recover takes what it can prove untouched back to the service as it was, without a
    // restart; anything else stays for an operator, unchanged.
    const std::string held = slurp(p.JournalPath);
    // Activation may already have reloaded, so recovery is measured against this count and not
    // against zero.
    const int reloads = systemd_->reloads;
    // Recovery gets fresh operations without the row's changes, but the fake service and the files
    // stay as the hold left them. The hash is that of the unit as it is now, so the row that let
    // the unit grow is not refused merely for a stale hash.
    EXPECT_EQ(
        outcome(readback::recoverLinuxNativePolicyReadback(
            sys::fs::PlanDirectories(), p.JournalPath, sys::SHA256Hex(slurp(p.UnitPath)), ops())),
        r.recover);
    EXPECT_EQ(systemd_->restarts, r.restarts);
    // A refused recovery must leave no trace, so the operator finds the same journal bytes and
    // files, and may try again later.
    if (r.recover != "ok") {
      EXPECT_EQ(slurp(p.JournalPath), held);
      EXPECT_EQ(channelFiles(), r.files);
      EXPECT_EQ(systemd_->reloads, reloads);
      continue;
    }
    EXPECT_EQ(channelFiles(), "---");
    // The reload makes systemd drop the removed file from the unit. The process never had the two
    // variables, so no restart is needed.
    EXPECT_EQ(systemd_->reloads, reloads + 1);
    EXPECT_EQ(std::string(systemd_->env), testing::kFakeUnitEnvironment);
    j = journal();
    EXPECT_EQ(j.Phase, "recovered");
    // The process from the plan is still the running one, so recovery records that same pid and
    // start.
    EXPECT_EQ(j.RecoveryPID, p.MainPID);
    EXPECT_EQ(j.RecoveryStart, p.MainStart);
    EXPECT_FALSE(j.RecoveryAttempted);
    seen = phases();
    // Compares the last seven phases, because what comes before them depends on the hold. The
    // restart intent is written although no restart follows here: the restart count was checked
    // above and stayed the same.
    EXPECT_EQ(std::vector<std::string>(seen.end() - 7, seen.end()),
              (std::vector<std::string>{
                  "recovery_dropin_remove_intent", "recovery_restart_intent",
                  "recovery_service_restored", "recovery_control_remove_intent",
                  "recovery_control_removed", "recovery_socket_remove_intent", "recovered"}));
  }
}

TEST_F(ActivationTest, ParentChangedOnceTheJournalExistsLeavesItPrepared) {
  const auto p = plan();
  sys::fs::testing::SetHook([this, p](sys::fs::testing::Point point, const std::string& at) {
    // The first directory verified once the journal is there.
    if (point == sys::fs::testing::Point::kOpened && at == path::Dir(p.UnitPath) &&
        exists(p.JournalPath)) {
      ::chmod(p.ControlDir.c_str(), 0750);
    }
  });
  auto record = readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(), ops(), p);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().Message(), "activation HOLD: parent directory changed");
  // No hold phase is added in this case; the message says HOLD, but the journal stays at its first
  // entry and nothing of the channel has been created.
  EXPECT_EQ(phases(), std::vector<std::string>{"prepared"});
  EXPECT_EQ(channelFiles(), "---");
  // Recover holds while the directory stays changed, and goes on once an operator put it back.
  sys::fs::testing::SetHook(nullptr);
  // A recovery that holds here changes nothing, which is why the same call with the same arguments
  // can succeed below once the mode is back.
  EXPECT_EQ(outcome(readback::recoverLinuxNativePolicyReadback(sys::fs::PlanDirectories(),
                                                               p.JournalPath, p.UnitSHA256, ops())),
            "recovery HOLD: parent directory changed");
  ::chmod(p.ControlDir.c_str(), 0755);
  EXPECT_EQ(outcome(readback::recoverLinuxNativePolicyReadback(sys::fs::PlanDirectories(),
                                                               p.JournalPath, p.UnitSHA256, ops())),
            "ok");
  EXPECT_EQ(phase(), "recovered");
  // Neither the activation nor the recovery got as far as a restart, so the original process ran
  // through undisturbed.
  EXPECT_EQ(systemd_->restarts, 0);
}

// Before any channel exists nothing can be bound at the socket path: whatever the runtime user
// left there goes as stale (a link, never what it names), the journal records it after its first
// event, and the activation goes on as if the path had been empty.
TEST_F(ActivationTest, AStaleObjectAtTheSocketPathIsRemovedAndRecorded) {
  std::string outside;  // in the world of the row, made afresh for each
  // The last member is the type that the journal must name for the removed object. The tree has
  // nested directories, so removal has to go deeper than one level.
  struct Row {
    std::string name;
    std::function<void()> plant;
    std::string file_type;
  } rows[] = {
      {"the runtime's own socket, left by an earlier run", [this] { createRuntimeSocket(); },
       "socket"},
      {"a regular file", [this] { writeOwned(plan().SocketPath, "x", 0600); }, "regular"},
      {"a FIFO", [this] { ASSERT_EQ(::mkfifo(plan().SocketPath.c_str(), 0600), 0); }, "fifo"},
      {"a link to a file of someone else's",
       [&] { stdfs::create_symlink(outside, plan().SocketPath); }, "symlink"},
      {"a tree", [this] { stdfs::create_directories(plan().SocketPath + "/a/b/c"); }, "directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    // Assigned after SetUp() because the link row holds this variable by reference and needs the
    // path in the current directory. It must also be set before plant() runs.
    outside = dir_ + "/profile/outside";
    writeOwned(outside, "not the runtime's", 0600);
    r.plant();
    activate();
    EXPECT_EQ(channelFiles(), "DC-");
    // Matters most for the link row: the link goes, and the file it names keeps its content.
    EXPECT_EQ(slurp(outside), "not the runtime's");
    const records::linuxPolicyActivationJournal j = journal();
    // A default record with just the path filled in. Equality with it shows that the snapshot was
    // taken after the removal, since one taken earlier would have recorded the stale object.
    records::linuxPolicyActivationFile absent;
    absent.Path = plan().SocketPath;
    EXPECT_EQ(j.SocketBefore, absent);
    ASSERT_GE(j.Events.size(), 3u);
    EXPECT_EQ(j.Events[0].Phase, "prepared");
    EXPECT_EQ(j.Events[1].Phase, "stale_socket_removed");
    EXPECT_EQ(j.Events[1].Removed, plan().SocketPath);
    EXPECT_EQ(j.Events[1].FileType, r.file_type);
    EXPECT_EQ(j.Events[2].Phase, "dropin_create_intent");
    // The record is the journal's first version: a phase's event keeps its two keys only.
    const std::string bytes = slurp(plan().JournalPath);
    // Looks at the raw text, since parsing would hide the names and order of the keys. The commas
    // on both sides place the entry between two others.
    EXPECT_NE(bytes.find(R"(,{"At":")" + j.Events[1].At +
                         R"(","Phase":"stale_socket_removed","Removed":")" + plan().SocketPath +
                         R"(","FileType":")" + r.file_type + R"("},)"),
              std::string::npos)
        << bytes;
    // The closing brace right after the phase proves that an ordinary event carries no empty
    // Removed or FileType member.
    EXPECT_NE(bytes.find(R"({"At":")" + j.Events[0].At + R"(","Phase":"prepared"})"),
              std::string::npos);
  }
}

// A journal of these very paths may belong to an activation whose held runtime is still bound
// at the socket path: then nothing there is taken for stale.
TEST_F(ActivationTest, AnObjectAtTheSocketPathBesideAJournalOfThesePathsIsLeft) {
  // An empty object is enough to block the removal: the journal's presence decides, even though
  // this one describes no activation.
  writeOwned(plan().JournalPath, "{}", 0600);
  createRuntimeSocket();
  auto record =
      readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(), ops(), plan());
  ASSERT_FALSE(record);
  // The object is reported as an occupied target, ahead of the error that the existing journal
  // would cause later.
  EXPECT_EQ(record.error().Message(), "activation target occupied");
  EXPECT_EQ(channelFiles(), "--S");
  EXPECT_EQ(slurp(plan().JournalPath), "{}");
}

// With the socket path empty, the run gets as far as making its journal, which must be a create
// that refuses an existing file. Overwriting it would lose the record that a recovery depends on.
TEST_F(ActivationTest, AnExistingJournalIsNeverResumed) {
  writeOwned(plan().JournalPath, "{}", 0600);
  auto record =
      readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(), ops(), plan());
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().Message(), "open " + plan().JournalPath + ": file exists");
  EXPECT_EQ(channelFiles(), "---");
  EXPECT_EQ(slurp(plan().JournalPath), "{}");
}

// An intent goes to disk before the step it announces. When that write fails, the drop-in must not
// be created, and since the journal is replaced by rename, the earlier version is still whole.
TEST_F(ActivationTest, AFailedIntentWriteIsReturnedUnchanged) {
  // The second rename is the first phase write after the journal's own.
  faults::Arm(faults::Step::kRename, 2);
  auto record =
      readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(), ops(), plan());
  ASSERT_FALSE(record);
  // The error comes back as the file layer gave it, without a hold message, because no hold could
  // be recorded either.
  EXPECT_EQ(record.error().Message(), "rename " + plan().JournalPath + ": input/output error");
  EXPECT_EQ(phases(), std::vector<std::string>{"prepared"});
  EXPECT_EQ(channelFiles(), "---");
}

// ---- bind ------------------------------------------------------------------------------------

TEST_F(ActivationTest, BindRecordsTheRuntimesSocketOnce) {
  // Follows the real order: activation leaves the journal waiting, the runtime then makes its
  // socket, and bind takes the returned record to find the journal and match it.
  auto record = activate();
  createRuntimeSocket();
  ASSERT_EQ(outcome(readback::bindLinuxNativePolicyReadbackSocket(sys::fs::PlanDirectories(), ops(),
                                                                  record)),
            "ok");
  records::linuxPolicyActivationJournal j = journal();
  EXPECT_EQ(j.Phase, "active_readback_bound");
  EXPECT_TRUE(j.SocketAfter.Present);
  EXPECT_EQ(j.SocketAfter.FileType, "socket");
  EXPECT_EQ(j.SocketAfter.UID, runtime_uid_);
  // The stored mode of a socket includes its type bits, so S_IFSOCK is part of the expected value.
  EXPECT_EQ(j.SocketAfter.Mode, S_IFSOCK | 0600u);
  // A socket has no content to read, so the snapshot keeps the data empty.
  EXPECT_EQ(j.SocketAfter.Data, "");
  // The first bind moved the journal on to active_readback_bound, so the same record no longer
  // finds it waiting and a second bind cannot replace the recorded socket.
  EXPECT_EQ(outcome(readback::bindLinuxNativePolicyReadbackSocket(sys::fs::PlanDirectories(), ops(),
                                                                  record)),
            "activation is not awaiting binding");
}

// Refusals come from two sides: a record that does not match the journal, and an object at the
// socket path that is not the runtime's private socket. In each case the journal must stay
// waiting, so that a correct bind remains possible.
TEST_F(ActivationTest, BindRefusals) {
  // The expected text is a prefix, which lets the last row stop at the failing call without
  // spelling out the path. The rows that alter an identifier write f over its first digit, which
  // is 0 for the transaction and 1 for the lease.
  struct Row {
    std::string name;
    std::function<void(records::linuxNativePolicyReadbackActivation&)> arrange;
    std::string want;
  } rows[] = {
      {"another transaction", [](auto& r) { r.TransactionID[0] = 'f'; },
       "activation is not awaiting binding"},
      {"another lease", [](auto& r) { r.LeaseID[0] = 'f'; }, "activation is not awaiting binding"},
      {"another control digest", [](auto& r) { r.ControlSHA256 = std::string(64, '0'); },
       "activation hash binding changed"},
      {"a socket open to the group", [this](auto&) { createRuntimeSocket(0660); },
       "readback socket mode unsafe"},
      {"a socket of the owner",
       [this](auto&) {
         createRuntimeSocket();
         // When one user plays both parts, changing the owner would change nothing, so a second
         // hard link makes the socket unsafe instead. The change of owner acts on the entry itself
         // and follows no link.
         if (owner_uid_ != runtime_uid_)
           ::lchown(plan().SocketPath.c_str(), owner_uid_, 0);
         else
           ::link(plan().SocketPath.c_str(), (dir_ + "/sockets/twin").c_str());
       },
       "unsafe socket"},
      {"no socket yet", [](auto&) {}, "lstat "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    auto record = activate();
    // Rows with the word socket in their name make their own or want none; all others get a proper
    // one here, so that their refusal comes from the altered record.
    if (r.name.find("socket") == std::string::npos) createRuntimeSocket();
    // Runs after the activation and alters the caller's copy of the record, while the journal
    // keeps the true values to compare against.
    r.arrange(record);
    const std::string before = slurp(plan().JournalPath);
    auto bound =
        readback::bindLinuxNativePolicyReadbackSocket(sys::fs::PlanDirectories(), ops(), record);
    ASSERT_FALSE(bound);
    EXPECT_TRUE(bound.error().Message().starts_with(r.want)) << bound.error().Message();
    // A comparison of bytes catches even a rewrite that would parse to the same content.
    EXPECT_EQ(slurp(plan().JournalPath), before);
  }
}

}  // namespace
}  // namespace harbex::host
