// The records of the readback channel that every native policy command keeps or reads on disk:
// file and directory snapshots, the runtime identity, the activation plan and record, the
// hold control document and the activation journal. Their key order, number forms and byte
// encodings are the on-disk format: every reader of a journal written by an earlier run
// depends on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"

namespace harbex::host::records {

// How a decoder meets keys it does not know: ignored (lenient) or refused (strict).
enum class RecordDecoding { kLenient, kStrict };

// ---- snapshots -------------------------------------------------------------------------------

// A regular file or a Unix socket at one moment, or the record that a path was absent (only
// Path set).
struct linuxPolicyActivationFile {
  std::string Path;
  bool Present = false;
  std::string Data;    // the file's bytes (base64 in the document); empty for a socket or absence
  std::string SHA256;  // of Data, lower-case hexadecimal; empty for a socket or absence
  uint32_t Mode = 0;   // linuxPolicyActivationFileMode / the raw mode of a socket
  uint32_t UID = 0;
  uint32_t GID = 0;
  unsigned long long Device = 0;
  unsigned long long Inode = 0;
  unsigned long long Links = 0;
  std::string FileType;  // "regular", "socket", or empty for an absent path
  bool operator==(const linuxPolicyActivationFile&) const = default;

  static constexpr auto Fields() {
    using R = linuxPolicyActivationFile;
    return sys::Record<R>("linuxPolicyActivationFile", "host.linuxPolicyActivationFile",
                          sys::Field("Path", &R::Path), sys::Field("Present", &R::Present),
                          sys::Field("Data", &R::Data).Base64(), sys::Field("SHA256", &R::SHA256),
                          sys::Field("Mode", &R::Mode), sys::Field("UID", &R::UID),
                          sys::Field("GID", &R::GID), sys::Field("Device", &R::Device),
                          sys::Field("Inode", &R::Inode), sys::Field("Links", &R::Links),
                          sys::Field("FileType", &R::FileType));
  }
};

struct linuxPolicyActivationDirectory {
  std::string Path;
  bool Present = false;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t Mode = 0;  // linuxPolicyActivationDirectoryMode
  unsigned long long Device = 0;
  unsigned long long Inode = 0;
  bool operator==(const linuxPolicyActivationDirectory&) const = default;

  static constexpr auto Fields() {
    using R = linuxPolicyActivationDirectory;
    return sys::Record<R>("linuxPolicyActivationDirectory", "host.linuxPolicyActivationDirectory",
                          sys::Field("Path", &R::Path), sys::Field("Present", &R::Present),
                          sys::Field("UID", &R::UID), sys::Field("GID", &R::GID),
                          sys::Field("Mode", &R::Mode), sys::Field("Device", &R::Device),
                          sys::Field("Inode", &R::Inode));
  }
};

// The stored mode forms: the permission bits with set-user-ID as 1<<23, set-group-ID as 1<<22
// and sticky as 1<<20; a directory adds 1<<31.
uint32_t linuxPolicyActivationFileMode(mode_t st_mode);
uint32_t linuxPolicyActivationDirectoryMode(mode_t st_mode);

sys::Json ToJson(const linuxPolicyActivationFile& file);
sys::Json ToJson(const linuxPolicyActivationDirectory& dir);

// ---- the runtime identity --------------------------------------------------------------------

// The two processes of a running service as every proof names them: the native host (the unit's
// main process) and its one runtime child, each by pid and start time (a pid alone can be
// reused), and the host's cgroup. A snapshot, an observation and a receipt carry it as one part,
// copied and compared whole, so that no proof can check one process and forget the other.
struct linuxPolicyRuntimeIdentity {
  long long HostPID = 0;
  long long NodePID = 0;
  std::string HostStart;
  std::string NodeStart;
  std::string Cgroup;
  bool operator==(const linuxPolicyRuntimeIdentity&) const = default;

  // Both processes are named: a pid above 1 (never the init process) with its start time.
  bool ProcessesNamed() const {
    return HostPID > 1 && NodePID > 1 && !HostStart.empty() && !NodeStart.empty();
  }

