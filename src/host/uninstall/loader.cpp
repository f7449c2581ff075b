/*
 * Resolves the active pointer to its receipt and admits that receipt only after its identity,
 * retry history, kept content, live policy file and stored environment have all been checked. The
 * pointer is read first because each receipt in the private directory is judged against its
 * transaction ID. A single bad or foreign receipt refuses the whole load, so a caller gets a
 * proven receipt, none, or an error. The gate for the uninstalled phase wraps that loader, and the
 * rebuild of the preserved policy reads the policy file afresh instead of relying on the earlier
 * load.
 */
#include "host/uninstall/loader.hpp"

#include <memory>
#include <string>
#include <vector>

#include "host/config/capabilities.hpp"
#include "host/records/checks.hpp"
#include "host/uninstall/records.hpp"
#include "host/uninstall/retry.hpp"
#include "sys/base64.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host::uninstall {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

using Receipt = linuxPolicyUninstallPreservation;

constexpr std::string_view kReceiptBindingInvalid =
    "uninstall preservation receipt binding is invalid or consumed";

// The receipt belongs to this lifecycle, this enrollment and this profile, and names a policy
// the uninstaller left in place.
bool boundToLifecycle(const config::AgentConfig& config, const linuxPolicyUninstallActive& pointer,
                      const std::string& name, const Receipt& r) {
  const std::string_view profile = config::isPrivilegedProfile(config) ? "pro" : "standard";
  // The file name is rebuilt from the ID inside the receipt, so an intact receipt copied under
  // another name is refused. The digests, epoch and path are checked only for shape here;
  // contentUnchanged later compares the configuration and policy digests with real content.
  return r.TransactionID == pointer.TransactionID && r.DeviceID == config.DeviceID &&
         r.EnrollmentSHA256 == config.EnrollmentSHA256 && r.Profile == profile &&
         records::policyUUID(r.TransactionID) &&
         name == linuxPolicyReceiptFileName(r.TransactionID) &&
         records::policyToken(r.DeviceEpoch) && records::sha256Hex(r.PolicySHA256) &&
         records::sha256Hex(r.ConfigSHA256) && records::sha256Hex(r.ReportSHA256) &&
         records::absClean(r.PolicyPath) && !linuxPolicyInRuntimeTree(r.PolicyPath);
}

// The kept content still stands: the enrollment it was captured under, and policy bytes that
// match their digest and are a policy.
bool contentUnchanged(const config::AgentConfig& config, const Receipt& r, std::string& policy) {
  // The configuration is hashed again on each call, and a hash that cannot be taken counts as a
  // change.
  auto config_sha256 = linuxPolicyConfigSHA256(config);
  if (!config_sha256 || *config_sha256 != r.ConfigSHA256) return false;
  auto bytes = sys::Base64Decode(r.PolicyBytes);
  // The digest covers the decoded bytes, not their base64 text.
  if (!bytes || sys::SHA256Hex(*bytes) != r.PolicySHA256) return false;
  if (!policy::validateExplicitNativePolicyBytes(*bytes)) return false;
  policy = std::move(*bytes);
  return true;
}

// Every lifecycle is bound to the enrollment it was captured under.
sys::Status requireEnrollmentAnchor(const config::AgentConfig* config) {
  if (config == nullptr || !records::sha256Hex(config->EnrollmentSHA256)) {
    return sys::Failf("protected enrollment anchor is unavailable");
  }
  return sys::Ok();
}

}  // namespace

