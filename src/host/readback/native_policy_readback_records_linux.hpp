// The records the readback channel and the preservation commands keep on disk: file and
// directory snapshots, the activation plan and record, the activation journal and the
// preservation journal. Their key order, number forms and byte encodings are the on-disk
// format: every reader of a journal written by an earlier run depends on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/error.hpp"
#include "sys/fs.hpp"
#include "sys/json.hpp"

namespace harbex::host {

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
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint64_t Links = 0;
  std::string FileType;  // "regular", "socket", or empty for an absent path
  bool operator==(const linuxPolicyActivationFile&) const = default;
};

struct linuxPolicyActivationDirectory {
  std::string Path;
  bool Present = false;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t Mode = 0;  // linuxPolicyActivationDirectoryMode
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const linuxPolicyActivationDirectory&) const = default;
};

// The stored mode forms: the permission bits with set-user-ID as 1<<23, set-group-ID as 1<<22
// and sticky as 1<<20; a directory adds 1<<31.
uint32_t linuxPolicyActivationFileMode(mode_t st_mode);
uint32_t linuxPolicyActivationDirectoryMode(mode_t st_mode);

sys::Json ToJson(const linuxPolicyActivationFile& file);
sys::Json ToJson(const linuxPolicyActivationDirectory& dir);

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
};

struct linuxNativePolicyReadbackActivation {
  std::string TransactionID;
  std::string LeaseID;
  std::string Reason;
  std::string Service;
  std::string UnitPath;
  std::string UnitSHA256;
  std::string DropInPath;
  std::string DropInSHA256;
  std::string ControlPath;
  std::string ControlSHA256;
  std::string SocketPath;
  std::string JournalPath;
  long long MainPID = 0;
  long long RuntimeUID = 0;
  long long RuntimeGID = 0;
  std::string MainStart;
  std::string Phase;
  bool operator==(const linuxNativePolicyReadbackActivation&) const = default;
};

sys::Json ToJson(const linuxNativePolicyReadbackActivationPlan& plan);
sys::Json ToJson(const linuxNativePolicyReadbackActivation& activation);

// ---- the activation journal ------------------------------------------------------------------

inline constexpr std::string_view kLinuxPolicyActivationJournalSchema =
    "harbex.native-file-policy-activation.v1";

struct linuxPolicyActivationEvent {
  std::string At;
  std::string Phase;
  bool operator==(const linuxPolicyActivationEvent&) const = default;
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
};

sys::Json ToJson(const linuxPolicyActivationJournal& journal);
// The compact document as stored (no newline).
std::string EncodeLinuxPolicyActivationJournal(const linuxPolicyActivationJournal& journal);
// Lenient: unknown keys are ignored; the schema is the caller's to require.
sys::Result<linuxPolicyActivationJournal> DecodeLinuxPolicyActivationJournal(
    std::string_view bytes);

// ---- the preservation journal ----------------------------------------------------------------

inline constexpr std::string_view kLinuxPolicyPreparationJournalSchema =
    "harbex.native-file-policy-preservation.v1";

struct linuxPolicyPreparationJournal {
  std::string Schema;
  std::string Phase;
  std::string UpdatedAt;
  std::string DeviceID;
  std::string EnrollmentPath;
  std::string CandidateHostHash;
  std::string UnitPath;
  std::string OriginalUnitHash;
  std::string PreparedUnitHash;
  std::string PolicyPath;
  std::string PolicyHash;
  std::string ScopeFingerprint;
  std::optional<std::string> OriginalUnit;  // bytes; null when absent
  std::optional<std::string> PreparedUnit;  // bytes; always written null
  std::optional<std::string> PolicyBytes;   // bytes; null when absent
  std::string ObservedEpoch;
  std::string ObservedSession;
  std::string ObservedAt;
  std::string ReportHash;
  long long ObservedGoPID = 0;
  long long ObservedNodePID = 0;
  long long RuntimeUID = 0;
  long long RuntimeGID = 0;
  std::string ObservedGoStart;
  std::string ObservedNodeStart;
  std::string OriginalGoHash;
  linuxPolicyActivationFile Bridge;
  linuxNativePolicyReadbackActivation Activation;
  bool operator==(const linuxPolicyPreparationJournal&) const = default;
};

sys::Json ToJson(const linuxPolicyPreparationJournal& journal);
// The stored form: indented by two spaces, one newline at the end.
std::string EncodeLinuxPolicyPreparationJournal(const linuxPolicyPreparationJournal& journal);
// Decodes one JSON value; strict refuses an unknown key at any level (journal, Bridge,
// Activation). The field checks belong to the reader.
sys::Result<linuxPolicyPreparationJournal> DecodeLinuxPolicyPreparationJournal(
    std::string_view bytes, RecordDecoding decoding);

}  // namespace harbex::host
