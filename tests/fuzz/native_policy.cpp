// The checks of an explicit native policy, whose bytes a root command carries into every new
// unit: the policy file is accepted exactly when it is UTF-8 decoding to one JSON object whose
// "allowedDirectories" is an array of strings and whose "allowedFiles" and "blockedCommands",
// where present, are too; an Environment array value is accepted exactly when it is UTF-8
// decoding to an array of strings.
#include "fuzz.hpp"
#include "host/policy/predecessor.hpp"
#include "sys/json.hpp"
#include "sys/utf8.hpp"

namespace host = harbex::host;
namespace sys = harbex::sys;

namespace {

bool stringArray(const sys::Json& value) {
  if (!value.is_array()) return false;
  for (const sys::Json& element : value) {
    if (!element.is_string()) return false;
  }
  return true;
}

bool policyShaped(std::string_view bytes) {
  if (!sys::ValidUTF8(bytes)) return false;
  auto doc = sys::Decode(bytes);
  if (!doc || !doc->is_object()) return false;
  auto directories = doc->find("allowedDirectories");
  if (directories == doc->end() || !stringArray(*directories)) return false;
  for (const char* key : {"allowedFiles", "blockedCommands"}) {
    if (auto it = doc->find(key); it != doc->end() && !stringArray(*it)) return false;
  }
  return true;
}

bool arrayShaped(std::string_view bytes) {
  if (!sys::ValidUTF8(bytes)) return false;
  auto doc = sys::Decode(bytes);
  return doc && stringArray(*doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = harbex::fuzz::Text(data, size);
  const sys::Status policy = host::policy::validateExplicitNativePolicyBytes(text);
  HARBEX_FUZZ_CHECK(policy.has_value() == policyShaped(text),
                    policy ? "accepted" : policy.error().Message());
  if (!policy) HARBEX_FUZZ_CHECK(!policy.error().Message().empty(), text);

  const sys::Status array = host::policy::validateNativePolicyStringArray(text);
  HARBEX_FUZZ_CHECK(array.has_value() == arrayShaped(text),
                    array ? "accepted" : array.error().Message());
  return 0;
}
