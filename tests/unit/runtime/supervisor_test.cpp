/*
 * Exercises the path by which the agent runs its child: building the child's environment, finding
 * the node binary and entry script, restarting the child when it exits, and starting and killing
 * real processes. The environment tests are pure and compare lists of "NAME=value" strings. The
 * restart loop runs against FakeWorld, whose callbacks advance a fake clock and record what the
 * loop did, so its waits cost no real time. The remaining tests start /bin/sh or /bin/sleep and
 * look at process ids, groups and exit statuses, with scratch files kept in a directory made per
 * test.
 */
#include "host/runtime/supervisor.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "host/runtime/child.hpp"
#include "host/runtime/legacy_child.hpp"
#include "sys/json.hpp"

namespace harbex::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- child environment ----

config::AgentConfig standardConfig() {
  // EnrollmentSHA256 is filled in although the profile is standard. That lets the table below show
  // that a Standard device leaves an inherited pin alone, and that changing only the profile
  // brings this value into use.
  config::AgentConfig c;
  c.DeviceID = "dev-1";
  c.DeviceToken = "tok-secret";
  c.InstallProfile = "standard";
  c.EnrollmentSHA256 = std::string(64, 'a');
  c.Path = "/etc/harbex/agent.json";
  return c;
}

// Splits each entry at its first '=', so "A=b=c" gives the name "A" and the value "b=c", and an
// entry without '=' gets an empty value. emplace keeps the first of several entries with one name,
// so duplicates do not show here; tests that care about them look at the vector itself.
std::map<std::string, std::string> asMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string> m;
  for (const auto& e : env) {
    auto eq = e.find('=');
    m.emplace(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  return m;
}

// Builds the environment with three capability lists that differ on purpose: "browser" is granted
// but not advertised, and "search" is both advertised and added by convergence. A mix-up of the
// lists would therefore change the JSON that the tests compare.
std::vector<std::string> childEnv(std::vector<std::string> inherited,
                                  const config::AgentConfig& config,
                                  const std::string& release_sequence = "",
                                  std::vector<std::string> advertised = {"files", "search"}) {
  runtime::CapabilityState caps;
  caps.PolicyGrants = {"files", "search", "browser"};
  caps.HostAdvertised = std::move(advertised);
  caps.AddedByConvergence = {"search"};
  return runtime::legacyRuntimeEnvironment(std::move(inherited), config, config.Path, "/opt/harbex",
                                           release_sequence, caps);
}

// The whole order is pinned: inherited entries keep their place at the front, and the variables
// set by the agent follow in a fixed sequence. Every optional value is supplied here (broker URL,
// device name, release sequence), except for the concurrency limit and the allowed directories,
// which have rows of their own in the table.
TEST(RuntimeEnvironment, SetsEveryVariableInStepOrderAfterTheInheritedOnes) {
  config::AgentConfig c = standardConfig();
  c.BrokerURL = "wss://broker.example/ws";
  c.DeviceName = "kitchen";
  auto env = childEnv({"HOME=/root", "PATH=/usr/bin"}, c, "7");
  std::vector<std::string> names;
  for (const auto& e : env) names.push_back(e.substr(0, e.find('=')));
  EXPECT_THAT(names,
              ElementsAre("HOME", "PATH", "HARBEX_CONFIG", "TOVREL_CONFIG", "HARBEX_INSTALL_ROOT",
                          "TOVREL_INSTALL_ROOT", "HARBEX_DATA_ROOT", "TOVREL_DATA_ROOT",
                          "HARBEX_RELEASE_SEQUENCE", "KWEN_REMOTE_CAPABILITIES_JSON",
                          "KWEN_DEVICE_ID", "KWEN_DEVICE_TOKEN", "KWEN_BROKER_WS",
                          "KWEN_DEVICE_NAME", "KWEN_CONTROL_HEARTBEAT_FILE"));
  auto m = asMap(env);
  EXPECT_EQ(m["HARBEX_CONFIG"], "/etc/harbex/agent.json");
  EXPECT_EQ(m["TOVREL_CONFIG"], "/etc/harbex/agent.json");
  EXPECT_EQ(m["HARBEX_INSTALL_ROOT"], "/opt/harbex");
  // The data root is the directory of the configuration path, so /etc/harbex/agent.json gives
  // /etc/harbex.
  EXPECT_EQ(m["HARBEX_DATA_ROOT"], "/etc/harbex");
  EXPECT_EQ(m["TOVREL_DATA_ROOT"], "/etc/harbex");
  EXPECT_EQ(m["HARBEX_RELEASE_SEQUENCE"], "7");
  // Only the advertised list reaches the child, never the grants or the added names.
  EXPECT_EQ(m["KWEN_REMOTE_CAPABILITIES_JSON"], R"(["files","search"])");
  EXPECT_EQ(m["KWEN_DEVICE_ID"], "dev-1");
  EXPECT_EQ(m["KWEN_DEVICE_TOKEN"], "tok-secret");
  EXPECT_EQ(m["KWEN_BROKER_WS"], "wss://broker.example/ws");
  EXPECT_EQ(m["KWEN_DEVICE_NAME"], "kitchen");
  EXPECT_THAT(m["KWEN_CONTROL_HEARTBEAT_FILE"],
              ::testing::EndsWith("/runtime/control-connected-standard.heartbeat"));
}

// One row: what the agent inherited, how the configuration differs from the Standard one, and
// what the child must (or must not) see.
struct EnvCase {
  // Streamed into failure messages, because the generated test names carry only an index.
  const char* name;
  std::vector<std::string> inherited;
  // May be null, which leaves the Standard configuration as it is.
  std::function<void(config::AgentConfig&)> configure;
  std::vector<std::string> present;  // exact entries that must be there
  std::vector<std::string> absent;   // entry names (or "NAME=value") that must not
};

class RuntimeEnvironmentTable : public ::testing::TestWithParam<EnvCase> {};

// Looks for exact entries in the vector and not in a map, so a stale duplicate left beside the
// right value is caught by the absent list.
TEST_P(RuntimeEnvironmentTable, Applies) {
  const EnvCase& tc = GetParam();
  config::AgentConfig c = standardConfig();
  if (tc.configure) tc.configure(c);
  auto env = childEnv(tc.inherited, c);
  for (const auto& want : tc.present) {
    EXPECT_THAT(env, ::testing::Contains(want)) << tc.name;
  }
  for (const auto& unwanted : tc.absent) {
    // An unwanted string with '=' must match a whole entry, which allows the same name with
    // another value. A bare name is matched with '=' appended and with its case kept, so
    // "KWEN_AGENT_TOKEN" does not hit "KWEN_AGENT_TOKENX=stays" or "kwen_agent_token=stays".
    bool whole = unwanted.find('=') != std::string::npos;
    for (const auto& e : env) {
      EXPECT_FALSE(whole ? e == unwanted : e.starts_with(unwanted + "=")) << tc.name << ": " << e;
    }
  }
}

// Stores the value in the raw JSON document, so the type of the argument matters: 8, 8.0 and "8"
// become an integer, a floating-point number and a string, and the rows expect the string to be
// rejected.
void setMax(config::AgentConfig& c, sys::Json v) { c.Raw["max_concurrent"] = std::move(v); }

// The rows pin two different name rules: setting a variable drops entries of that name in any
// letter case, while removing one touches only the exact spelling. For max_concurrent they accept
// whole numbers up to 2147483647 and show that 0, -4, 8.5, 2147483648 and the string "8" leave the
// variable out, even when one was inherited. The names are built from the index because gtest
// allows only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(
    Steps, RuntimeEnvironmentTable,
    ::testing::Values(
        EnvCase{"set replaces every entry of the name ignoring case",
                {"kwen_device_id=old", "Kwen_Device_Id=older", "KEEP=1"},
                nullptr,
                {"KWEN_DEVICE_ID=dev-1", "KEEP=1"},
                {"kwen_device_id", "Kwen_Device_Id"}},
        EnvCase{"removal matches the name byte for byte",
                {"KWEN_AGENT_TOKEN=leak", "kwen_agent_token=stays", "KWEN_AGENT_TOKENX=stays"},
                nullptr,
                {"kwen_agent_token=stays", "KWEN_AGENT_TOKENX=stays"},
                {"KWEN_AGENT_TOKEN"}},
        EnvCase{"values the configuration lacks are removed, not inherited",
                {"KWEN_BROKER_WS=wss://stale", "KWEN_DEVICE_NAME=stale",
                 "KWEN_AGENT_MAX_CONCURRENT=9", "kwen_broker_ws=other-case"},
                nullptr,
                {"kwen_broker_ws=other-case"},
                {"KWEN_BROKER_WS", "KWEN_DEVICE_NAME", "KWEN_AGENT_MAX_CONCURRENT"}},
        EnvCase{
            "an inherited allowed-directories entry stays, even empty",
            {"KWEN_ALLOWED_DIRECTORIES_JSON="},
            [](config::AgentConfig& c) { c.AllowedDirectories = std::vector<std::string>{"/srv"}; },
            {"KWEN_ALLOWED_DIRECTORIES_JSON="},
            {R"(KWEN_ALLOWED_DIRECTORIES_JSON=["/srv"])"}},
        EnvCase{"allowed directories are added as compact escaped JSON",
                {},
                [](config::AgentConfig& c) {
                  c.AllowedDirectories = std::vector<std::string>{"/srv/a b", "/x<y>&z"};
                },
                {R"(KWEN_ALLOWED_DIRECTORIES_JSON=["/srv/a b","/x\u003cy\u003e\u0026z"])"},
                {}},
        EnvCase{
            "a lower-case inherited name does not count as inherited",
            {"kwen_allowed_directories_json=[]"},
            [](config::AgentConfig& c) { c.AllowedDirectories = std::vector<std::string>{"/srv"}; },
            {R"(KWEN_ALLOWED_DIRECTORIES_JSON=["/srv"])"},
            {"kwen_allowed_directories_json"}},
        EnvCase{"no allowed directories adds nothing",
                {},
                [](config::AgentConfig& c) { c.AllowedDirectories = std::vector<std::string>{}; },
                {},
                {"KWEN_ALLOWED_DIRECTORIES_JSON"}},
        EnvCase{"an empty release sequence replaces an inherited one",
                {"HARBEX_RELEASE_SEQUENCE=41"},
                nullptr,
                {"HARBEX_RELEASE_SEQUENCE="},
                {"HARBEX_RELEASE_SEQUENCE=41"}},
        EnvCase{"a Standard device passes an inherited enrollment pin through",
                {"HARBEX_PRO_ENROLLMENT_SHA256=inherited"},
                nullptr,
                {"HARBEX_PRO_ENROLLMENT_SHA256=inherited"},
                {}},
        EnvCase{"a privileged device sets its own enrollment pin and heartbeat",
                {"HARBEX_PRO_ENROLLMENT_SHA256=inherited"},
                [](config::AgentConfig& c) { c.InstallProfile = "TALLIX"; },
                {"HARBEX_PRO_ENROLLMENT_SHA256=" + std::string(64, 'a')},
                {"HARBEX_PRO_ENROLLMENT_SHA256=inherited"}},
        EnvCase{"max_concurrent 8",
                {},
                [](config::AgentConfig& c) { setMax(c, 8); },
                {"KWEN_AGENT_MAX_CONCURRENT=8"},
                {}},
        EnvCase{"max_concurrent 8.0 is whole",
                {},
                [](config::AgentConfig& c) { setMax(c, 8.0); },
                {"KWEN_AGENT_MAX_CONCURRENT=8"},
                {}},
        EnvCase{"max_concurrent at the upper bound",
                {},
                [](config::AgentConfig& c) { setMax(c, 2147483647.0); },
                {"KWEN_AGENT_MAX_CONCURRENT=2147483647"},
                {}},
        EnvCase{"max_concurrent 8.5",
                {"KWEN_AGENT_MAX_CONCURRENT=3"},
                [](config::AgentConfig& c) { setMax(c, 8.5); },
                {},
                {"KWEN_AGENT_MAX_CONCURRENT"}},
        EnvCase{"max_concurrent 0",
                {},
                [](config::AgentConfig& c) { setMax(c, 0); },
                {},
                {"KWEN_AGENT_MAX_CONCURRENT"}},
        EnvCase{"max_concurrent as a string",
                {},
                [](config::AgentConfig& c) { setMax(c, "8"); },
                {},
                {"KWEN_AGENT_MAX_CONCURRENT"}},
        EnvCase{"max_concurrent past the bound",
                {},
                [](config::AgentConfig& c) { setMax(c, 2147483648.0); },
                {},
                {"KWEN_AGENT_MAX_CONCURRENT"}},
        EnvCase{"max_concurrent negative",
                {},
                [](config::AgentConfig& c) { setMax(c, -4); },
                {},
                {"KWEN_AGENT_MAX_CONCURRENT"}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// InstallProfile is still "standard" here, so the authority profile alone has to select the pro
// heartbeat file, with the blanks around it and its letter case ignored.
TEST(RuntimeEnvironment, PrivilegedHeartbeatAndEmptyCapabilities) {
  config::AgentConfig c = standardConfig();
  c.AuthorityProfile = " Linux_Root_Full_Send ";
  auto m = asMap(childEnv({}, c, "", {}));
  // An empty advertised list must still be sent as an empty JSON array; the variable is neither
  // dropped nor left blank.
  EXPECT_EQ(m["KWEN_REMOTE_CAPABILITIES_JSON"], "[]");
  EXPECT_THAT(m["KWEN_CONTROL_HEARTBEAT_FILE"],
              ::testing::EndsWith("/runtime/control-connected-pro.heartbeat"));
}

// ---- discovery ----

class ScratchDir : public ::testing::Test {
 protected:
  // The process id and the test name keep parallel test processes apart. The directory is removed
  // before it is created because a run that ended early may have left one under the same name.
  void SetUp() override {
    dir_ = std::filesystem::current_path() /
           ("runtime_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Creates missing parent directories too, so a name such as "bin/node" works. The temporary
  // stream is closed at the end of its statement, so the text is on disk before the path is
  // returned.
  std::string file(const std::string& name, const std::string& text = "") {
    auto p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

using RuntimeDiscovery = ScratchDir;

// The candidates are tried in order and the path comes back as it was given: the link wins over
// the real file after it and is not resolved to its target. A dangling link counts as missing, and
// no match at all gives an empty string.
TEST_F(RuntimeDiscovery, FirstExistingSkipsEmptyMissingAndDirectories) {
  std::string real = file("bin/node");
  std::string dir = (dir_ / "bin").string();
  std::string link = (dir_ / "link").string();
  std::string dangling = (dir_ / "dangling").string();
  std::filesystem::create_symlink(real, link);
  std::filesystem::create_symlink(dir_ / "nowhere", dangling);
  EXPECT_EQ(runtime::firstExisting({"", dir, (dir_ / "missing").string(), dangling, link, real}),
            link);
  EXPECT_EQ(runtime::firstExisting({"", dir, dangling}), "");
  EXPECT_EQ(runtime::firstExisting({}), "");
}

TEST_F(RuntimeDiscovery, OverridesComeFirstAndFallBackWhenMissing) {
  std::string node = file("node");
  ::setenv("HARBEX_LEGACY_NODE", node.c_str(), 1);
  // The entry override is trimmed before use, so these blanks and the tab must not appear in the
  // candidate.
  std::string padded = "  " + file("entry.js") + "\t";
  ::setenv("HARBEX_LEGACY_AGENT_ENTRY", padded.c_str(), 1);
  EXPECT_EQ(runtime::legacyNodeCandidates().front(), node);
  EXPECT_EQ(runtime::legacyEntryCandidates().front(), (dir_ / "entry.js").string());
  auto [found_node, found_entry] = runtime::DiscoverLegacyRuntime();
  EXPECT_EQ(found_node, node);
  EXPECT_EQ(found_entry, (dir_ / "entry.js").string());

  // A node override is used unchanged, so blanks around it make it a different, missing path.
  std::string spaced = " " + node;
  ::setenv("HARBEX_LEGACY_NODE", spaced.c_str(), 1);
  EXPECT_EQ(runtime::legacyNodeCandidates().front(), spaced);
  ::setenv("HARBEX_LEGACY_AGENT_ENTRY", (dir_ / "gone.js").c_str(), 1);
  // A missing override does not end the search; the built-in locations are still on the list.
  auto entries = runtime::legacyEntryCandidates();
  EXPECT_THAT(entries, ::testing::Contains("/opt/harbex/current/dist/src/agent-cli.js"));
  // Only what must not be found is asserted, because a machine may or may not have a runtime
  // installed at one of the built-in locations.
  EXPECT_NE(runtime::DiscoverLegacyRuntime().second, (dir_ / "gone.js").string());
  ::unsetenv("HARBEX_LEGACY_NODE");
  ::unsetenv("HARBEX_LEGACY_AGENT_ENTRY");
}

// True once `pid` has died (gone, or a zombie its new parent has not reaped yet).
bool diesSoon(pid_t pid) {
  // Polls for about three seconds, 300 times 10 ms. In /proc/<pid>/stat the state letter follows
  // the command name in parentheses, so ") Z " marks a zombie, and a file that cannot be read
  // means the process is gone.
  for (int i = 0; i < 300; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

// ---- the restart loop, on a test clock ----

struct FakeWorld {
  // Scripted inputs and recorded results for one supervised run. The clock moves only when a fake
  // run or a fake sleep adds to it, so the durations in the messages are exact. The indexes below
  // count from zero, and -1 matches no call, which switches that event off.
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::chrono::nanoseconds> run_lengths;  // how long each run lasts
  std::vector<sys::Status> run_results;               // what each run returns (cycled)
  std::vector<std::string> run_paths;                 // configuration path each run got
  std::vector<std::vector<std::string>> run_caps;
  std::vector<sys::Duration> sleeps;
  std::vector<std::string> lines;
  int reconciles = 0;
  int runs = 0;
  sys::CancelToken cancel = sys::CancelToken::Make();
  int cancel_in_run = -1;    // run index during which the token is cancelled
  int cancel_in_sleep = -1;  // sleep index during which it is cancelled
  int fail_reconcile_at = -1;
  runtime::ControlPlaneConvergence plane;

  // The callbacks hold a pointer to this object, so it has to stay in place and alive while the
  // supervisor uses them.
  runtime::SupervisorOps ops() {
    runtime::SupervisorOps o;
    o.now = [this] { return clock; };
    o.sleep = [this](sys::Duration d, const sys::CancelToken&) {
      // The index is taken before the sleep is recorded: cancel_in_sleep = 1 cancels during the
      // second sleep. Returning false tells the loop that the wait was cut short.
      bool cancel_now = static_cast<int>(sleeps.size()) == cancel_in_sleep;
      sleeps.push_back(d);
      clock += d;
      if (cancel_now) cancel.Cancel();
      return !cancel_now;
    };
    o.runOnce = [this](const sys::CancelToken&, const config::AgentConfig&, const std::string& path,
                       const runtime::CapabilityState& caps) {
      int i = runs++;
      run_paths.push_back(path);
      run_caps.push_back(caps.HostAdvertised);
      // Once the script is used up, its last length repeats; with {5 ms, 5 ms, 31 s, 5 ms} every
      // run from the fourth on lasts 5 ms. An empty script gives 350 ms each time.
      clock += run_lengths.empty() ? std::chrono::milliseconds(350)
                                   : run_lengths[std::min<size_t>(i, run_lengths.size() - 1)];
      if (i == cancel_in_run) cancel.Cancel();
      return run_results.empty() ? sys::Status(sys::Failf("exit status 1"))
                                 : run_results[i % run_results.size()];
    };
    o.reconcile = [this]() -> sys::Result<runtime::ReconcileResult> {
      // The counter is raised even when this call fails. After it, the first successful reconcile
      // sees 1, which is why its path ends in "reconciled-1.json".
      if (reconciles++ == fail_reconcile_at) return sys::Failf("load config: broken");
      runtime::ReconcileResult r;
      r.config = standardConfig();
      r.status.Paths.ConfigPath = "/etc/harbex/reconciled-" + std::to_string(reconciles) + ".json";
      r.status.Capabilities.HostAdvertised = {"files", std::to_string(reconciles)};
      return r;
    };
    o.converge = [this](const config::AgentConfig&) { return plane; };
    o.warn = [this](std::string_view line) { lines.emplace_back(line); };
    return o;
  }

  // The path and capabilities given here serve the first run only; later runs get what reconcile
  // returned. The differing values let a test tell which source a run was given.
  sys::Status supervise() {
    runtime::CapabilityState caps;
    caps.HostAdvertised = {"initial"};
    return runtime::superviseRuntime(ops(), cancel, standardConfig(), "/etc/harbex/agent.json",
                                     caps);
  }
};

// The eighth quick exit in a row ends the loop at once, so eight runs have only seven waits, seven
// messages and seven reconciles between them. The attempt number names the run about to start,
// hence i + 2 for the message at index i.
TEST(RuntimeSupervisor, EightQuickExitsEndTheRunWithTheLastError) {
  FakeWorld w;
  auto st = w.supervise();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "legacy runtime exited repeatedly before stability: last_error=exit status 1");
  EXPECT_EQ(w.runs, 8);
  using std::chrono::seconds;
  // The wait grows with the number of quick exits, from 1 s up to 15 s.
  EXPECT_THAT(w.sleeps, ElementsAre(seconds(1), seconds(2), seconds(2), seconds(5), seconds(5),
                                    seconds(15), seconds(15)));
  ASSERT_EQ(w.lines.size(), 7u);
  for (size_t i = 0; i < w.lines.size(); ++i) {
    EXPECT_EQ(w.lines[i], "Harbex child runtime exited after 350ms; restarting (attempt=" +
                              std::to_string(i + 2) + " error=exit status 1)\n");
  }
  EXPECT_EQ(w.reconciles, 7);
  // Each restart runs on what the reconcile before it reported.
  EXPECT_EQ(w.run_paths.front(), "/etc/harbex/agent.json");
  EXPECT_EQ(w.run_paths[1], "/etc/harbex/reconciled-1.json");
  EXPECT_THAT(w.run_caps[0], ElementsAre("initial"));
  EXPECT_THAT(w.run_caps[7], ElementsAre("files", "7"));
}

TEST(RuntimeSupervisor, ALongRunResetsTheCount) {
  FakeWorld w;
  using namespace std::chrono;
  // quick, quick, 31 s, then quick until the limit.
  w.run_lengths = {milliseconds(5), milliseconds(5), seconds(31), milliseconds(5)};
  w.run_results = {sys::Ok()};
  auto st = w.supervise();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "legacy runtime exited repeatedly before stability: last_error=<nil>");
  // Two quick runs and the 31 s run make three; the count then starts from zero and eight more
  // quick exits reach the limit, 3 + 8 = 11.
  EXPECT_EQ(w.runs, 11);
  ASSERT_GE(w.lines.size(), 3u);
  EXPECT_EQ(w.lines[1],
            "Harbex child runtime exited after 5ms; restarting (attempt=3 error=<nil>)\n");
  EXPECT_EQ(w.lines[2],
            "Harbex child runtime exited after 31s; restarting (attempt=1 error=<nil>)\n");
  // The wait drops back to the first step after the long run, where a third quick exit would have
  // kept it at 2 s.
  EXPECT_EQ(w.sleeps[2], seconds(1));
  // A run of exactly the window is not quick.
  FakeWorld edge;
  // The second run is cancelled, so exactly one message is left to check. Its attempt=1 shows that
  // a run of 30 s already resets the count.
  edge.run_lengths = {seconds(30), milliseconds(1)};
  edge.cancel_in_run = 1;
  ASSERT_TRUE(edge.supervise());
  EXPECT_THAT(edge.lines, ElementsAre(HasSubstr("after 30s; restarting (attempt=1 ")));
}

TEST(RuntimeSupervisor, DurationsAreRoundedToMilliseconds) {
  FakeWorld w;
  using namespace std::chrono;
  // Halves round away from zero, as the service's logs always did.
  w.run_lengths = {nanoseconds(12'345'600'000), nanoseconds(1'000'500'000),
                   seconds(65) + microseconds(400), microseconds(499)};
  // The fifth run is cancelled and prints nothing, which leaves one message for each scripted
  // length. 12345.6 ms becomes 12.346s, 1000.5 ms becomes 1.001s, 65000.4 ms becomes 1m5s and
  // 0.499 ms becomes 0s.
  w.cancel_in_run = 4;
  ASSERT_TRUE(w.supervise());
  EXPECT_THAT(w.lines, ElementsAre(HasSubstr("exited after 12.346s;"), HasSubstr("after 1.001s;"),
                                   HasSubstr("after 1m5s;"), HasSubstr("after 0s;")));
}

// A cancelled supervisor reports success, wherever the cancellation falls. In the first case the
// third run is cut short after two ordinary restarts; in the second the loop stops inside its
// second wait, having reconciled only after the first.
TEST(RuntimeSupervisor, CancellationEndsWithSuccess) {
  FakeWorld during_run;
  during_run.cancel_in_run = 2;
  EXPECT_TRUE(during_run.supervise());
  EXPECT_EQ(during_run.runs, 3);
  EXPECT_EQ(during_run.lines.size(), 2u);  // nothing printed for the cancelled run

  FakeWorld during_sleep;
  during_sleep.cancel_in_sleep = 1;
  EXPECT_TRUE(during_sleep.supervise());
  EXPECT_EQ(during_sleep.runs, 2);
  EXPECT_EQ(during_sleep.reconciles, 1);  // no reconcile after the cancelled wait
}

// The third reconcile fails, after three runs. The loop gives up with that error and does not
// start the child again on the old configuration.
TEST(RuntimeSupervisor, AFailedReconcileBetweenRunsEndsTheRun) {
  FakeWorld w;
  w.fail_reconcile_at = 2;
  auto st = w.supervise();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "reconcile before child restart: load config: broken");
  EXPECT_EQ(w.runs, 3);
}

TEST(RuntimeSupervisor, WarnsOnlyWhenAnAvailableControlPlaneDidNotConverge) {
  struct Case {
    bool attempted, available, converged;
    bool warns;
  };
  for (const Case& tc : {Case{true, true, false, true}, Case{true, false, false, false},
                         Case{false, false, false, false}, Case{true, true, true, false}}) {
    FakeWorld w;
    w.plane.Attempted = tc.attempted;
    w.plane.Available = tc.available;
    w.plane.Converged = tc.converged;
    w.plane.Error = "control-plane convergence returned HTTP 503";
    // Cancelling the second run allows exactly one restart, and so one convergence result, per
    // row. Plane.Error is set in every row, so a warning must depend on the flags and not on there
    // being an error text.
    w.cancel_in_run = 1;
    ASSERT_TRUE(w.supervise());
    // The exit message is taken from the output itself because other tests check its wording; what
    // matters here is whether a second line follows it.
    std::vector<std::string> expected = {w.lines.front()};
    if (tc.warns) {
      expected.push_back(
          "Harbex control-plane convergence warning before restart: control-plane convergence "
          "returned HTTP 503\n");
    }
    EXPECT_EQ(w.lines, expected) << tc.attempted << tc.available << tc.converged;
  }
}

// ---- one run of a real child ----

using RuntimeChild = ScratchDir;

TEST_F(RuntimeChild, ExitStatusIsTheRunsResult) {
  std::string script = file("exit3.sh", "exit 3\n");
  auto st = runtime::runDirectLegacyRuntime(sys::CancelToken::Never(), "/bin/sh", script,
                                            dir_.string(), {"PATH=/usr/bin:/bin"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 3");
  std::string ok = file("ok.sh", "exit 0\n");
  EXPECT_TRUE(runtime::runDirectLegacyRuntime(sys::CancelToken::Never(), "/bin/sh", ok,
                                              dir_.string(), {"PATH=/usr/bin:/bin"}));
  // A program that cannot be started is reported as an error too, and not as a child that ended
  // well.
  auto missing = runtime::runDirectLegacyRuntime(
      sys::CancelToken::Never(), (dir_ / "no-node").string(), ok, dir_.string(), {});
  EXPECT_FALSE(missing);
}

// The script writes its directory, process group, own pid and environment to a file, which is read
// back in the same order. A group equal to the pid means the child leads its own group, so
// signalling that group cannot reach the test process.
TEST_F(RuntimeChild, RunsInItsDirectoryAndGroupWithExactlyTheGivenEnvironment) {
  std::string out = (dir_ / "seen").string();
  std::string script = file("probe.sh",
                            "{ pwd; ps -o pgid= -p $$ | tr -d ' '; echo $$; env | sort; "
                            "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; } > '" +
                                out + "'\n");
  ASSERT_TRUE(runtime::runDirectLegacyRuntime(sys::CancelToken::Never(), "/bin/sh", script,
                                              dir_.string(), {"PATH=/usr/bin:/bin", "ONLY=this"}));
  std::ifstream in(out);
  std::string cwd, pgid, pid;
  std::getline(in, cwd);
  std::getline(in, pgid);
  std::getline(in, pid);
  EXPECT_EQ(cwd, dir_.string());
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, std::to_string(::getpgrp()));
  std::string rest((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(rest, HasSubstr("ONLY=this\n"));
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("GTEST")));
}

// A signal ignored by a shell stays ignored in the programs it starts, so the sleep helper ignores
// SIGTERM as well. Both can only be ended by a signal that cannot be ignored, sent to the whole
// group.
TEST_F(RuntimeChild, CancellationKillsTheChildAndItsWholeGroup) {
  std::string pids = (dir_ / "pids").string();
  // The child leaves a helper behind in its own group and then ignores SIGTERM.
  std::string script = file("stubborn.sh", "trap '' TERM\nsleep 300 &\necho $! > '" + pids +
                                               "'\nwhile :; do sleep 1; done\n");
  auto cancel = sys::CancelToken::Make();
  // The pid file appears only after the trap is set and the helper is running. The extra 50 ms
  // leave time for echo to write the pid into the file that the redirection has already created.
  std::thread canceller([&] {
    for (int i = 0; i < 500 && !std::filesystem::exists(pids); ++i) usleep(10000);
    usleep(50000);
    cancel.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto st = runtime::runDirectLegacyRuntime(cancel, "/bin/sh", script, dir_.string(),
                                            {"PATH=/usr/bin:/bin"});
  canceller.join();
  EXPECT_TRUE(st) << st.error().Message();
  // The limit includes the wait for the pid file and is far below the helper's 300 s, so a run
  // that merely waited for the child to finish would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  pid_t helper = 0;
  std::ifstream(pids) >> helper;
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(diesSoon(helper)) << "helper " << helper << " survived";
}

TEST_F(RuntimeChild, ARunCancelledBeforeItBeganStartsNothing) {
  std::string marker = (dir_ / "ran").string();
  std::string script = file("touch.sh", "touch '" + marker + "'\n");
  auto cancel = sys::CancelToken::Make();
  cancel.Cancel();
  EXPECT_TRUE(runtime::runDirectLegacyRuntime(cancel, "/bin/sh", script, dir_.string(), {}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// With own_group false the child stays in the test's process group, the situation Assign has to
// refuse. A failed start is recorded by EXPECT_TRUE and an empty Child is returned, so the
// caller's own checks fail next.
sys::process::Child startSleeper(bool own_group) {
  sys::process::SpawnOptions options;
  options.argv = {"/bin/sleep", "300"};
  options.new_process_group = own_group;
  auto child = sys::process::Start(options);
  EXPECT_TRUE(child.has_value()) << child.error().Message();
  return child ? std::move(*child) : sys::process::Child();
}

// An empty Child has no positive pid and is refused first. The second child is real but shares the
// test's group; killing that group on Close would take the test down with it.
TEST(ChildSupervisor, AssignRefusesWhatItCannotOwn) {
  runtime::childSupervisor s;
  EXPECT_EQ(s.Assign(sys::process::Child()).error().Message(), "child pid must be positive");
  sys::process::Child same_group = startSleeper(false);
  // The pid is noted before the move, since the Child object has been handed over by the time it
  // is needed.
  pid_t pid = same_group.Pid();
  auto st = s.Assign(std::move(same_group));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "child process is not isolated in its own process group");
  // Refused means ended: the child was killed and reaped, and the agent's own group untouched.
  EXPECT_TRUE(::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD);
  s.Close();  // nothing assigned: nothing killed
}

// The shell starts a background sleep, prints its pid and waits, so the group holds two processes.
// Checking both shows that Close signals the group and not just its leader.
TEST(ChildSupervisor, CloseKillsTheGroupOnce) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  sys::process::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; wait"};
  options.new_process_group = true;
  options.stdout_fd = ready[1];
  auto leader = sys::process::Start(options);
  ::close(ready[1]);
  ASSERT_TRUE(leader.has_value()) << leader.error().Message();
  char buffer[32] = {};
  // One read is enough and waiting for end of file would block, because the sleeping processes
  // keep the write end open. The last byte of the buffer stays zero, so atoi sees a terminated
  // string.
  ASSERT_GT(::read(ready[0], buffer, sizeof buffer - 1), 0);
  ::close(ready[0]);
  pid_t grandchild = std::atoi(buffer);
  ASSERT_GT(grandchild, 0);
  runtime::childSupervisor s;
  ASSERT_TRUE(s.Assign(std::move(*leader)));
  pid_t pid = s.child().Pid();
  s.Close();
  EXPECT_TRUE(diesSoon(pid));
  EXPECT_TRUE(diesSoon(grandchild));  // the rest of the group went with it
  EXPECT_FALSE(s.child());
  s.Close();  // a second Close does nothing
}

}  // namespace
}  // namespace harbex::host
