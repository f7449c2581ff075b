// The strict decoder of the uninstall records (receipts, the active pointer, and the installer's
// high-water file and transaction journal read with them), which decodes as Go does: member by
// member in document order. The first byte picks the record, the rest is the file. A record
// that decoded is written again by its field table's encoder and must decode to the same
// encoding; and where no object repeats a key (letter case aside), Go's member order cannot
// matter, so the decoder must agree with the strict decoder of decoded trees, in success and in
// the record it gives.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.hpp"
#include "host/uninstall/receipt.hpp"
#include "host/uninstall/retry.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"

namespace host = harbex::host;
namespace sys = harbex::sys;

namespace {

// No object in the tree holds two keys that name the same field.
bool keysUnique(const sys::Json& value) {
  if (value.is_array()) {
    for (const sys::Json& e : value) {
      if (!keysUnique(e)) return false;
    }
    return true;
  }
  if (!value.is_object()) return true;
  std::vector<std::string_view> keys;
  for (const auto& [key, member] : value.items()) {
    for (std::string_view seen : keys) {
      if (sys::FieldKeyMatches(key, seen)) return false;
    }
    keys.push_back(key);
    if (!keysUnique(member)) return false;
  }
  return true;
}

template <typename Record>
void check(std::string_view bytes) {
  auto record = sys::UnmarshalStrict<Record>(bytes);
  auto ordered = sys::DecodeInDocumentOrder(bytes);
  if (ordered && keysUnique(*ordered)) {
    auto tree = sys::ParseRecordStrict<Record>(bytes);
    HARBEX_FUZZ_CHECK(record.has_value() == tree.has_value(), bytes);
    if (record) {
      HARBEX_FUZZ_CHECK(sys::EncodeCompact(sys::EncodeRecord(*record)) ==
                            sys::EncodeCompact(sys::EncodeRecord(*tree)),
                        bytes);
    }
  }
  if (!record) {
    HARBEX_FUZZ_CHECK(!record.error().Message().empty(), bytes);
    return;
  }
  const std::string once = sys::EncodeIndent(sys::EncodeRecord(*record));
  auto again = sys::UnmarshalStrict<Record>(once);
  HARBEX_FUZZ_CHECK(again, once + "\n" + (again ? "" : again.error().Message()));
  HARBEX_FUZZ_CHECK(sys::EncodeIndent(sys::EncodeRecord(*again)) == once, once);
}

constexpr harbex::fuzz::Kind kKinds[] = {
    {'r', check<host::uninstall::linuxPolicyUninstallPreservation>},
    {'p', check<host::uninstall::linuxPolicyUninstallActive>},
    {'h', check<host::release::LinuxInstallerHighWater>},
    {'j', check<host::release::LinuxInstallerStrictJournal>},
    {'c', check<host::uninstall::linuxPolicyUninstallCandidateBinding>},
    {'i', check<host::uninstall::linuxPolicyHoldIntent>},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harbex::fuzz::Dispatch(kKinds, data, size);
  return 0;
}
