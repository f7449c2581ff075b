#include "host/service/registration.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/uninstall/loader.hpp"
#include "uninstall/private_host.hpp"
#include "uninstall/uninstall_fixture.hpp"

namespace harbex::host {
namespace {

using namespace uninstall_testing;
using harbex::testing::canUsePrivateHost;
using harbex::testing::inPrivateHost;

constexpr char kRegisteredUnit[] = "/etc/systemd/system/harbex-tallix.service";
constexpr char kRelease[] = "/opt/harbex/agent/releases/reinstalled/harbex-agent";

// The reinstalled unit is registered from the receipt's record, since the uninstalled
// predecessor's unit is gone: it carries the receipt's environment in its order, and the
// registration checks the policy file by identity, not only by bytes.
TEST(UninstallRegistration, TheReinstalledUnitCarriesTheReceiptsPolicy) {
  if (!canUsePrivateHost()) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::vector<std::string> got = inPrivateHost([] {
    ::setenv("HARBEX_SYSTEMCTL", "/bin/true", 1);
    ::setenv("HARBEX_RUN_LOCK_ROOT", "/var/lib/run-lock", 1);
    StandardHost h;
    h.environment = {"HARBEX_NATIVE_CONFIG=" + h.policy_path,
                     R"(KWEN_BLOCKED_COMMANDS_JSON=["rm"])"};
    const uninstall::linuxPolicyUninstallPreservation receipt = h.receipt();
    // The registration reads the configuration the reinstall converged to.
    put("/etc/harbex/agent.json",
        R"({"device_id":"device-1","device_token":"t","install_profile":"tallix"})", 0600);
    mkdirMode("/var/lib/run-lock", 0755);
    put(kRelease, "binary", 0755);
    std::vector<std::string> out;
    auto preserved = uninstall::preservedPolicyFromReceipt(nullptr, &receipt);
    if (!preserved) return std::vector<std::string>{preserved.error().Message()};
    auto registered = service::RegisterPlatformService(kRelease, 0, &*preserved);
    out.push_back(registered ? "ok" : registered.error().Message());
    const std::string unit = slurp(kRegisteredUnit);
    const std::string carried =
        "Environment=\"KWEN_PROCESS_CWD=/\"\n"
        "Environment=\"HARBEX_NATIVE_CONFIG=/var/lib/harbex/native-policy.json\"\n"
        "Environment=\"KWEN_BLOCKED_COMMANDS_JSON=[\\\"rm\\\"]\"\n";
    out.push_back(unit.find(carried) != std::string::npos ? "carried" : unit);

    // The same bytes under a new inode after admission: the record no longer describes the
    // file, and the registration refuses before the unit is touched.
    const std::string copy = h.policy_path + ".copy";
    put(copy, h.policy, 0644);
    std::filesystem::rename(copy, h.policy_path);
    registered = service::RegisterPlatformService(kRelease, 0, &*preserved);
    out.push_back(registered ? "ok" : registered.error().Message());
    out.push_back(slurp(kRegisteredUnit) == unit ? "unit unchanged" : "unit rewritten");
    return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ok", "carried",
                     "native policy preservation CAS conflict; no stale policy will be restored",
                     "unit unchanged"}));
}

}  // namespace
}  // namespace harbex::host
