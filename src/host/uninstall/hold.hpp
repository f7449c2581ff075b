// The binding of an uninstall lifecycle to the one release that reinstalls the host (the
// candidate), and the startup hold placed on the candidate's service before it first starts: a
// control marker that tells the device runtime a policy hold is in force and a drop-in that names
// the marker and a readback socket to the service. The intent (every path, the lease and the
// exact bytes of both files) is made durable in the receipt before any file exists, so that a run
// cut short anywhere is completed by repeating it with the same bytes. The release of the hold is
// the finalize's.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/config/agent_config.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/runtime_transaction.hpp"
#include "host/uninstall/receipt.hpp"
#include "host/uninstall/records.hpp"
#include "host/uninstall/retry.hpp"
#include "sys/error.hpp"
#include "sys/fs_store.hpp"

namespace harbex::host::uninstall {

inline constexpr std::string_view kLinuxPolicyHoldMarkerName = "uninstall-hold.json";
inline constexpr std::string_view kLinuxPolicyHoldDropInName =
    "90-harbex-uninstall-policy-hold.conf";
inline constexpr std::string_view kLinuxPolicyHoldSocketName = "uninstall-readback.sock";
// The largest hold file the inspection reads back.
inline constexpr size_t kLinuxPolicyHoldFileMaxBytes = 16384;

// Where the hold of a configuration's profile lives.
struct linuxPolicyHoldPaths {
  std::string Unit;       // the main unit name
  std::string Marker;     // the preservation profile root, "uninstall-hold.json"
  std::string Socket;     // the readback socket directory, "uninstall-readback.sock"
  std::string DropInDir;  // the unit directory, the main unit name plus ".d"
  std::string DropIn;     // DropInDir, "90-harbex-uninstall-policy-hold.conf"
};
linuxPolicyHoldPaths linuxPolicyHoldPathsFor(const config::AgentConfig& config);

// Whether a hold path can stand unquoted inside an Environment= line of the drop-in.
bool linuxPolicyHoldPathSafe(std::string_view path);

// The marker: one compact JSON line, the members "schema", "leaseId", "reason" and "issuedAt" in
// this order, and a line feed.
std::string linuxPolicyHoldMarkerBytes(std::string_view lease_id, std::string_view issued_at);
// The drop-in: "[Service]" and the two Environment= lines naming the marker and the socket.
std::string linuxPolicyHoldDropInBytes(const std::string& marker_path,
                                       const std::string& socket_path);

// The binding a receipt records for the candidate `host_sha256` of bundle `bundle_sha256` and
// release `sequence`, activated by `transaction` and run from `runtime_path`.
linuxPolicyUninstallCandidateBinding linuxPolicyUninstallCandidateBindingFor(
    std::string_view host_sha256, std::string_view bundle_sha256, unsigned long long sequence,
    const release::LinuxRuntimeTransaction& transaction, std::string_view runtime_path);

// The candidate binding: a receipt without candidate fields may be bound only in phase
// "uninstalled"; a bound receipt admits exactly its own candidate. Nothing is changed here.
sys::Status validateLinuxPolicyUninstallCandidateBinding(
    const linuxPolicyUninstallPreservation* receipt, std::string_view transaction_id,
    std::string_view host_sha256, std::string_view bundle_sha256, unsigned long long sequence,
    const release::LinuxRuntimeTransaction& transaction, std::string_view runtime_path);

// The directories the uninstall steps of one reinstall act in, each opened once per installation
// and acted through for its whole run: the private directory (the receipt and the pointer), and
// the two the hold places its files in (the marker's profile root and the unit's drop-in
// directory), opened by the first hold once it made them.
struct linuxPolicyReinstallDirectories {
  linuxPolicyPrivateDirectory Private;
  std::optional<sys::fs::RecordDirectory> Marker;
  std::optional<sys::fs::RecordDirectory> DropIn;
};

// One hold file as the inspection found it.
struct linuxPolicyHoldFile {
  std::string bytes;
  bool present = false;
};

// The replaceable steps of the hold core.
struct linuxPolicyHoldOps {
  // Replaces the receipt with `receipt` while the file still holds the copy in hand.
  std::function<sys::Status(const linuxPolicyUninstallPreservation& receipt)> commit;
  // The unit's Environment as name to value.
  std::function<sys::Result<std::map<std::string, std::string>>(const std::string& unit)>
      environment;
  // The hold file `name` of the directory that holds it.
  std::function<sys::Result<linuxPolicyHoldFile>(const sys::fs::RecordDirectory& dir,
                                                 const std::string& name)>
      inspect;
  std::function<sys::Status(const sys::fs::RecordDirectory& dir, const std::string& name,
                            std::string_view bytes, mode_t mode)>
      create;
  std::function<sys::Status()> reload;
};

struct linuxPolicyHoldRequest {
  std::string TransactionID;  // the lifecycle's
  std::string HostSHA256;
  std::string BundleSHA256;
  unsigned long long Sequence = 0;
  release::LinuxRuntimeTransaction Transaction;  // the candidate's validated installer transaction
  std::string RuntimePath;
  std::string Unit;
  std::string MarkerPath;
  std::string SocketPath;
  std::string DropInPath;
  std::string LeaseID;
  bool CheckEnvironment = false;
  // The directories of the marker and of the drop-in, which the files are inspected and made in.
  std::optional<sys::fs::RecordDirectory> MarkerDirectory;
  std::optional<sys::fs::RecordDirectory> DropInDirectory;
};

// The idempotent hold core. `receipt` is the copy in hand; when it holds no intent yet, the
// intent is set on it and committed (`issued_at` then must be given). Every later run re-derives
// the same bytes from the receipt, creates what is missing, accepts what is already there and
// refuses a file whose bytes differ.
sys::Status ensureLinuxPolicyUninstallCandidateHold(linuxPolicyUninstallPreservation& receipt,
                                                    std::string_view issued_at,
                                                    const linuxPolicyHoldOps& ops,
                                                    const linuxPolicyHoldRequest& request);

// The hold as installation places it around the registration of the candidate's unit, with the
// real receipt, files and systemd, through the installation's directories (`dirs`, whose hold
// directories the first call opens). `release_sequence` is the installation's own, which must be
// the candidate record's. On success `receipt` is the receipt on disk.
sys::Status installLinuxNativePolicyUninstallCandidateHold(
    const config::AgentConfig* config, linuxPolicyReinstallDirectories& dirs,
    linuxPolicyUninstallPreservation& receipt, bool check_unit_environment,
    const linuxPolicyCandidateRequest& candidate, unsigned long long release_sequence);

}  // namespace harbex::host::uninstall
