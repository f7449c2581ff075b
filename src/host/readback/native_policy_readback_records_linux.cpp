/*
 * Converts the activation and preparation journals, and the records nested in them, to and from
 * JSON. A `fieldsOf` overload names a record's keys and hands each member by reference to a
 * visitor, which is either an `Encoder` filling a JSON object or a `Decoder` filling the record.
 * Both recurse through `encodeRecord` and `decodeRecord` when a member is itself a record.
 * Decoding starts in `decodeDocument`, which parses the text and carries the first error and the
 * strict or lenient mode through the whole walk. Two separate functions translate a stat mode into
 * the bit layout the records use.
 */
#include "host/readback/native_policy_readback_records_linux.hpp"

#include <sys/stat.h>

#include <type_traits>

#include "sys/base64.hpp"

namespace harbex::host {

namespace {

// A field whose value is bytes, written as standard base64 (a missing value, where the field
// may be missing, as null).
struct Bytes {
  // A reference, so the wrapper can be passed by value and the decoder still writes into the
  // record's own string.
  std::string& value;
};
// Keeps "no value" apart from "zero bytes": an empty optional is written as null, an engaged but
// empty string as "".
struct OptionalBytes {
  std::optional<std::string>& value;
};

// Each record's fields, once, in their order on disk: the encoder and the decoder both walk
// these lists, so the two cannot disagree about a key or its place.
template <class V>
void fieldsOf(linuxPolicyActivationFile& r, V& v) {
  // The key is also the name decoding errors report and the one strict decoding accepts. Dropping
  // or renaming a line makes strict decoding refuse documents that still hold the old key.
  v("Path", r.Path);
  v("Present", r.Present);
  v("Data", Bytes{r.Data});
  v("SHA256", r.SHA256);
  v("Mode", r.Mode);
  v("UID", r.UID);
  v("GID", r.GID);
  v("Device", r.Device);
  v("Inode", r.Inode);
  v("Links", r.Links);
  v("FileType", r.FileType);
}

template <class V>
void fieldsOf(linuxPolicyActivationDirectory& r, V& v) {
  v("Path", r.Path);
  v("Present", r.Present);
  v("UID", r.UID);
  v("GID", r.GID);
  v("Mode", r.Mode);
  v("Device", r.Device);
  v("Inode", r.Inode);
}

template <class V>
void fieldsOf(linuxNativePolicyReadbackActivationPlan& r, V& v) {
  v("Service", r.Service);
  v("UnitPath", r.UnitPath);
  v("UnitSHA256", r.UnitSHA256);
  v("DropInPath", r.DropInPath);
  v("ControlDir", r.ControlDir);
  v("ControlPath", r.ControlPath);
  v("SocketDir", r.SocketDir);
  v("SocketPath", r.SocketPath);
  v("JournalPath", r.JournalPath);
  v("MainPID", r.MainPID);
  v("RuntimeUID", r.RuntimeUID);
  v("RuntimeGID", r.RuntimeGID);
  v("OwnerUID", r.OwnerUID);
  v("OwnerGID", r.OwnerGID);
  v("MainStart", r.MainStart);
}

template <class V>
void fieldsOf(linuxNativePolicyReadbackActivation& r, V& v) {
  v("TransactionID", r.TransactionID);
  v("LeaseID", r.LeaseID);
  v("Reason", r.Reason);
  v("Service", r.Service);
  v("UnitPath", r.UnitPath);
  v("UnitSHA256", r.UnitSHA256);
  v("DropInPath", r.DropInPath);
  v("DropInSHA256", r.DropInSHA256);
  v("ControlPath", r.ControlPath);
  v("ControlSHA256", r.ControlSHA256);
  v("SocketPath", r.SocketPath);
  v("JournalPath", r.JournalPath);
  v("MainPID", r.MainPID);
  v("RuntimeUID", r.RuntimeUID);
  v("RuntimeGID", r.RuntimeGID);
  v("MainStart", r.MainStart);
  v("Phase", r.Phase);
}

template <class V>
void fieldsOf(linuxPolicyActivationEvent& r, V& v) {
  v("At", r.At);
  v("Phase", r.Phase);
}

template <class V>
void fieldsOf(linuxPolicyActivationJournal& r, V& v) {
  v("Schema", r.Schema);
  v("Transaction", r.Transaction);
  v("Phase", r.Phase);
  v("CreatedAt", r.CreatedAt);
  v("UpdatedAt", r.UpdatedAt);
  v("Events", r.Events);
  v("Plan", r.Plan);
  v("LeaseID", r.LeaseID);
  v("Reason", r.Reason);
  v("ControlData", Bytes{r.ControlData});
  v("DropInData", Bytes{r.DropInData});
  v("UnitBefore", r.UnitBefore);
  v("DropInBefore", r.DropInBefore);
  v("ControlBefore", r.ControlBefore);
  v("SocketBefore", r.SocketBefore);
  v("DropInAfter", r.DropInAfter);
  v("ControlAfter", r.ControlAfter);
  v("SocketAfter", r.SocketAfter);
  v("UnitParent", r.UnitParent);
  v("DropInParent", r.DropInParent);
  v("ControlParent", r.ControlParent);
  v("SocketParent", r.SocketParent);
  v("JournalParent", r.JournalParent);
  v("RestartError", r.RestartError);
  v("RecoveryAttempted", r.RecoveryAttempted);
  v("RecoveryPID", r.RecoveryPID);
  v("RecoveryStart", r.RecoveryStart);
  v("ActivatedPID", r.ActivatedPID);
  v("ActivatedStart", r.ActivatedStart);
}

template <class V>
void fieldsOf(linuxPolicyPreparationJournal& r, V& v) {
  v("Schema", r.Schema);
  v("Phase", r.Phase);
  v("UpdatedAt", r.UpdatedAt);
  v("DeviceID", r.DeviceID);
  v("EnrollmentPath", r.EnrollmentPath);
  v("CandidateHostHash", r.CandidateHostHash);
  v("UnitPath", r.UnitPath);
  v("OriginalUnitHash", r.OriginalUnitHash);
  v("PreparedUnitHash", r.PreparedUnitHash);
  v("PolicyPath", r.PolicyPath);
  v("PolicyHash", r.PolicyHash);
  v("ScopeFingerprint", r.ScopeFingerprint);
  // Wrapped as optional, unlike the activation journal's byte fields, so null survives a round
  // trip instead of turning into an empty string.
  v("OriginalUnit", OptionalBytes{r.OriginalUnit});
  v("PreparedUnit", OptionalBytes{r.PreparedUnit});
  v("PolicyBytes", OptionalBytes{r.PolicyBytes});
  v("ObservedEpoch", r.ObservedEpoch);
  v("ObservedSession", r.ObservedSession);
  v("ObservedAt", r.ObservedAt);
  v("ReportHash", r.ReportHash);
  v("ObservedGoPID", r.ObservedGoPID);
  v("ObservedNodePID", r.ObservedNodePID);
  v("RuntimeUID", r.RuntimeUID);
  v("RuntimeGID", r.RuntimeGID);
  v("ObservedGoStart", r.ObservedGoStart);
  v("ObservedNodeStart", r.ObservedNodeStart);
  v("OriginalGoHash", r.OriginalGoHash);
  v("Bridge", r.Bridge);
  v("Activation", r.Activation);
}

// The record names decoding errors speak of.
constexpr std::string_view typeName(const linuxPolicyActivationFile*) {
  // The pointer only selects the overload and is not read, so the address of a record not yet
  // filled will do.
  return "linuxPolicyActivationFile";
}
constexpr std::string_view typeName(const linuxPolicyActivationDirectory*) {
  return "linuxPolicyActivationDirectory";
}
constexpr std::string_view typeName(const linuxNativePolicyReadbackActivationPlan*) {
  return "linuxNativePolicyReadbackActivationPlan";
}
constexpr std::string_view typeName(const linuxNativePolicyReadbackActivation*) {
  return "linuxNativePolicyReadbackActivation";
}
constexpr std::string_view typeName(const linuxPolicyActivationEvent*) {
  return "linuxPolicyActivationEvent";
}
constexpr std::string_view typeName(const linuxPolicyActivationJournal*) {
  return "linuxPolicyActivationJournal";
}
constexpr std::string_view typeName(const linuxPolicyPreparationJournal*) {
  return "linuxPolicyPreparationJournal";
}

// Declared ahead because `Encoder` calls it for nested records while its body in turn creates an
// `Encoder`.
template <class R>
sys::Json encodeRecord(const R& record);

struct Encoder {
  sys::Json out = sys::Json::object();
  void operator()(const char* key, const std::string& value) { out[key] = value; }
  void operator()(const char* key, bool value) { out[key] = value; }
  void operator()(const char* key, long long value) { out[key] = static_cast<int64_t>(value); }
  void operator()(const char* key, uint32_t value) { out[key] = value; }
  void operator()(const char* key, uint64_t value) { out[key] = value; }
  // Empty bytes become "", not null; the three bytes "abc" become "YWJj".
  void operator()(const char* key, Bytes value) { out[key] = sys::Base64Encode(value.value); }
  void operator()(const char* key, OptionalBytes value) {
    // Both arms are spelled as `sys::Json` because the conditional operator needs one common type
    // for the string and the null.
    out[key] = value.value ? sys::Json(sys::Base64Encode(*value.value)) : sys::Json(nullptr);
  }
  // An empty list is the record's zero value, which the document holds as null.
  void operator()(const char* key, const std::vector<linuxPolicyActivationEvent>& events) {
    // The decoder clears its list on null, so an empty list comes back empty.
    if (events.empty()) {
      out[key] = nullptr;
      return;
    }
    sys::Json list = sys::Json::array();
    for (const auto& event : events) list.push_back(encodeRecord(event));
    out[key] = std::move(list);
  }
  // Strings, the byte wrappers and the event list are class types too, but they go to the
  // overloads above, since a plain function wins over an equally good template. A nested type
  // needs its own `fieldsOf`.
  template <class R>
  requires std::is_class_v<R>
  void operator()(const char* key, const R& nested) { out[key] = encodeRecord(nested); }
};

template <class R>
sys::Json encodeRecord(const R& record) {
  Encoder encoder;
  // `fieldsOf` takes a mutable record because the decoder shares it. An `Encoder` overload must
  // therefore not write through a `Bytes` or `OptionalBytes` reference, or it would change a
  // record its caller passed as const.
  fieldsOf(const_cast<R&>(record), encoder);  // the encoder only reads
  // `out` is a member, not a local variable, so without the explicit move the whole JSON tree
  // would be copied.
  return std::move(encoder.out);
}

template <class R>
sys::Status decodeRecord(const sys::Json& in, RecordDecoding decoding, R& out);

// Reads one JSON object into one record. `in` is only referenced and must outlive the walk;
// `status` holds the first failure, and `known` gathers the keys that strict decoding compares
// with the object.
struct Decoder {
  const sys::Json& in;
  std::string_view type;
  RecordDecoding decoding;
  sys::Status status;
  std::vector<std::string_view> known;

