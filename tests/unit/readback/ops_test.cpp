#include "host/readback/ops.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/service_fixture.hpp"

namespace harbex::host {
namespace {

using namespace std::chrono_literals;

class ServiceActionTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    useStandinSystemctl();
    writeFile("units/harbex-agent.service", "[Service]\nExecStart=/bin/true\n");
  }
  std::vector<std::string> calls() { return standinCalls(); }
};

TEST_F(ServiceActionTest, CommandsOfEachAction) {
  struct Case {
    std::string action;
    std::vector<std::string> calls;
  } cases[] = {
      {"detach", {R"(["daemon-reload"])"}},
      {"activate", {R"(["daemon-reload"])", R"(["restart", "harbex-agent.service"])"}},
      {"recover", {R"(["daemon-reload"])", R"(["restart", "harbex-agent.service"])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // The log would otherwise carry over: the activate row would find detach's reload ahead of its
    // own two calls.
    std::filesystem::remove(dir_ + "/systemctl/calls.log");
    sys::Status status = readback::linuxNativePolicyServiceAction(c.action, "harbex-agent.service");
    EXPECT_TRUE(status) << status.error().Message();
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(ServiceActionTest, UnknownActionRunsNothing) {
  // A systemctl verb is not an action, an empty name does not fall back to a default, and the
  // match is case-sensitive.
  for (std::string action : {"restart", "", "Activate"}) {
    sys::Status status = readback::linuxNativePolicyServiceAction(action, "harbex-agent.service");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "unknown activation action");
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(ServiceActionTest, FailedReloadMeansNoRestart) {
  ::setenv("HARBEX_FAKE_SYSTEMCTL_FAIL", "daemon-reload", 1);
  sys::Status status = readback::linuxNativePolicyServiceAction("activate", "harbex-agent.service");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().Message().find("daemon-reload"), std::string::npos)
      << status.error().Message();
  // The log ends at the reload, so the restart was not even attempted.
  EXPECT_EQ(calls(), std::vector<std::string>{R"(["daemon-reload"])"});
}

TEST_F(ServiceActionTest, FailedRestartFails) {
  ::setenv("HARBEX_FAKE_SYSTEMCTL_FAIL", "restart", 1);
  sys::Status status = readback::linuxNativePolicyServiceAction("recover", "harbex-agent.service");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().Message().find("restart harbex-agent.service"), std::string::npos)
      << status.error().Message();
}

TEST_F(ServiceActionTest, HangingRestartIsKilledAtTheActionsDeadline) {
  ::setenv("HARBEX_FAKE_SYSTEMCTL_HANG", "restart", 1);
  // A steady clock, because a change of the system time must not disturb the two bounds on the
  // elapsed time.
  const auto start = std::chrono::steady_clock::now();
  sys::Status status =
      readback::linuxNativePolicyServiceAction("activate", "harbex-agent.service", 8s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(sys::kDeadlineExceeded)) << status.error().Message();
  // The deadline leaves the reload (a start of the stand-in, which a loaded machine stretches
  // to seconds) time to return, so that the restart is surely reached.
  EXPECT_EQ(calls().size(), 2u);
  // The one deadline covers the reload too: the restart is given what is left of it.
  EXPECT_GE(took, 8s);
  // The 12 seconds above the deadline are slack for a loaded machine.
  EXPECT_LT(took, 20s);
}

TEST_F(ServiceActionTest, HangingReloadLeavesNoTimeForTheRestart) {
  ::setenv("HARBEX_FAKE_SYSTEMCTL_HANG", "daemon-reload", 1);
  // Long enough for the stand-in to start and record the call on a loaded machine.
  sys::Status status =
      readback::linuxNativePolicyServiceAction("activate", "harbex-agent.service", 5s);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(sys::kDeadlineExceeded)) << status.error().Message();
  // The hanging reload uses up the whole 5 seconds, so the log holds that one call.
  EXPECT_EQ(calls(), std::vector<std::string>{R"(["daemon-reload"])"});
}

TEST(ReadbackOps, DefaultsHoldFiveMembers) {
  readback::linuxNativePolicyReadbackActivationOps ops =
      readback::defaultLinuxNativePolicyReadbackActivationOps();
  EXPECT_TRUE(ops.now);
  EXPECT_TRUE(ops.serviceState);
  EXPECT_TRUE(ops.processIdentity);
  // These two are empty in the defaults; the other five checked here are set.
  EXPECT_FALSE(ops.precondition);
  EXPECT_FALSE(ops.retiredProcesses);
  EXPECT_TRUE(ops.serviceAction);
  EXPECT_TRUE(ops.random);

  const auto before = std::chrono::system_clock::now();
  EXPECT_GE(ops.now(), before);

  // Both arrays start zeroed, so a source that left its buffer untouched would give two equal
  // arrays and fail below.
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(ops.random(a));
  ASSERT_TRUE(ops.random(b));
  EXPECT_NE(a, b);

  auto self = ops.processIdentity(::getpid());
  ASSERT_TRUE(self) << self.error().Message();
  EXPECT_EQ(self->UID, ::getuid());
  EXPECT_FALSE(self->Start.empty());

  auto unknown = ops.serviceAction("restart", "harbex-agent.service");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown activation action");
}

TEST_F(ServiceActionTest, DefaultServiceStateAsksItsFiveProperties) {
  readback::linuxNativePolicyReadbackActivationOps ops =
      readback::defaultLinuxNativePolicyReadbackActivationOps();
  auto props = ops.serviceState("harbex-agent.service");
  ASSERT_TRUE(props) << props.error().Message();
  EXPECT_EQ(systemd::unitProperty(*props, "LoadState"), "loaded");
  EXPECT_EQ(systemd::unitProperty(*props, "FragmentPath"), dir_ + "/units/harbex-agent.service");
  // The properties come from a single systemctl call, not from one call each.
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_NE(calls()[0].find("LoadState"), std::string::npos) << calls()[0];
  EXPECT_NE(calls()[0].find("Environment"), std::string::npos) << calls()[0];
}

}  // namespace
}  // namespace harbex::host
