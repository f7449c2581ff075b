// The predecessor service's explicit native policy: the reader of a unit's systemd Environment
// value, the screening of the unit, the policy file and its link-free bounded read, and the
// capture that carries the policy and its environment into every new main service unit and is
// re-checked around each unit change so that no stale policy is ever carried or restored.
// Everything here only reads.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/json.hpp"

namespace harbex::host::policy {

// ---- the systemd Environment value -----------------------------------------------------------

// The longest Environment property value read (128 KiB); a longer one is refused, not cut.
inline constexpr size_t kSystemdEnvironmentMaxBytes = 131072;

// Name to value, as one Environment property value assigns them; names are unique.
using SystemdEnvironment = std::map<std::string, std::string>;

// Reads the value of `systemctl show -p Environment`: blank-separated words, quoted stretches of
// either quote kind anywhere in a word, C-style escapes in and out of quotes. A name assigned
// twice is refused rather than resolved, since which one systemd applied cannot be known here.
sys::Result<SystemdEnvironment> parseSystemdEnvironment(std::string_view value);

// ---- the predecessor unit's environment ------------------------------------------------------

// The names a new unit carries over from the predecessor's Environment, in this order; the order
// is part of every later comparison.
inline constexpr std::string_view kCarriedEnvironment[] = {
    "HARBEX_NATIVE_CONFIG",
    "TOVREL_NATIVE_CONFIG",
    "KWEN_ALLOWED_DIRECTORIES_JSON",
    "KWEN_ALLOWED_FILES_JSON",
    "KWEN_BLOCKED_COMMANDS_JSON",
    "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE",
    "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET",
};

struct NativePolicyEnvironment {
  std::vector<std::string> environment;  // "NAME=value" entries, in kCarriedEnvironment order
  std::string path;                      // the explicit native policy file
};

// Screens the unit's properties (a missing one counts as empty) and takes the explicit policy
// path and the carried environment. `config` may be null (no configuration to match).
sys::Result<NativePolicyEnvironment> linuxNativePolicyEnvironment(
    const config::AgentConfig* config, const systemd::UnitProperties& props);

// ---- the explicit native policy file ---------------------------------------------------------

inline constexpr size_t kNativePolicyMaxBytes = 1048576;  // 1 MiB, for the policy and the unit file

// JSON text that is an array of strings (empty arrays and empty strings pass).
sys::Status validateNativePolicyStringArray(std::string_view json);
// One UTF-8 JSON object with "allowedDirectories" and, where present, "allowedFiles" and
// "blockedCommands", each an array of strings.
sys::Status validateExplicitNativePolicyBytes(std::string_view bytes);

// Opens an absolute, clean path read-only without following a link in any component; the last
// component non-blocking, so a FIFO there returns at once. What it opened is judged under `rule`
// (sys::fs::OpenRecord) and not read. Open errors come back as the rule words them (ENOENT
// stays visible).
sys::Result<sys::fs::TrustedFile> openNativePolicyNoLinks(const std::string& path,
                                                          const sys::fs::RecordRule& rule);

// The same single-linked file by device, inode, mode, owner and group (size and times aside).
bool sameNativePolicyFile(const sys::fs::FileInfo& a, const sys::fs::FileInfo& b);

struct NativePolicyFileSnapshot {
  std::string bytes;
  sys::fs::FileInfo info;  // the status taken after the read
};
// The policy file: regular, one link, at most 1 MiB, the same file of the same size across the
// read, and valid policy bytes. Owner and mode are not judged: the file is the operator's.
sys::Result<NativePolicyFileSnapshot> readNativePolicySnapshot(const std::string& path);
// The same read of whatever file is at `path`, its bytes not judged as a policy: for a caller
// that asks whether they are the bytes it wrote.
sys::Result<NativePolicyFileSnapshot> readNativePolicyFileAnyBytes(const std::string& path);
// The main unit file as the native-policy code reads it: regular, owned by root, one link, not
// writable by group or others, at most 1 MiB, unchanged across the read. Open errors come back
// unchanged, so that a missing unit reads as "does not exist".
sys::Result<NativePolicyFileSnapshot> readProtectedNativePolicyUnit(const std::string& path);
// The same three reads with the file's directory taken from the command's plan.
sys::Result<NativePolicyFileSnapshot> readNativePolicySnapshotIn(
    const sys::fs::PlanDirectories& places, const std::string& path);
sys::Result<NativePolicyFileSnapshot> readNativePolicyFileAnyBytesIn(
    const sys::fs::PlanDirectories& places, const std::string& path);
sys::Result<NativePolicyFileSnapshot> readProtectedNativePolicyUnitIn(
    const sys::fs::PlanDirectories& places, const std::string& path);

// ---- the capture -----------------------------------------------------------------------------

struct linuxNativePolicyPreservation {
  std::vector<std::string> environment;  // the carried policy environment, in its fixed order
  std::string path;                      // the explicit policy file; empty: no predecessor
  std::string bytes;                     // a private copy of the file as read
  std::string hash;                      // SHA-256 of bytes (32 raw bytes)
  sys::fs::FileInfo info;                // the file's status after the read