  // The part of a record that embeds it, to copy or compare whole.
  const linuxPolicyRuntimeIdentity& RuntimeIdentity() const { return *this; }
  linuxPolicyRuntimeIdentity& RuntimeIdentity() { return *this; }

  static constexpr auto Fields() {
    using R = linuxPolicyRuntimeIdentity;
    return sys::Record<R>("linuxPolicyRuntimeIdentity", "host.linuxPolicyRuntimeIdentity",
                          sys::Field("HostPID", &R::HostPID), sys::Field("NodePID", &R::NodePID),
                          sys::Field("HostStart", &R::HostStart),
                          sys::Field("NodeStart", &R::NodeStart), sys::Field("Cgroup", &R::Cgroup));
  }
};

// ---- the activation plan and record ----------------------------------------------------------

struct linuxNativePolicyReadbackActivationPlan {
  std::string Service;
  std::string UnitPath;
  std::string UnitSHA256;
  std::string DropInPath;
  std::string ControlDir;
  std::string ControlPath;
  std::string SocketDir;
  std::string SocketPath;
  std::string JournalPath;
  long long MainPID = 0;
  long long RuntimeUID = 0;
  long long RuntimeGID = 0;
  long long OwnerUID = 0;
  long long OwnerGID = 0;
  std::string MainStart;
  bool operator==(const linuxNativePolicyReadbackActivationPlan&) const = default;

  static constexpr auto Fields() {
    using R = linuxNativePolicyReadbackActivationPlan;
    return sys::Record<R>(
        "linuxNativePolicyReadbackActivationPlan", "host.linuxNativePolicyReadbackActivationPlan",
        sys::Field("Service", &R::Service), sys::Field("UnitPath", &R::UnitPath),
        sys::Field("UnitSHA256", &R::UnitSHA256), sys::Field("DropInPath", &R::DropInPath),
        sys::Field("ControlDir", &R::ControlDir), sys::Field("ControlPath", &R::ControlPath),
        sys::Field("SocketDir", &R::SocketDir), sys::Field("SocketPath", &R::SocketPath),
        sys::Field("JournalPath", &R::JournalPath), sys::Field("MainPID", &R::MainPID).Int64(),
        sys::Field("RuntimeUID", &R::RuntimeUID).Int64(),
        sys::Field("RuntimeGID", &R::RuntimeGID).Int64(),
        sys::Field("OwnerUID", &R::OwnerUID).Int64(), sys::Field("OwnerGID", &R::OwnerGID).Int64(),
        sys::Field("MainStart", &R::MainStart));
  }
};

// The channel an activation put in place, as far as a readback is bound to it: the service and
// the unit its drop-in extends, the drop-in and the control file as created (by digest) and the
// socket the runtime answers on. The activation record carries it as one part, and a readback
// binding takes it over whole.
struct linuxPolicyReadbackChannelFiles {
  std::string Service;
  std::string UnitPath;
  std::string UnitSHA256;
  std::string DropInPath;
  std::string DropInSHA256;
  std::string ControlPath;
  std::string ControlSHA256;
  std::string SocketPath;
  bool operator==(const linuxPolicyReadbackChannelFiles&) const = default;

  // The part of a record that embeds it, to copy or compare whole.
  const linuxPolicyReadbackChannelFiles& ChannelFiles() const { return *this; }
  linuxPolicyReadbackChannelFiles& ChannelFiles() { return *this; }

  static constexpr auto Fields() {
    using R = linuxPolicyReadbackChannelFiles;
    return sys::Record<R>(
        "linuxPolicyReadbackChannelFiles", "host.linuxPolicyReadbackChannelFiles",
        sys::Field("Service", &R::Service), sys::Field("UnitPath", &R::UnitPath),
        sys::Field("UnitSHA256", &R::UnitSHA256), sys::Field("DropInPath", &R::DropInPath),
        sys::Field("DropInSHA256", &R::DropInSHA256), sys::Field("ControlPath", &R::ControlPath),
        sys::Field("ControlSHA256", &R::ControlSHA256), sys::Field("SocketPath", &R::SocketPath));
  }
};

struct linuxNativePolicyReadbackActivation : linuxPolicyReadbackChannelFiles {
  std::string TransactionID;
  std::string LeaseID;
  std::string Reason;
  std::string JournalPath;
  long long MainPID = 0;
  long long RuntimeUID = 0;
  long long RuntimeGID = 0;
  std::string MainStart;
  std::string Phase;
  bool operator==(const linuxNativePolicyReadbackActivation&) const = default;