  template <class F>
  void step(const char* key, F&& read) {
    // Noted before the status test, so `known` is complete for a finished walk. The views stay
    // valid because the keys are string literals.
    known.push_back(key);
    // After the first failure later fields are skipped, so the error returned is that of the
    // earliest bad field in `fieldsOf` order.
    if (status) status = read();
  }
  void operator()(const char* key, std::string& value) {
    step(key, [&] { return sys::ReadString(in, type, key, value); });
  }
  void operator()(const char* key, bool& value) {
    step(key, [&] { return sys::ReadBool(in, type, key, value); });
  }
  void operator()(const char* key, long long& value) {
    step(key, [&] { return sys::ReadInt64(in, type, key, value); });
  }
  void operator()(const char* key, uint32_t& value) {
    step(key, [&]() -> sys::Status {
      // Starts from the field's present value, so a read that succeeds without setting anything
      // leaves the field unchanged, and a failed read never touches it.
      unsigned int read = value;
      HX_TRY(sys::ReadUint32(in, type, key, read));
      value = read;
      return sys::Ok();
    });
  }
  void operator()(const char* key, uint64_t& value) {
    step(key, [&]() -> sys::Status {
      // `uint64_t` may be `unsigned long`, to which an `unsigned long long` reference cannot bind,
      // hence the local copy.
      unsigned long long read = value;
      HX_TRY(sys::ReadUint64(in, type, key, read));
      value = read;
      return sys::Ok();
    });
  }
  // Gives an empty optional for both a missing and a null member; the callers tell the two apart
  // where it matters. A member that is not a string, or not valid base64, is an error.
  sys::Result<std::optional<std::string>> bytes(const char* key) {
    const sys::Json* member = sys::FindField(in, key);
    if (member == nullptr || member->is_null()) return std::optional<std::string>();
    std::string text;
    HX_TRY(sys::ReadString(in, type, key, text));
    return std::optional<std::string>(HX_TRY(sys::Base64Decode(text)));
  }
  void operator()(const char* key, Bytes value) {
    step(key, [&]() -> sys::Status {
      auto read = HX_TRY(bytes(key));
      // A missing or null member leaves the string as it was.
      if (read) value.value = std::move(*read);
      return sys::Ok();
    });
  }
  void operator()(const char* key, OptionalBytes value) {
    step(key, [&]() -> sys::Status {
      auto read = HX_TRY(bytes(key));
      // Three cases: a string sets the value, null resets it to empty, and a missing key leaves it
      // alone. When `read` is empty, a member that is found can only be null.
      if (read || sys::FindField(in, key) != nullptr) value.value = std::move(read);
      return sys::Ok();
    });
  }
  void operator()(const char* key, std::vector<linuxPolicyActivationEvent>& events) {
    step(key, [&]() -> sys::Status {
      const sys::Json* member = sys::FindField(in, key);
      // A missing key keeps the list as it is, whereas null empties it.
      if (member == nullptr) return sys::Ok();
      if (member->is_null()) {
        events.clear();
        return sys::Ok();
      }
      if (!member->is_array()) {
        return sys::Failf(
            "json: cannot unmarshal {} into Go struct field {}.{} of type "
            "[]host.linuxPolicyActivationEvent",
            member->type_name(), type, key);
      }
      // Decoding replaces the list rather than appending to it. If a later element fails, the
      // elements before it stay in the list, but `decodeDocument` then returns the error and not
      // the record.
      events.clear();
      for (const sys::Json& element : *member) {
        HX_TRY(sys::RequireObject(element, "linuxPolicyActivationEvent"));
        linuxPolicyActivationEvent event;
        // An element that passes `RequireObject` without being an object is appended as a default
        // event.
        if (element.is_object()) HX_TRY(decodeRecord(element, decoding, event));
        events.push_back(std::move(event));
      }
      return sys::Ok();
    });
  }
  template <class R>
  requires std::is_class_v<R>
  void operator()(const char* key, R& nested) {
    step(key, [&]() -> sys::Status {
      const sys::Json* member = HX_TRY(sys::ReadObject(in, type, key, typeName(&nested)));
      // Hands the same mode down, so strict decoding refuses unknown keys inside nested records as
      // well. A null `member` leaves the nested record untouched.
      if (member != nullptr) HX_TRY(decodeRecord(*member, decoding, nested));
      return sys::Ok();
    });
  }
};

template <class R>
sys::Status decodeRecord(const sys::Json& in, RecordDecoding decoding, R& out) {
  Decoder decoder{in, typeName(&out), decoding, sys::Ok(), {}};
  fieldsOf(out, decoder);
  // Field errors come before the unknown-key check, so a malformed value is reported ahead of a
  // stray key. A stray key in a nested record is likewise reported before one in the record around
  // it.
  HX_TRY(std::move(decoder.status));
  if (decoding == RecordDecoding::kStrict) HX_TRY(sys::RefuseUnknownKeys(in, decoder.known));
  return sys::Ok();
}

template <class R>
sys::Result<R> decodeDocument(std::string_view bytes, RecordDecoding decoding) {
  sys::Json value = HX_TRY(sys::Decode(bytes));
  R out;
  HX_TRY(sys::RequireObject(value, typeName(&out)));
  // A value that passes `RequireObject` without being an object yields a default record.
  if (value.is_object()) HX_TRY(decodeRecord(value, decoding, out));
  return out;
}

// Keeps the nine permission bits and moves setuid, setgid and sticky to bits 23, 22 and 20, their
// places in Go's `os.FileMode`. For example 04755 becomes 0x8001ED. The file type bits are
// dropped.
uint32_t permissionAndFlags(mode_t st_mode) {
  uint32_t mode = st_mode & 0777;
  if (st_mode & S_ISUID) mode |= 1u << 23;
  if (st_mode & S_ISGID) mode |= 1u << 22;
  if (st_mode & S_ISVTX) mode |= 1u << 20;
  return mode;
}

}  // namespace

// Not comparable with a raw `st_mode` once a special bit is set; convert both sides first.
uint32_t linuxPolicyActivationFileMode(mode_t st_mode) { return permissionAndFlags(st_mode); }

// Sets bit 31, the directory mark, without looking at the type in `st_mode`, so the caller must
// already know it is a directory. Mode 0700 gives 0x800001C0.
uint32_t linuxPolicyActivationDirectoryMode(mode_t st_mode) {
  return (1u << 31) | permissionAndFlags(st_mode);
}

sys::Json ToJson(const linuxPolicyActivationFile& file) { return encodeRecord(file); }
sys::Json ToJson(const linuxPolicyActivationDirectory& dir) { return encodeRecord(dir); }
sys::Json ToJson(const linuxNativePolicyReadbackActivationPlan& plan) { return encodeRecord(plan); }
sys::Json ToJson(const linuxNativePolicyReadbackActivation& activation) {
  return encodeRecord(activation);
}
sys::Json ToJson(const linuxPolicyActivationJournal& journal) { return encodeRecord(journal); }
sys::Json ToJson(const linuxPolicyPreparationJournal& journal) { return encodeRecord(journal); }

std::string EncodeLinuxPolicyActivationJournal(const linuxPolicyActivationJournal& journal) {
  return sys::EncodeCompact(ToJson(journal));
}

sys::Result<linuxPolicyActivationJournal> DecodeLinuxPolicyActivationJournal(
    std::string_view bytes) {
  // Lenient at every level: unknown keys are ignored, and since the record has no place for them,
  // they are gone when the journal is encoded again.
  return decodeDocument<linuxPolicyActivationJournal>(bytes, RecordDecoding::kLenient);
}

// Indented, unlike the compact activation journal, so the two encoders are not interchangeable
// where exact bytes or their hash matter.
std::string EncodeLinuxPolicyPreparationJournal(const linuxPolicyPreparationJournal& journal) {
  return sys::EncodeIndent(ToJson(journal));
}

sys::Result<linuxPolicyPreparationJournal> DecodeLinuxPolicyPreparationJournal(
    std::string_view bytes, RecordDecoding decoding) {
  return decodeDocument<linuxPolicyPreparationJournal>(bytes, decoding);
}

}  // namespace harbex::host
