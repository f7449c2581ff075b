/*
 * Checks which uninstall receipt is accepted as pending, using real files with real owners and
 * modes inside a private host. A StandardHost lays down a valid enrollment, configuration and
 * policy; a test then writes the lifecycle pointer and receipts, damages one thing and calls the
 * loader. Answers leave the private host as plain strings and are compared outside it. The last
 * two tests cover the narrower gate for the uninstalled phase and the rebuilding of the preserved
 * policy from a receipt.
 */
#include "host/uninstall/loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/uninstall/records.hpp"
#include "sys/crypto.hpp"
#include "uninstall/private_host.hpp"
#include "uninstall/uninstall_fixture.hpp"

namespace harbex::host {
namespace {

using namespace uninstall_testing;
using harbex::testing::canUsePrivateHost;
using harbex::testing::inPrivateHost;

// Skips the tests when no private host can be set up, because they write to fixed system paths and
// change file owners, which must not happen on the real machine.
class UninstallLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canUsePrivateHost()) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

// What the loader answers: the pending lifecycle's id and phase, "none", or the refusal.
std::string loaded(
    const sys::Result<std::optional<uninstall::linuxPolicyUninstallPreservation>>& r) {
  // Turns the three outcomes into distinct texts: an error gives its message, success with no
  // value gives "none", and a pending receipt gives its id and phase, for instance the id followed
  // by " captured".
  if (!r) return r.error().Message();
  return *r ? (*r)->TransactionID + " " + (*r)->Phase : "none";
}

// One table for the whole decision: nothing pending, a valid pending lifecycle, or a refusal. Most
// refusals start from a host that would load, so the one change is what causes the message.
TEST_F(UninstallLoader, CraftedDirectories) {
  using Craft = std::function<void(StandardHost&)>;
  struct Case {
    std::string name;
    Craft craft;
    std::string want;
  };
  const std::string pending = std::string(kLifecycle) + " uninstalled";
  // Shared by many different defects, so a failing case is told apart by its name and not by this
  // text.
  const std::string binding = "uninstall preservation receipt binding is invalid or consumed";
  // The pointer and its receipt in `phase`.
  const auto lifecycle = [](std::string_view phase = "uninstalled") {
    // Captures by value, because the returned closure runs long after this call has ended. The
    // phase is only a view, which is fine for the string literals passed here but would dangle for
    // a temporary string.
    return [=](StandardHost& h) {
      h.point();
      h.store(h.receipt(kLifecycle, phase));
    };
  };
  // The pointer and a receipt changed by `change` before it is stored.
  const auto edited = [](std::function<void(uninstall::linuxPolicyUninstallPreservation&)> change) {
    return [=](StandardHost& h) {
      // The change is applied before the receipt is encoded and stored, so the file itself is well
      // formed and just its values are wrong.
      auto r = h.receipt();
      change(r);
      h.point();
      h.store(r);
    };
  };
  const std::vector<Case> cases = {
      // Nothing pending.
      {"no private directory",
       [](StandardHost&) {
         std::filesystem::remove_all("/var/lib/harbex-native-policy-preservation");
       },
       "none"},
      {"no pointer and an empty directory", [](StandardHost&) {}, "none"},
      {"no pointer, finished lifecycles only",
       [](StandardHost& h) { h.store(h.receipt(kEarlier, "installed")); }, "none"},
      {"the pointed lifecycle installed", lifecycle("installed"), "none"},
      // Pending lifecycles in every phase that is not terminal.
      {"uninstalled", lifecycle(), pending},
      {"captured", lifecycle("captured"), std::string(kLifecycle) + " captured"},
      {"verified", lifecycle("verified"), std::string(kLifecycle) + " verified"},
      {"releasing", lifecycle("releasing"), std::string(kLifecycle) + " releasing"},
      {"beside three finished lifecycles",
       [&](StandardHost& h) {
         // Finished receipts may pile up beside the pending one without disturbing it. A second
         // unfinished receipt is refused, as a later case shows.
         for (const char* id : {kEarlier, kOther, "22222222-3333-4444-8555-666666666666"}) {
           h.store(h.receipt(id, "installed"));
         }
         // Builds the usual crafting step and applies it to this host at once.
         lifecycle()(h);
       },
       pending},
      {"a Standard configuration handed over to its user",
       [&](StandardHost& h) {
         // Owner 65534 is accepted for the configuration, while a later case with the same bytes
         // and mode but owner 1234 is refused.
         put(h.config.Path, h.config_bytes, 0600, 65534, 65534);
         lifecycle()(h);
       },
       pending},
      // Orphans and receipts that do not belong.
      {"no pointer and a captured receipt",
       [](StandardHost& h) { h.store(h.receipt(kLifecycle, "captured")); },
       "orphaned uninstall policy receipt requires explicit recovery"},
      {"a pointer whose receipt was deleted", [](StandardHost& h) { h.point(); },
       "active uninstall policy lifecycle has no matching receipt"},
      {"a pointer naming another lifecycle than the receipt",
       [](StandardHost& h) {
         // The pointer leads to no receipt, but a pending one exists under another id. That gives
         // the binding refusal, unlike the case before it, where the directory holds no receipt at
         // all.
         h.point(kOther);
         h.store(h.receipt(kLifecycle));
       },
       binding},
      {"two pending receipts",
       [&](StandardHost& h) {
         lifecycle()(h);
         h.store(h.receipt(kOther, "uninstalled"));
       },
       binding},
      {"a pointer that is not one",
       [](StandardHost& h) {
         // Valid JSON that is no pointer. The refusal concerns the pointer, although the receipt
         // beside it is sound.
         put(uninstall::linuxPolicyUninstallActivePath(h.config), "{\"schema\":1}\n");
         h.store(h.receipt());
       },
       "protected uninstall policy lifecycle pointer is invalid"},
      {"a malformed receipt",
       [](StandardHost& h) {
         h.point();
         put(h.receiptPath(kLifecycle),
             "{\"Schema\":\"harbex.native-policy-uninstall-preservation.v1\"");
       },
       binding},
      {"a receipt with an unknown key",
       [](StandardHost& h) {
         h.point();
         std::string doc = uninstall::encodeLinuxPolicyRecord(h.receipt());
         // Put in right after the opening brace, so the document stays valid JSON and the unknown
         // key alone causes the refusal.
         doc.insert(1, "\"Extra\":true,");
         put(h.receiptPath(kLifecycle), doc);
       },
       binding},
      {"a receipt of another schema", edited([](auto& r) { r.Schema = "v2"; }), binding},
      {"a link to a valid receipt",
       [](StandardHost& h) {
         h.point();
         // The target holds a valid receipt, so it is the link that is refused and not the content
         // behind it.
         put("/var/lib/valid.json", uninstall::encodeLinuxPolicyRecord(h.receipt()));
         (void)::symlink("/var/lib/valid.json", h.receiptPath(kLifecycle).c_str());
       },
       "uninstall preservation receipt is not a regular file"},
      {"a receipt of mode 0640",
       [](StandardHost& h) {
         h.point();
         // The content is valid; read access for the group is enough for a refusal.
         h.store(h.receipt(), 0640);
       },
       "uninstall preservation receipt is not root protected"},
      {"a receipt of another owner",
       [](StandardHost& h) {
         h.point();
         put(h.receiptPath(kLifecycle), uninstall::encodeLinuxPolicyRecord(h.receipt()), 0600,
             65534, 65534);
       },
       "uninstall preservation receipt is not root protected"},
      {"a broken retry history", edited([](auto& r) {
         // A transition that names the same transaction as both the previous and the new one,
         // which cannot describe a retry.
         uninstall::linuxPolicyUninstallRollbackTransition t;
         t.PreviousTransactionID = kEarlier;
         t.TransactionID = kEarlier;
         r.RollbackTransitions = {t};
       }),
       "candidate retry history is invalid"},
      // Bindings to this enrollment, profile and policy.
      {"the privileged profile's receipt", edited([](auto& r) { r.Profile = "pro"; }), binding},
      {"another device", edited([](auto& r) { r.DeviceID = "device-2"; }), binding},
      {"another enrollment", edited([](auto& r) { r.EnrollmentSHA256 = std::string(64, 'd'); }),
       binding},
      {"a device epoch with a space", edited([](auto& r) { r.DeviceEpoch = "epoch 7"; }), binding},
      {"no report digest", edited([](auto& r) { r.ReportSHA256 = ""; }), binding},
      {"a policy in a runtime tree",
       edited([](auto& r) { r.PolicyPath = "/opt/harbex/policy.json"; }), binding},
      {"a relative policy path", edited([](auto& r) { r.PolicyPath = "policy.json"; }), binding},
      {"an installed receipt of this lifecycle under another name",
       [](StandardHost& h) {
         h.point();
         h.store(h.receipt());
         // The file is named after kOther but holds the id kLifecycle. A finished receipt is
         // normally ignored, yet this one is refused because its name and its content disagree.
         put(h.receiptPath(kOther),
             uninstall::encodeLinuxPolicyRecord(h.receipt(kLifecycle, "installed")));
       },
       binding},
      // The content still standing.
      {"the configuration changed since the capture",
       [&](StandardHost& h) {
         lifecycle()(h);
         // One added space leaves the JSON meaning the same, so the refusal shows that the
         // configuration is held to its exact bytes.
         put(h.config.Path, h.config_bytes + " ", 0600);
       },
       "uninstall preservation receipt content or retained enrollment changed"},
      {"a configuration of another user",
       [&](StandardHost& h) {
         lifecycle()(h);
         put(h.config.Path, h.config_bytes, 0600, 1234, 1234);
       },
       "uninstall preservation receipt content or retained enrollment changed"},
      {"policy bytes that are no base64", edited([](auto& r) { r.PolicyBytes = "!"; }),
       "uninstall preservation receipt content or retained enrollment changed"},
      {"policy bytes that are no policy", edited([](auto& r) {
         // The digest is made to fit the new bytes, so the refusal comes from "{}" not being an
         // acceptable policy and not from a mismatch.
         r.PolicyBytes = sys::Base64Encode("{}");
         r.PolicySHA256 = sys::SHA256Hex("{}");
       }),
       "uninstall preservation receipt content or retained enrollment changed"},
      {"the policy file replaced by an equal copy",
       [&](StandardHost& h) {
         // The copy is written next to the original and then renamed over it. Both exist at the
         // same time, so the new file is sure to have another inode. Equal bytes are not enough:
         // the loader wants the very file that was captured.
         lifecycle()(h);
         const std::string copy = h.policy_path + ".new";
         put(copy, h.policy, 0644);
         std::filesystem::rename(copy, h.policy_path);
       },
       "uninstall policy authority changed after capture"},
      {"the policy file rewritten",
       [&](StandardHost& h) {
         lifecycle()(h);
         // Here the path stays and the content changes. It gives the same refusal as a replaced or
         // a deleted file.
         put(h.policy_path, R"({"allowedDirectories":["/srv/other"]})", 0644);
       },
       "uninstall policy authority changed after capture"},
      {"the policy file gone",
       [&](StandardHost& h) {
         lifecycle()(h);
         ::unlink(h.policy_path.c_str());
       },
       "uninstall policy authority changed after capture"},
      {"an environment that is no list",
       edited([](auto& r) { r.Environment = sys::Base64Encode("{}"); }),
       "uninstall service policy environment receipt is invalid"},
      {"an environment with an empty entry",
       edited([](auto& r) { r.Environment = uninstall::encodeLinuxPolicyEnvironment({""}); }),
       "uninstall service policy environment receipt is invalid"},
      {"an unknown phase", edited([](auto& r) { r.Phase = "held"; }),
       "active lifecycle phase is not reusable"},
  };
  for (const Case& c : cases) {
    // Each case gets its own private host, so nothing a case writes can reach the next one. The
    // result is a list because that is what the callback returns, even for a single answer.
    const std::vector<std::string> got = inPrivateHost([&] {
      StandardHost host;
      c.craft(host);
      return std::vector<std::string>{
          loaded(uninstall::loadLinuxNativePolicyUninstallReceipt(&host.config, host.dir()))};
    });
    EXPECT_EQ(got, std::vector<std::string>{c.want}) << c.name;
  }
}

// Covers a missing enrollment anchor and the stricter entry point, which admits a pending
// lifecycle in the uninstalled phase and no earlier.
TEST_F(UninstallLoader, EnrollmentAnchorAndUninstalledGate) {
  const std::vector<std::string> got = inPrivateHost([] {
    StandardHost host;
    std::vector<std::string> out;
    out.push_back(loaded(uninstall::loadLinuxNativePolicyUninstallReceipt(nullptr, host.dir())));
    // A copy that lacks just the enrollment digest; it must be refused in the same way as a null
    // configuration.
    config::AgentConfig unanchored = host.config;
    unanchored.EnrollmentSHA256 = "";
    out.push_back(
        loaded(uninstall::loadLinuxNativePolicyUninstallReceipt(&unanchored, host.dir())));
    // Asked before the pointer is written, so the expected answer is "none" and not an error.
    out.push_back(loaded(uninstall::uninstalledLinuxNativePolicyReceipt(&host.config)));
    host.point();
    // The receipt keeps its id, so each round overwrites the one before. Captured and verified are
    // refused as too early, whereas installed counts as nothing pending and gives "none".
    for (std::string_view phase : {"uninstalled", "captured", "verified", "installed"}) {
      host.store(host.receipt(kLifecycle, phase));
      out.push_back(loaded(uninstall::uninstalledLinuxNativePolicyReceipt(&host.config)));
    }
    return out;
  });
  const std::string boundary =
      "native policy lifecycle is not at the uninstalled preflight boundary";
  EXPECT_EQ(got, (std::vector<std::string>{"protected enrollment anchor is unavailable",
                                           "protected enrollment anchor is unavailable", "none",
                                           std::string(kLifecycle) + " uninstalled", boundary,
                                           boundary, "none"}));
}

TEST_F(UninstallLoader, PreservedPolicyFromReceipt) {
  const std::vector<std::string> got = inPrivateHost([] {
    StandardHost host;
    std::vector<std::string> out;
    // Used straight from memory and not stored, since the function under test is handed the
    // receipt and does not depend on a pointer or a receipt file.
    const uninstall::linuxPolicyUninstallPreservation r = host.receipt();
    auto preserved = uninstall::preservedPolicyFromReceipt(&host.config, &r);
    out.push_back(outcome(preserved));
    // On failure these entries are left out, so the list comparison reports the refusal text
    // instead of the test reading an empty result.
    if (preserved) {
      out.push_back(preserved->path);
      out.push_back(preserved->environment.at(0));
      out.push_back(preserved->bytes == host.policy ? "bytes" : "other bytes");
      // The preserved digest is compared in raw form, unlike the receipt's PolicySHA256, which is
      // hex text.
      out.push_back(preserved->hash == sys::SHA256Raw(host.policy) ? "hash" : "other hash");
      out.push_back(preserved->verify() ? "verifies" : "does not verify");
    }
    // The refusal is about the receipt. The calls below also pass a null configuration and still
    // get as far as their own checks.
    out.push_back(outcome(uninstall::preservedPolicyFromReceipt(nullptr, nullptr)));
    auto bad_bytes = r;
    // The recorded digest stays the same while the bytes gain a space, so the two no longer agree.
    bad_bytes.PolicyBytes = sys::Base64Encode(host.policy + " ");
    out.push_back(outcome(uninstall::preservedPolicyFromReceipt(nullptr, &bad_bytes)));
    auto bad_env = r;
    bad_env.Environment = "!";
    out.push_back(outcome(uninstall::preservedPolicyFromReceipt(nullptr, &bad_env)));
    // A policy file cut short by one byte.
    put(host.policy_path, host.policy.substr(0, host.policy.size() - 1), 0644);
    // The receipt is intact and the file on disk is what differs. This comes last because the
    // shortened policy would spoil any later call on this host.
    out.push_back(outcome(uninstall::preservedPolicyFromReceipt(nullptr, &r)));
    return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ok", "/var/lib/harbex/native-policy.json",
                     "HARBEX_NATIVE_CONFIG=/var/lib/harbex/native-policy.json", "bytes", "hash",
                     "verifies", "uninstall policy receipt is absent",
                     "uninstall policy bytes do not match their receipt",
                     "uninstall policy environment receipt is invalid",
                     "preserved native policy is absent or changed"}));
}

}  // namespace
}  // namespace harbex::host