  static constexpr auto Fields() {
    using R = linuxNativePolicyReadbackActivation;
    return sys::Record<R>(
        "linuxNativePolicyReadbackActivation", "host.linuxNativePolicyReadbackActivation",
        sys::Field("TransactionID", &R::TransactionID), sys::Field("LeaseID", &R::LeaseID),
        sys::Field("Reason", &R::Reason), sys::EmbedBase<linuxPolicyReadbackChannelFiles>(),
        sys::Field("JournalPath", &R::JournalPath), sys::Field("MainPID", &R::MainPID).Int64(),
        sys::Field("RuntimeUID", &R::RuntimeUID).Int64(),
        sys::Field("RuntimeGID", &R::RuntimeGID).Int64(), sys::Field("MainStart", &R::MainStart),
        sys::Field("Phase", &R::Phase));
  }
};

sys::Json ToJson(const linuxNativePolicyReadbackActivationPlan& plan);
sys::Json ToJson(const linuxNativePolicyReadbackActivation& activation);

// ---- the activation journal ------------------------------------------------------------------

// The hold control document that the readback channel writes and the collector reads back: a
// readback activation writes it with its members sorted, the candidate hold's marker in table
// order and with a line feed; each is judged by its digest, so neither form may change.
inline constexpr std::string_view kLinuxNativePolicyControlSchema =
    "harbex.native-file-policy-control.v1";
inline constexpr size_t kLinuxNativePolicyControlMaxBytes = 1024;

struct linuxNativePolicyControl {
  std::string Schema;
  std::string LeaseID;
  std::string Reason;
  std::string IssuedAt;  // UTC, exactly three fractional digits, "Z"
  bool operator==(const linuxNativePolicyControl&) const = default;

  static constexpr auto Fields() {
    using R = linuxNativePolicyControl;
    return sys::Record<R>("linuxNativePolicyControl", "host.linuxNativePolicyControl",
                          sys::Field("schema", &R::Schema), sys::Field("leaseId", &R::LeaseID),
                          sys::Field("reason", &R::Reason), sys::Field("issuedAt", &R::IssuedAt));
  }
};

enum class ControlMemberOrder { kTable, kSorted };
// Compact, no line feed, the four members in table order or sorted.
std::string EncodeLinuxNativePolicyControl(const linuxNativePolicyControl& control,
                                           ControlMemberOrder order);
// The exact reading: at most kLinuxNativePolicyControlMaxBytes of one object with nothing but
// white space after it, exactly its four keys, none twice, in any order, each a string. Fails
// with "control JSON invalid" (not such an object, a key twice, not four members) or "control
// fields invalid" (a key missing or a value not a string).
sys::Result<linuxNativePolicyControl> ParseLinuxNativePolicyControl(std::string_view bytes);
// Only the one rendering of the issue time is accepted, so that a reader never has to compare
// two spellings of one instant.
bool linuxNativePolicyControlTimeExact(const linuxNativePolicyControl& control);
// A parsed control document as issued for `lease_id` and `reason`: this channel's schema, that
// lease and that reason ("control binding invalid"), then the one rendering of the issue time
// ("control time invalid"). Every reader of a control document or hold marker checks it so.
sys::Status checkLinuxNativePolicyControl(const linuxNativePolicyControl& control,
                                          std::string_view lease_id, std::string_view reason);

inline constexpr std::string_view kLinuxPolicyActivationJournalSchema =
    "harbex.native-file-policy-activation.v1";

// One entry of a journal's history: a phase written, or what root did to what a runtime user
// left: the removal of a stale object at the readback socket path (its path and what it was), a
// removal that failed (and why), the socket directory's mode put back (its path and the mode it
// had), a policy file found at the path a publication was to create (its path and what it is).
// A phase's event carries none of the other keys, so its bytes are those every earlier run wrote.
struct linuxPolicyActivationEvent {
  std::string At;
  std::string Phase;
  // Defaulted, so that a phase's event is still built as {at, phase}.
  std::string Removed = {};   // the path of what was removed
  std::string FileType = {};  // "socket", "regular", "fifo", "directory", "symlink", "char", ...
  std::string Path = {};      // the path of what was looked at or changed, when nothing was removed
  std::string Mode = {};      // the permission bits found, four octal digits ("0770")
  std::string Failure = {};   // why the act failed
  bool operator==(const linuxPolicyActivationEvent&) const = default;