  bool Empty() const { return path.empty(); }
  // The policy file is still the captured one: same file, same bytes. Reads only; succeeds
  // for an empty record, so it may be called around every unit change.
  sys::Status verify() const;
  // The live unit still names the same file with the same carried environment, and verify().
  sys::Status verifyService(const config::AgentConfig& config) const;
  // The same two with the directories taken from the command's plan.
  sys::Status verifyIn(const sys::fs::PlanDirectories& places) const;
  sys::Status verifyServiceIn(const sys::fs::PlanDirectories& places,
                              const config::AgentConfig& config) const;
  // Refuses an empty record when a predecessor policy is required.
  sys::Status requirePredecessor(bool required) const;
};

// Takes the predecessor unit's explicit native policy: the empty record when systemd does not
// know the unit and no unit file exists. `config` may be null (Standard unit name).
sys::Result<linuxNativePolicyPreservation> captureLinuxNativePolicyPreservation(
    const config::AgentConfig* config);
sys::Result<linuxNativePolicyPreservation> captureLinuxNativePolicyPreservationIn(
    const sys::fs::PlanDirectories& places, const config::AgentConfig* config);

// ---- the preflight ---------------------------------------------------------------------------

// What the preflight reports of a pending uninstall lifecycle at its "uninstalled" boundary.
struct linuxNativePolicyPendingReceipt {
  std::string DeviceID;
  std::string PolicyPath;
  std::string PolicySHA256;
  std::string ScopeFingerprint;
  std::string DeviceEpoch;
};
// Finds the pending uninstall receipt at the "uninstalled" boundary: none, or an error that the
// preflight returns as it is.
using UninstalledReceiptLoader =
    std::function<sys::Result<std::optional<linuxNativePolicyPendingReceipt>>(
        const config::AgentConfig&)>;
// The loader of a build that keeps no uninstall receipts: never one pending.
sys::Result<std::optional<linuxNativePolicyPendingReceipt>> noPendingUninstallReceipt(
    const config::AgentConfig& config);

// `linux-native-policy-preflight`: what an upgrade would preserve, as the document to print.
// No root check: it only reads.
sys::Result<sys::Json> LinuxNativePolicyPreflight(
    bool require_predecessor,
    const UninstalledReceiptLoader& uninstalled = noPendingUninstallReceipt);
// The same as a step of another command, its files' directories taken from that command's plan.
sys::Result<sys::Json> LinuxNativePolicyPreflightIn(const sys::fs::PlanDirectories& places,
                                                    bool require_predecessor,
                                                    const UninstalledReceiptLoader& uninstalled);

}  // namespace harbex::host::policy
