/*
 * Checks the helpers that write and read unit text, decide which executables count as owned, and
 * run systemctl. The text and path helpers are driven by tables of input and expected result. The
 * calls that start a process run a fake program instead, chosen by fakeSystemctl or
 * HARBEX_SYSTEMCTL, and are judged by the parsed properties or the exact error text.
 */
#include "host/systemd/systemctl.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/service_fixture.hpp"

namespace harbex::host {
namespace {

using namespace std::chrono_literals;
using testing::ServiceTest;

// The assignment ends up inside one pair of double quotes, so a space does not split it. Percent
// is doubled because systemd expands specifiers: %d in P=100%d would otherwise be replaced. Valid
// UTF-8 such as c3 a9 passes unchanged, while a lone ff byte becomes the four characters \xff.
TEST(SystemdEscapedValue, QuotesOneValueAndDoublesPercent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"HOME=/srv/a b", "\"HOME=/srv/a b\""},
      {"A=x\ty\"z", "\"A=x\\ty\\\"z\""},
      {"P=100%d", "\"P=100%%d\""},
      {"N=line\nbreak\r", "\"N=line\\nbreak\\r\""},
      {"C=\x1b\x7f", "\"C=\\x1b\\x7f\""},
      {"B=back\\slash", "\"B=back\\\\slash\""},
      {"U=caf\xc3\xa9", "\"U=caf\xc3\xa9\""},
      {"I=\xff", "\"I=\\xff\""},
      {"Z=\u2028", "\"Z=\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(systemd::systemdEscapedValue(c.in), c.out) << c.in;
}

// Prefix characters and quotes are stripped and the path is normalised, so releases/a/../b becomes
// releases/b. Sections are ignored and the key is case-sensitive. A quoted empty string is still a
// token and fails as not absolute; blanks or bare prefixes fail as empty.
TEST(ParseExecStart, TakesTheFirstExecStartExecutable) {
  struct Case {
    std::string text;
    std::string result;  // "error: ..." for a failure
  } cases[] = {
      {"[Service]\nExecStart=-/opt/harbex/agent/releases/a/../b/harbex-agent run\n",
       "/opt/harbex/agent/releases/b/harbex-agent"},
      {"ExecStart=@'/opt/tovrel/bin/x' arg\n", "/opt/tovrel/bin/x"},
      {"  ExecStartPre=/bin/a\n\tExecStart= +!\"/usr/bin/b\" \nExecStart=/c\n", "/usr/bin/b"},
      {"[Install]\nExecStart=/in/any/section\n", "/in/any/section"},
      {"ExecStart=bin/x run\n", "error: systemd ExecStart executable is not absolute"},
      {"ExecStart=''\n", "error: systemd ExecStart executable is not absolute"},
      {"ExecStart=  \n", "error: systemd ExecStart is empty"},
      {"ExecStart=-@\n", "error: systemd ExecStart is empty"},
      {"ExecStartPre=/bin/x\nexecstart=/bin/y\n", "error: systemd unit has no ExecStart"},
  };
  for (const auto& c : cases) {
    auto got = systemd::parseSystemdExecStartExecutable(c.text);
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.result) << c.text;
  }
}

// Roots are not inside themselves: /opt/harbex/agent is a service path, being below /opt/harbex,
// but not a host path. Whole components are compared, so /opt/harbexx does not match.
TEST_F(ServiceTest, LifecycleOwnership) {
  struct Case {
    std::string path;
    bool host, service;
  } cases[] = {
      {"/opt/harbex", false, false},
      {"/opt/harbex/x", false, true},
      {"/opt/tovrel/bin/x", false, true},
      {"/opt/harbexx/x", false, false},
      {"/opt/harbex/agent", false, true},
      {"/opt/harbex/agent/releases/x", true, true},
      {"/opt/harbex/../harbex/agent/x", true, true},
      {"/usr/bin/harbex-agent", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemd::ownedLinuxHostExecutable(c.path), c.host) << c.path;
    EXPECT_EQ(systemd::ownedLinuxServiceExecutable(c.path), c.service) << c.path;
  }
  ::setenv("HARBEX_HOST_INSTALL_ROOT", " /srv/h/ ", 1);
  // The override is trimmed to /srv/h and replaces the default host root, which is why the
  // /opt/harbex/agent path below is no longer owned.
  EXPECT_TRUE(systemd::ownedLinuxHostExecutable("/srv/h/releases/x"));
  EXPECT_TRUE(systemd::ownedLinuxServiceExecutable("/srv/h/releases/x"));
  EXPECT_FALSE(systemd::ownedLinuxHostExecutable("/srv/h"));
  EXPECT_FALSE(systemd::ownedLinuxHostExecutable("/opt/harbex/agent/releases/x"));
}

TEST_F(ServiceTest, PropertiesComeInSystemdsOrderAndKeepEverythingAfterTheFirstEquals) {
  // Lines are split at the first equals sign and trimmed, and the line without one is dropped.
  fakeSystemctl("MainPID=1234\nEnvironment=\"A=b=c\" D=e\nnot a property\n LoadState = loaded \n",
                0);
  auto props = systemd::systemctlProperties("u.service", {"LoadState", "Environment", "MainPID"});
  ASSERT_TRUE(props) << props.error().Message();
  EXPECT_EQ(*props,
            (systemd::UnitProperties{
                {"MainPID", "1234"}, {"Environment", "\"A=b=c\" D=e"}, {"LoadState", "loaded"}}));
  std::ifstream args(dir_ + "/args.txt");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(
      line,
      "show u.service --no-pager --property=LoadState --property=Environment --property=MainPID");
}

TEST_F(ServiceTest, ShowFailures) {
  // This answer becomes a LoadState value instead of an error, so a missing unit can be handled as
  // a state.
  fakeSystemctl("Unit u.service could NOT be found.", 4);
  EXPECT_EQ(systemd::systemctlProperties("u.service", {"LoadState"}).value(),
            (systemd::UnitProperties{{"LoadState", "not-found"}}));
  fakeSystemctl("Failed to connect to bus", 1);
  auto failed = systemd::systemctlProperties("u.service", {"LoadState", "MainPID"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().Message(),
      "systemctl show u.service --no-pager --property=LoadState --property=MainPID: exit status 1: "
      "Failed to connect to bus");
  fakeSystemctl("", 3);
  EXPECT_EQ(systemd::systemctlOutput({"stop", "u.service"}).error().Message(),
            "systemctl stop u.service: exit status 3");
  ::setenv("HARBEX_SYSTEMCTL", (dir_ + "/missing").c_str(), 1);
  // The program cannot be started here, so only the command prefix of the message is compared.
  EXPECT_TRUE(systemd::systemctlOutput({"daemon-reload"})
                  .error()
                  .Message()
                  .starts_with("systemctl daemon-reload: "));
}

TEST_F(ServiceTest, ADeadlineKillsSystemctlAndSaysSo) {
  // With exec the sleep takes over the shell's process, so the kill reaches the sleeper itself and
  // no child is left behind.
  std::string script = writeFile("systemctl", "#!/bin/sh\nexec sleep 30\n", 0755);
  ::setenv("HARBEX_SYSTEMCTL", script.c_str(), 1);
  auto started = std::chrono::steady_clock::now();
  auto r = systemd::systemctlOutputContext(sys::CancelToken::Never(), {"stop", "u.service"}, 100ms);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(r.error().Message(), "systemctl stop u.service: signal: killed");
  // The text names the signal; the error kind is what tells a deadline from another kill.
  EXPECT_TRUE(r.error().Is(sys::kDeadlineExceeded));
}

}  // namespace
}  // namespace harbex::host
