// The strict decoding of a record: unknown keys refused, then each field read with its Go type
// (the readers a FromJson calls), nested record included. Every outcome is a value; nothing may
// crash, and a refusal must carry a message.
#include <map>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "sys/json.hpp"

namespace sys = harbex::sys;

namespace {

const std::vector<std::string_view> kKnown = {"schema", "name",  "sequence", "enabled", "pid",
                                              "offset", "ratio", "list",     "labels",  "nested"};

void expectMessage(const sys::Status& status) {
  if (!status) HARBEX_FUZZ_CHECK(!status.error().Message().empty(), "");
}

void readRecord(const sys::Json& object, std::string_view type) {
  std::string name;
  unsigned long long sequence = 0;
  bool enabled = false, present = false;
  long long pid = 0, offset = 0;
  unsigned int schema = 0;
  double ratio = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> labels;
  expectMessage(sys::ReadUint32(object, type, "schema", schema));
  expectMessage(sys::ReadString(object, type, "name", name));
  expectMessage(sys::ReadUint64(object, type, "sequence", sequence));
  expectMessage(sys::ReadBool(object, type, "enabled", enabled));
  expectMessage(sys::ReadInt(object, type, "pid", pid));
  expectMessage(sys::ReadInt64(object, type, "offset", offset));
  expectMessage(sys::ReadDouble(object, type, "ratio", ratio));
  expectMessage(sys::ReadStringList(object, type, "list", list, present));
  expectMessage(sys::ReadStringMap(object, type, "labels", labels, present));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = sys::Decode(harbex::fuzz::Text(data, size));
  if (!value) return 0;
  if (!sys::RequireObject(*value, "host.Record") || value->is_null()) return 0;
  expectMessage(sys::RefuseUnknownKeys(*value, kKnown));
  readRecord(*value, "Record");
  auto nested = sys::ReadObject(*value, "Record", "nested", "host.Nested");
  if (nested && *nested) readRecord(**nested, "Record.nested");
  for (std::string_view key : kKnown) (void)sys::FindField(*value, key);
  return 0;
}