  static constexpr auto Fields() {
    using R = linuxPolicyActivationEvent;
    return sys::Record<R>(
        "linuxPolicyActivationEvent", "host.linuxPolicyActivationEvent", sys::Field("At", &R::At),
        sys::Field("Phase", &R::Phase), sys::Field("Removed", &R::Removed).OmitEmpty(),
        sys::Field("FileType", &R::FileType).OmitEmpty(), sys::Field("Path", &R::Path).OmitEmpty(),
        sys::Field("Mode", &R::Mode).OmitEmpty(), sys::Field("Failure", &R::Failure).OmitEmpty());
  }
};

// The Phases of the events that record what root did at the readback socket path: a stale
// object removed, its removal failed, the socket directory's mode put back.
inline constexpr std::string_view kLinuxPolicyStaleSocketRemovedEvent = "stale_socket_removed";
inline constexpr std::string_view kLinuxPolicyStaleSocketRemoveFailedEvent =
    "stale_socket_remove_failed";
inline constexpr std::string_view kLinuxPolicySocketDirectoryModeRestoredEvent =
    "socket_directory_mode_restored";
// The Phase of the event that records a file found at the path where a publication was to create
// the policy file: not this attempt's, left exactly as it is.
inline constexpr std::string_view kLinuxPolicyDestinationOccupiedEvent =
    "policy_destination_occupied";

// The phases an activation journal records, each written before (an "_intent") or after the step
// it names, or as the hold ("hold_") that a failed step leaves; and the phases from which each
// command takes a journal on. A phase no command lists is refused by all of them.
struct linuxPolicyActivationPhase {
  // The activation, in the order a run writes them.
  static constexpr std::string_view kPrepared = "prepared";
  static constexpr std::string_view kDropInCreateIntent = "dropin_create_intent";
  static constexpr std::string_view kHoldDropInCreateAmbiguous = "hold_dropin_create_ambiguous";
  static constexpr std::string_view kHoldDropInVerify = "hold_dropin_verify";
  static constexpr std::string_view kDropInCreated = "dropin_created";
  static constexpr std::string_view kHoldParentChanged = "hold_parent_changed";
  static constexpr std::string_view kControlCreateIntent = "control_create_intent";
  static constexpr std::string_view kHoldControlCreateAmbiguous = "hold_control_create_ambiguous";
  static constexpr std::string_view kHoldControlVerify = "hold_control_verify";
  static constexpr std::string_view kControlCreated = "control_created";
  static constexpr std::string_view kHoldPreRestartFilesChanged = "hold_pre_restart_files_changed";
  static constexpr std::string_view kHoldPreRestartIdentityChanged =
      "hold_pre_restart_identity_changed";
  static constexpr std::string_view kHoldPreRestartServiceChanged =
      "hold_pre_restart_service_changed";
  static constexpr std::string_view kActivateRestartIntent = "activate_restart_intent";
  static constexpr std::string_view kHoldActivateRestartFailed = "hold_activate_restart_failed";
  static constexpr std::string_view kActivateRestartReturned = "activate_restart_returned";
  static constexpr std::string_view kHoldPostRestartServiceUnverified =
      "hold_post_restart_service_unverified";
  static constexpr std::string_view kHoldPostRestartEnvironmentUnverified =
      "hold_post_restart_environment_unverified";
  static constexpr std::string_view kHoldPostRestartPIDUnverified =
      "hold_post_restart_pid_unverified";
  static constexpr std::string_view kHoldPostRestartProcessUnverified =
      "hold_post_restart_process_unverified";
  static constexpr std::string_view kActiveWaitingForReadbackBinding =
      "active_waiting_for_readback_binding";
  static constexpr std::string_view kActiveReadbackBound = "active_readback_bound";
  // Detach: the drop-in goes, the service keeps running held.
  static constexpr std::string_view kDetachDropInRemoveIntent = "detach_dropin_remove_intent";
  static constexpr std::string_view kHoldDetachDropInRemove = "hold_detach_dropin_remove";
  static constexpr std::string_view kDetachReloadIntent = "detach_reload_intent";
  static constexpr std::string_view kHoldDetachReloadFailed = "hold_detach_reload_failed";
  static constexpr std::string_view kDetachedHoldActive = "detached_hold_active";
  // Finalize: the control file and the socket go.
  static constexpr std::string_view kFinalizeRemoveIntent = "finalize_remove_intent";
  static constexpr std::string_view kHoldFinalizeControl = "hold_finalize_control";
  static constexpr std::string_view kFinalizeControlRemoved = "finalize_control_removed";
  static constexpr std::string_view kFinalizeSocketRemoveIntent = "finalize_socket_remove_intent";
  static constexpr std::string_view kHoldFinalizeSocket = "hold_finalize_socket";
  static constexpr std::string_view kFinalized = "finalized";
  // Recover: the drop-in goes, the service restarts without it, then the control file and the
  // socket go.
  static constexpr std::string_view kRecoveryDropInRemoveIntent = "recovery_dropin_remove_intent";
  static constexpr std::string_view kHoldRecoveryDropInRemove = "hold_recovery_dropin_remove";
  static constexpr std::string_view kRecoveryRestartIntent = "recovery_restart_intent";
  static constexpr std::string_view kRecoveryRestartCallIntent = "recovery_restart_call_intent";
  static constexpr std::string_view kHoldRecoveryRestartFailed = "hold_recovery_restart_failed";
  static constexpr std::string_view kRecoveryServiceRestored = "recovery_service_restored";
  static constexpr std::string_view kRecoveryControlRemoveIntent = "recovery_control_remove_intent";
  static constexpr std::string_view kHoldRecoveryControlRemove = "hold_recovery_control_remove";
  static constexpr std::string_view kRecoveryControlRemoved = "recovery_control_removed";
  static constexpr std::string_view kRecoverySocketRemoveIntent = "recovery_socket_remove_intent";
  static constexpr std::string_view kHoldRecoverySocketRemove = "hold_recovery_socket_remove";
  static constexpr std::string_view kRecovered = "recovered";

