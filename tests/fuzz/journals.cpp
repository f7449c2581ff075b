// The records root reads back from disk after a crash to decide how to resume: decoded the way
// their readers decode them (the lenient decoder, then FromJson). The first byte picks the
// record (a letter below, any other byte by its value), the rest is the file. A record that
// parsed is written again by the encoder its field table gives (also for the installer's files,
// which this system never writes): it must hold what the file held under each key it writes,
// and read back, leniently and strictly, the second write must equal the first, so that a resume
// that rereads its own record acts on the same values. A refusal carries a message.
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "host/lifecycle/activation_journal.hpp"
#include "host/lifecycle/agent_readiness.hpp"
#include "host/lifecycle/fresh_install_abort.hpp"
#include "host/lifecycle/unregistered_install.hpp"
#include "host/records/activation.hpp"
#include "host/records/preparation.hpp"
#include "host/release/host_release_state.hpp"
#include "host/release/installer_records.hpp"
#include "host/release/runtime_attestation.hpp"
#include "host/release/runtime_transaction.hpp"
#include "sys/base64.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"
#include "sys/text.hpp"

namespace host = harbex::host;
namespace sys = harbex::sys;

namespace {

void judge(const host::release::OptionalRelease& record) {
  const sys::Status valid = host::release::validateHostReleaseRecord(record);
  if (!valid) HARBEX_FUZZ_CHECK(!valid.error().Message().empty(), "");
}

void judge(const host::release::HostReleaseState& s) {
  for (const host::release::OptionalRelease* r :
       {&s.HighWaterRelease, &s.Desired, &s.Active, &s.Previous, &s.Pending}) {
    judge(*r);
  }
}

void judgeRecord(const host::release::HostReleaseState& s) { judge(s); }
void judgeRecord(const host::release::LinuxRuntimeAttestation& a) {
  judge(a.Active);
  judge(a.Desired);
  (void)host::release::linuxRuntimeAttestationConsistent(a.Schema, a.HighWater, a.Active,
                                                         a.Desired);
}
void judgeRecord(const host::lifecycle::HostActivationJournal& j) { judge(j.Target); }
void judgeRecord(const host::lifecycle::linuxFreshAbortReceipt& r) { judge(r.Target); }
void judgeRecord(const host::lifecycle::linuxUnregisteredRecovery& r) {
  judge(r.Target);
  judge(r.NativeBefore);
  if (r.AbortState) judge(*r.AbortState);
}
template <typename Record>
void judgeRecord(const Record&) {}

// What a write holds under a key the file held exactly (and not as null) is what the file held
// there: a value read into the wrong field, or a key written under another name than the one
// read, shows as a difference. Numbers compare by value (7.0 was read as 7); base64 by the bytes
// it holds, since it is written back in its canonical form.
void agree(const sys::Json& file, const sys::Json& written, const std::string& where) {
  if (!file.is_object() || !written.is_object()) return;
  for (const auto& [key, value] : written.items()) {
    auto held = file.find(key);
    if (held == file.end() || held->is_null()) continue;
    const std::string at = where + "." + key;
    if (value.is_object()) {
      agree(*held, value, at);
    } else if (value.is_array()) {
      HARBEX_FUZZ_CHECK(held->is_array() && held->size() == value.size(), at);
      for (size_t i = 0; i < value.size(); ++i) agree((*held)[i], value[i], at);
    } else if (*held != value && held->is_string() && value.is_string()) {
      // A byte field ("bytes", "Data", "ControlData", ...) reads what Go's decoder reads, trailing
      // bits that are not zero included, and writes the canonical form of the same bytes.
      auto a = sys::Base64Decode(held->get<std::string>());
      auto b = sys::Base64Decode(value.get<std::string>());
      HARBEX_FUZZ_CHECK(a && b && *a == *b,
                        at + ": " + held->dump() + " written as " + value.dump());
    } else {
      HARBEX_FUZZ_CHECK(*held == value, at + ": " + held->dump() + " written as " + value.dump());
    }
  }
}

// The record's own reader where it has one, else the one its table gives.
template <typename Record>
sys::Result<Record> read(const sys::Json& doc) {
  if constexpr (requires { Record::FromJson(doc); }) {
    return Record::FromJson(doc);
  } else {
    return sys::DecodeRecord<Record>(doc);
  }
}

template <typename Record>
void check(std::string_view bytes) {
  auto doc = sys::Decode(bytes);
  if (!doc) {
    HARBEX_FUZZ_CHECK(!doc.error().Message().empty(), bytes);
    return;
  }
  auto record = read<Record>(*doc);
  if (!record) {
    HARBEX_FUZZ_CHECK(!record.error().Message().empty(), bytes);
    return;
  }
  judgeRecord(*record);
  const sys::Json written = sys::EncodeRecord(*record);
  agree(*doc, written, "");
  const std::string once = sys::EncodeCompact(written);
  auto again = sys::Decode(once);
  HARBEX_FUZZ_CHECK(again, once);
  auto reread = read<Record>(*again);
  HARBEX_FUZZ_CHECK(reread, once + "\n" + (reread ? "" : reread.error().Message()));
  const std::string twice = sys::EncodeCompact(sys::EncodeRecord(*reread));
  HARBEX_FUZZ_CHECK(twice == once, once + "\n" + twice);
  // Every key the encoder writes is one the strict decoder knows, at every level.
  auto strict = sys::ParseRecordStrict<Record>(once);
  HARBEX_FUZZ_CHECK(strict, once + "\n" + (strict ? "" : strict.error().Message()));
  HARBEX_FUZZ_CHECK(sys::EncodeCompact(sys::EncodeRecord(*strict)) == once, once);
}

// The installer's journal as its three readers take the same file: the proofs', the
// recoveries' and the retry proof's strict reading, each its own record made of the parts it
// reads. What the strict reading accepts, the proofs' accepts too, and the recoveries' as well
// where each "mode", "uid" and "gid" fits their unsigned 32 bits; any two readings that succeed
// take the same value under every key they share.
void readings(std::string_view bytes) {
  auto doc = sys::Decode(bytes);
  if (!doc) return;
  auto proof = sys::DecodeRecord<host::release::LinuxInstallerJournal>(*doc);
  auto recovery = host::release::LinuxInstallerRecoveryJournal::FromJson(*doc);
  auto strict = sys::DecodeRecordStrict<host::release::LinuxInstallerStrictJournal>(*doc);
  // The binding and "priorCurrent", which all three read.
  const auto shared = [](const auto& a, const auto& b) {
    using Binding = host::release::LinuxInstallerTransactionBinding;
    return static_cast<const Binding&>(a) == static_cast<const Binding&>(b) &&
           a.PriorCurrent == b.PriorCurrent;
  };
  if (proof && recovery) HARBEX_FUZZ_CHECK(shared(*proof, *recovery), bytes);
  if (!strict) return;
  HARBEX_FUZZ_CHECK(proof, bytes);
  HARBEX_FUZZ_CHECK(shared(*proof, *strict) && proof->Schema == strict->Schema &&
                        proof->HelperSHA256 == strict->HelperSHA256,
                    bytes);
  const auto fits = [](const std::optional<long long>& v) {
    return !v || (*v >= 0 && *v <= std::numeric_limits<unsigned int>::max());
  };
  for (const host::release::LinuxInstallerStrictBaselineFile& f : strict->baselineFiles()) {
    if (!fits(f.Mode) || !fits(f.UID) || !fits(f.GID)) return;
  }
  // A number written with a sign ("-0") is an integer the strict reading takes as 0, and one
  // that Go's unsigned reading, and so the recoveries', refuses.
  const sys::Json* files = nullptr;
  if (auto baseline = doc->find("baseline"); baseline != doc->end() && baseline->is_object()) {
    if (auto f = baseline->find("files"); f != baseline->end() && f->is_array()) files = &*f;
  }
  for (const sys::Json& file : files ? *files : sys::Json::array()) {
    if (!file.is_object()) continue;
    for (const auto& [key, v] : file.items()) {
      const bool named =
          sys::EqualFold(key, "mode") || sys::EqualFold(key, "uid") || sys::EqualFold(key, "gid");
      if (named && v.is_number() && !v.is_number_unsigned()) return;
    }
  }
  HARBEX_FUZZ_CHECK(recovery, bytes);
  HARBEX_FUZZ_CHECK(shared(*recovery, *strict) && recovery->Lock == strict->Lock &&
                        recovery->Baseline.has_value() == strict->Baseline.has_value() &&
                        recovery->baselineSchema() == strict->baselineSchema() &&
                        recovery->baselineFiles().size() == strict->baselineFiles().size(),
                    bytes);
  for (size_t i = 0; i < strict->baselineFiles().size(); ++i) {
    const host::release::LinuxInstallerRecoveryBaselineFile& r = recovery->baselineFiles()[i];
    const host::release::LinuxInstallerStrictBaselineFile& s = strict->baselineFiles()[i];
    HARBEX_FUZZ_CHECK(r.Path == s.Path && r.Exists == s.Exists && r.Backup == s.Backup &&
                          r.SHA256 == s.SHA256 && r.Mode == s.Mode.value_or(0) &&
                          r.UID == s.UID.value_or(0) && r.GID == s.GID.value_or(0),
                      bytes);
  }
}

constexpr harbex::fuzz::Kind kKinds[] = {
    {'a', check<host::lifecycle::HostActivationJournal>},
    {'i', check<host::release::LinuxInstallerRecoveryJournal>},
    {'r', check<host::lifecycle::linuxFreshAbortReceipt>},
    {'o', check<host::release::LinuxInstallerLockOwner>},
    {'u', check<host::lifecycle::linuxUnregisteredRecovery>},
    {'h', check<host::lifecycle::linuxUnregisteredHistory>},
    {'j', check<host::release::LinuxInstallerJournal>},
    {'m', check<host::release::LinuxSlotMetadata>},
    {'t', check<host::release::LinuxRuntimeTransaction>},
    {'s', check<host::release::HostReleaseState>},
    {'p', check<host::release::LinuxRuntimeAttestation>},
    {'e', check<host::lifecycle::linuxAgentHealth>},
    {'v', check<host::records::linuxPolicyActivationJournal>},
    {'w', check<host::records::linuxPolicyPreparationJournal>},
    {'g', check<host::records::linuxPolicyRuntimeIdentity>},
    {'c', check<host::records::linuxNativePolicyControl>},
    {'b', readings},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harbex::fuzz::Dispatch(kKinds, data, size);
  return 0;
}
