/*
 * Turns the native-policy records into JSON and the two journals back from text, and packs file
 * modes into one 32-bit number. Encoding goes through ToJson and then to compact or indented text;
 * decoding parses first and builds the typed record second, handing a failure of either step to
 * the caller. The preparation journal's four process members are set and cleared through one
 * routine, and the emptiness tests build on each other.
 */
#include "host/readback/records.hpp"

#include <sys/stat.h>

namespace harbex::host::readback {

namespace {

// The file type bits of st_mode are dropped and the three special bits leave their octal places:
// 01777 gives 0777 plus bit 20, 0x1001FF, and 04755 gives 0x8001ED.
uint32_t permissionAndFlags(mode_t st_mode) {
  uint32_t mode = st_mode & 0777;
  if (st_mode & S_ISUID) mode |= 1u << 23;
  if (st_mode & S_ISGID) mode |= 1u << 22;
  if (st_mode & S_ISVTX) mode |= 1u << 20;
  return mode;
}

}  // namespace

uint32_t linuxPolicyActivationFileMode(mode_t st_mode) { return permissionAndFlags(st_mode); }

// Bit 31 is set without looking at the type bits, so the caller must already know it holds a
// directory's mode; 0755 gives 0x800001ED.
uint32_t linuxPolicyActivationDirectoryMode(mode_t st_mode) {
  return (1u << 31) | permissionAndFlags(st_mode);
}

sys::Json ToJson(const linuxPolicyActivationFile& file) { return sys::EncodeRecord(file); }
sys::Json ToJson(const linuxPolicyActivationDirectory& dir) { return sys::EncodeRecord(dir); }
sys::Json ToJson(const linuxNativePolicyReadbackActivationPlan& plan) {
  return sys::EncodeRecord(plan);
}
sys::Json ToJson(const linuxNativePolicyReadbackActivation& activation) {
  return sys::EncodeRecord(activation);
}
sys::Json ToJson(const linuxPolicyActivationJournal& journal) { return sys::EncodeRecord(journal); }
sys::Json ToJson(const linuxPolicyPreparationJournal& journal) {
  return sys::EncodeRecord(journal);
}

void linuxPolicyPreparationJournal::RecordObservedProcesses(
    const linuxPolicyRuntimeIdentity& observed) {
  ObservedGoPID = observed.HostPID;
  ObservedGoStart = observed.HostStart;
  ObservedNodePID = observed.NodePID;
  ObservedNodeStart = observed.NodeStart;
}

// Goes through the setter with a default identity, so setting and clearing cover the same four
// members.
void linuxPolicyPreparationJournal::ClearObservedProcesses() {
  RecordObservedProcesses(linuxPolicyRuntimeIdentity{});
}

bool linuxPolicyPreparationJournal::NoObservedProcesses() const {
  return ObservedGoPID == 0 && ObservedNodePID == 0 && ObservedGoStart.empty() &&
         ObservedNodeStart.empty();
}

// Absent PolicyBytes and present but empty ones count alike.
bool linuxPolicyPreparationJournal::NoObservation() const {
  return PolicyPath.empty() && PolicyHash.empty() && (!PolicyBytes || PolicyBytes->empty()) &&
         ScopeFingerprint.empty() && ObservedEpoch.empty() && ObservedSession.empty() &&
         ObservedAt.empty() && ReportHash.empty() && NoObservedProcesses();
}

std::string EncodeLinuxPolicyActivationJournal(const linuxPolicyActivationJournal& journal) {
  return sys::EncodeCompact(ToJson(journal));
}

sys::Result<linuxPolicyActivationJournal> DecodeLinuxPolicyActivationJournal(
    std::string_view bytes) {
  return sys::DecodeRecord<linuxPolicyActivationJournal>(HX_TRY(sys::Decode(bytes)));
}

std::string EncodeLinuxPolicyPreparationJournal(const linuxPolicyPreparationJournal& journal) {
  return sys::EncodeIndent(ToJson(journal));
}

sys::Result<linuxPolicyPreparationJournal> DecodeLinuxPolicyPreparationJournal(
    std::string_view bytes, RecordDecoding decoding) {
  if (decoding == RecordDecoding::kStrict) {
    return sys::ParseRecordStrict<linuxPolicyPreparationJournal>(bytes);
  }
  return sys::DecodeRecord<linuxPolicyPreparationJournal>(HX_TRY(sys::Decode(bytes)));
}

}  // namespace harbex::host::readback
