/*
 * Turns the channel's records into their stored JSON and back, and file modes into their stored
 * numbers. Encoding and journal decoding follow each record's own Fields table, so a change to a
 * table changes the bytes on disk. The control document is read more strictly than the journal:
 * parsing proves its shape alone, and a separate check then ties the parsed values to a lease and
 * a reason.
 */
#include "host/records/activation.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "sys/time.hpp"

namespace harbex::host::records {

namespace {

// Bits outside the nine permission bits and these three are dropped, the file type among them. For
// example, 04755 becomes 0x8001ed: 0755 is 0x1ed, and set-user-ID adds 0x800000.
uint32_t permissionAndFlags(mode_t st_mode) {
  uint32_t mode = st_mode & 0777;
  if (st_mode & S_ISUID) mode |= 1u << 23;
  if (st_mode & S_ISGID) mode |= 1u << 22;
  if (st_mode & S_ISVTX) mode |= 1u << 20;
  return mode;
}

}  // namespace

uint32_t linuxPolicyActivationFileMode(mode_t st_mode) { return permissionAndFlags(st_mode); }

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

std::string EncodeLinuxNativePolicyControl(const linuxNativePolicyControl& control,
                                           ControlMemberOrder order) {
  sys::Json doc = sys::EncodeRecord(control);
  // Table order is schema, leaseId, reason, issuedAt; sorted order is issuedAt, leaseId, reason,
  // schema. The same values therefore give different bytes and a different digest.
  if (order == ControlMemberOrder::kSorted) doc = sys::SortKeys(std::move(doc));
  return sys::EncodeCompact(doc);
}

sys::Result<linuxNativePolicyControl> ParseLinuxNativePolicyControl(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kLinuxNativePolicyControlMaxBytes) {
    return sys::Failf("control JSON invalid");
  }
  // The required keys come from the record's table, so a field added there becomes mandatory here,
  // and documents with only the old four members are refused.
  static const std::vector<std::string_view> keys = sys::RecordKeys<linuxNativePolicyControl>();
  auto scanned = sys::ScanObject(bytes);
  if (!scanned || scanned->trailing || scanned->members.size() != keys.size()) {
    return sys::Failf("control JSON invalid");
  }
  // Keys are compared exactly: a spelling Go's decoder would also match is not the document
  // this channel writes.
  sys::Json doc = sys::Json::object();
  for (size_t i = 0; i < scanned->members.size(); ++i) {
    const sys::ScannedMember& m = scanned->members[i];
    // Repeats must be refused before the assignment below, where a later value would silently
    // replace an earlier one.
    for (size_t k = i + 1; k < scanned->members.size(); ++k) {
      if (m.key == scanned->members[k].key) return sys::Failf("control JSON invalid");
    }
    // An unknown key is dropped here but still counted above, so it leaves a required one missing:
    // with "Reason" in place of "reason", the lookup below fails with "control fields invalid".
    if (std::find(keys.begin(), keys.end(), m.key) != keys.end()) doc[m.key] = m.value;
  }
  for (std::string_view key : keys) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return sys::Failf("control fields invalid");
  }
  auto control = sys::DecodeRecord<linuxNativePolicyControl>(doc);
  if (!control) return sys::Failf("control fields invalid");
  return std::move(*control);
}

bool linuxNativePolicyControlTimeExact(const linuxNativePolicyControl& control) {
  // Formatting the parsed time again must give the same text: a fraction of ".1" comes back as
  // ".100" and is refused.
  auto at = sys::ParseRFC3339(control.IssuedAt);
  return at && sys::FormatRFC3339Millis(*at) == control.IssuedAt;
}

sys::Status checkLinuxNativePolicyControl(const linuxNativePolicyControl& control,
                                          std::string_view lease_id, std::string_view reason) {
  if (control.Schema != kLinuxNativePolicyControlSchema || control.LeaseID != lease_id ||
      control.Reason != reason) {
    return sys::Failf("control binding invalid");
  }
  if (!linuxNativePolicyControlTimeExact(control)) return sys::Failf("control time invalid");
  return sys::Ok();
}

std::string EncodeLinuxPolicyActivationJournal(const linuxPolicyActivationJournal& journal) {
  return sys::EncodeCompact(ToJson(journal));
}

sys::Result<linuxPolicyActivationJournal> DecodeLinuxPolicyActivationJournal(
    std::string_view bytes) {
  return sys::DecodeRecord<linuxPolicyActivationJournal>(HX_TRY(sys::Decode(bytes)));
}

}  // namespace harbex::host::records