  // An activation that stopped before its restart: nothing has touched the service yet.
  static constexpr std::string_view kPreRestart[] = {kPrepared,
                                                     kDropInCreateIntent,
                                                     kHoldDropInCreateAmbiguous,
                                                     kHoldDropInVerify,
                                                     kDropInCreated,
                                                     kHoldParentChanged,
                                                     kControlCreateIntent,
                                                     kHoldControlCreateAmbiguous,
                                                     kHoldControlVerify,
                                                     kControlCreated,
                                                     kHoldPreRestartFilesChanged,
                                                     kHoldPreRestartIdentityChanged,
                                                     kHoldPreRestartServiceChanged};
  // Recover, by the step it is in.
  static constexpr std::string_view kRecoverDropIn[] = {kRecoveryDropInRemoveIntent,
                                                        kHoldRecoveryDropInRemove};
  static constexpr std::string_view kRecoverRestart[] = {
      kRecoveryRestartIntent, kRecoveryRestartCallIntent, kHoldRecoveryRestartFailed};
  static constexpr std::string_view kRecoverControl[] = {kRecoveryControlRemoveIntent,
                                                         kHoldRecoveryControlRemove};
  static constexpr std::string_view kRecoverSocket[] = {
      kRecoveryControlRemoved, kRecoverySocketRemoveIntent, kHoldRecoverySocketRemove};
  // Where detach and finalize take a journal on (recover: every set above, the two active phases,
  // "recovery_service_restored" and "recovered").
  static constexpr std::string_view kDetachResumes[] = {
      kActiveReadbackBound, kDetachDropInRemoveIntent, kHoldDetachDropInRemove,
      kDetachReloadIntent,  kHoldDetachReloadFailed,   kDetachedHoldActive};
  static constexpr std::string_view kFinalizeResumes[] = {kDetachedHoldActive,
                                                          kFinalizeRemoveIntent,
                                                          kHoldFinalizeControl,
                                                          kFinalizeControlRemoved,
                                                          kFinalizeSocketRemoveIntent,
                                                          kHoldFinalizeSocket,
                                                          kFinalized};
};

struct linuxPolicyActivationJournal {
  std::string Schema;
  std::string Transaction;
  std::string Phase;
  std::string CreatedAt;  // three fractional digits
  std::string UpdatedAt;  // up to nine, trailing zeros dropped
  std::vector<linuxPolicyActivationEvent> Events;
  linuxNativePolicyReadbackActivationPlan Plan;
  std::string LeaseID;
  std::string Reason;
  std::string ControlData;  // bytes (base64 in the document)
  std::string DropInData;   // bytes (base64 in the document)
  linuxPolicyActivationFile UnitBefore;
  linuxPolicyActivationFile DropInBefore;
  linuxPolicyActivationFile ControlBefore;
  linuxPolicyActivationFile SocketBefore;
  linuxPolicyActivationFile DropInAfter;
  linuxPolicyActivationFile ControlAfter;
  linuxPolicyActivationFile SocketAfter;
  linuxPolicyActivationDirectory UnitParent;
  linuxPolicyActivationDirectory DropInParent;
  linuxPolicyActivationDirectory ControlParent;
  linuxPolicyActivationDirectory SocketParent;
  linuxPolicyActivationDirectory JournalParent;
  std::string RestartError;
  bool RecoveryAttempted = false;
  long long RecoveryPID = 0;
  std::string RecoveryStart;
  long long ActivatedPID = 0;
  std::string ActivatedStart;
  bool operator==(const linuxPolicyActivationJournal&) const = default;