sys::Result<std::optional<Receipt>> loadLinuxNativePolicyUninstallReceipt(
    const config::AgentConfig* config, const linuxPolicyPrivateDirectory& private_dir) {
  HX_TRY(requireEnrollmentAnchor(config));
  const std::optional<linuxPolicyUninstallActive> pointer =
      HX_TRY(readLinuxPolicyUninstallActive(private_dir));
  // A missing private directory also reads as no pointer. With no pointer, the empty ID makes the
  // orphan check examine every receipt, so an unfinished one is reported rather than passed over
  // as "none".
  if (!pointer) {
    HX_TRY(rejectOrphanLinuxPolicyUninstallReceipts(private_dir, ""));
    return std::optional<Receipt>{};
  }
  if (!private_dir.Handle()) {
    if (private_dir.Handle().error().IsNotExist()) return std::optional<Receipt>{};
    return std::unexpected(private_dir.Handle().error());
  }
  const fs::RecordDirectory& dir = *private_dir.Handle();
  const std::vector<std::string> names = HX_TRY(fs::ReadDirNamesAt(dir.File()));

  std::optional<Receipt> pending;
  for (const std::string& name : names) {
    if (!linuxPolicyReceiptName(name)) continue;
    // An entry that vanished since the listing is left to the read below to refuse.
    if (auto entry = dir.Lstat(name); entry && !entry->IsRegular()) {
      return sys::Failf("uninstall preservation receipt is not a regular file");
    }
    auto read = readLinuxPolicyRecord(private_dir, name, true);
    if (!read) {
      if (read.failure->fault == linuxPolicyReadFault::kMalformed) {
        return sys::Failf("{}", kReceiptBindingInvalid);
      }
      return sys::Fail(sys::Error::WithCause("uninstall preservation receipt is not root protected",
                                             read.failure->error));
    }
    const Receipt& r = read.receipt;
    // This runs before finished receipts are skipped, so a broken retry history in an old
    // installed receipt also stops the load.
    if (!validateLinuxPolicyUninstallRollbackHistory(&r)) {
      return sys::Failf("candidate retry history is invalid");
    }
    // A finished earlier lifecycle stays, one receipt each, under its own name.
    if (r.Phase == kLinuxPolicyInstalled && r.TransactionID != pointer->TransactionID &&
        records::policyUUID(r.TransactionID) &&
        name == linuxPolicyReceiptFileName(r.TransactionID)) {
      continue;
    }
    // A receipt of another transaction that is still, say, "verified" was not skipped above and
    // fails here on its ID.
    if (!boundToLifecycle(*config, *pointer, name, r))
      return sys::Failf("{}", kReceiptBindingInvalid);
    if (pending) {
      return sys::Failf("multiple unused uninstall preservation receipts require reconciliation");
    }
    std::string policy;
    if (!contentUnchanged(*config, r, policy)) {
      return sys::Failf("uninstall preservation receipt content or retained enrollment changed");
    }
    if (!linuxPolicyUninstallPolicyFileUnchanged(r, policy)) {
      return sys::Failf("uninstall policy authority changed after capture");
    }
    // The decoded list is dropped; decoding here only makes a bad environment fail during the load
    // instead of at the rebuild.
    if (!decodeLinuxPolicyEnvironment(r.Environment)) {
      return sys::Failf("uninstall service policy environment receipt is invalid");
    }
    // Copied, because r refers to a read result that ends with this iteration.
    pending = r;
  }
  if (!pending) return sys::Failf("active uninstall policy lifecycle has no matching receipt");
  HX_TRY(validateLinuxPolicyUninstallPointerRecord(&*pointer, &*pending));
  // The phase is judged after the full validation, so even an installed lifecycle must still match
  // its policy file and enrollment before it reads as none.
  if (pending->Phase == kLinuxPolicyInstalled) return std::optional<Receipt>{};
  if (sys::OneOf(pending->Phase, kLinuxPolicyPendingPhases)) {
    return pending;
  }
  // Reached only by a phase that linuxPolicyPhaseKnown accepts but kLinuxPolicyPendingPhases
  // lacks, so a new phase has to be considered in both.
  return sys::Failf("active uninstall policy lifecycle phase is unsupported");
}

sys::Result<std::optional<Receipt>> uninstalledLinuxNativePolicyReceipt(
    const config::AgentConfig* config) {
  // Opening the directory dereferences the configuration, so this check must come first even
  // though the loader repeats it.
  HX_TRY(requireEnrollmentAnchor(config));
  std::optional<Receipt> pending = HX_TRY(
      loadLinuxNativePolicyUninstallReceipt(config, linuxPolicyPrivateDirectory::Open(*config)));
  // An absent receipt passes this gate and is returned as none; only a lifecycle in another phase
  // is an error.
  if (pending && pending->Phase != kLinuxPolicyUninstalled) {
    return sys::Failf("native policy lifecycle is not at the uninstalled preflight boundary");
  }
  return pending;
}

sys::Result<policy::linuxNativePolicyPreservation> preservedPolicyFromReceipt(
    const config::AgentConfig*, const Receipt* receipt) {
  if (receipt == nullptr) return sys::Failf("uninstall policy receipt is absent");
  auto bytes = sys::Base64Decode(receipt->PolicyBytes);
  if (!bytes || sys::SHA256Hex(*bytes) != receipt->PolicySHA256) {
    return sys::Failf("uninstall policy bytes do not match their receipt");
  }
  auto file = policy::readNativePolicySnapshot(receipt->PolicyPath);
  // Only the bytes are compared here. The metadata handed on below is that of the file as just
  // read, not the values captured in the receipt.
  if (!file || file->bytes != *bytes) {
    return sys::Failf("preserved native policy is absent or changed");
  }
  auto environment = decodeLinuxPolicyEnvironment(receipt->Environment);
  if (!environment) return sys::Failf("uninstall policy environment receipt is invalid");
  policy::linuxNativePolicyPreservation out;
  out.environment = std::move(*environment);
  out.path = receipt->PolicyPath;
  // The hash must be taken before the bytes are moved out on the next line.
  out.hash = sys::SHA256Raw(*bytes);
  out.bytes = std::move(*bytes);
  out.info = file->info;
  return out;
}

}  // namespace harbex::host::uninstall