  static constexpr auto Fields() {
    using R = linuxPolicyActivationJournal;
    return sys::Record<R>(
        "linuxPolicyActivationJournal", "host.linuxPolicyActivationJournal",
        sys::Field("Schema", &R::Schema), sys::Field("Transaction", &R::Transaction),
        sys::Field("Phase", &R::Phase), sys::Field("CreatedAt", &R::CreatedAt),
        sys::Field("UpdatedAt", &R::UpdatedAt), sys::Field("Events", &R::Events).NullWhenEmpty(),
        sys::Field("Plan", &R::Plan), sys::Field("LeaseID", &R::LeaseID),
        sys::Field("Reason", &R::Reason), sys::Field("ControlData", &R::ControlData).Base64(),
        sys::Field("DropInData", &R::DropInData).Base64(), sys::Field("UnitBefore", &R::UnitBefore),
        sys::Field("DropInBefore", &R::DropInBefore),
        sys::Field("ControlBefore", &R::ControlBefore),
        sys::Field("SocketBefore", &R::SocketBefore), sys::Field("DropInAfter", &R::DropInAfter),
        sys::Field("ControlAfter", &R::ControlAfter), sys::Field("SocketAfter", &R::SocketAfter),
        sys::Field("UnitParent", &R::UnitParent), sys::Field("DropInParent", &R::DropInParent),
        sys::Field("ControlParent", &R::ControlParent),
        sys::Field("SocketParent", &R::SocketParent),
        sys::Field("JournalParent", &R::JournalParent),
        sys::Field("RestartError", &R::RestartError),
        sys::Field("RecoveryAttempted", &R::RecoveryAttempted),
        sys::Field("RecoveryPID", &R::RecoveryPID).Int64(),
        sys::Field("RecoveryStart", &R::RecoveryStart),
        sys::Field("ActivatedPID", &R::ActivatedPID).Int64(),
        sys::Field("ActivatedStart", &R::ActivatedStart));
  }
};

sys::Json ToJson(const linuxPolicyActivationJournal& journal);
// The compact document as stored (no newline).
std::string EncodeLinuxPolicyActivationJournal(const linuxPolicyActivationJournal& journal);
// Lenient: unknown keys are ignored; the schema is the caller's to require.
sys::Result<linuxPolicyActivationJournal> DecodeLinuxPolicyActivationJournal(
    std::string_view bytes);

}  // namespace harbex::host::records
