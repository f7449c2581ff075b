// The runtime's readback report, the one piece of evidence a root command takes from a process
// it does not control: the duplicate-free scan accepts exactly what the decoder accepts unless a
// key repeats (and a number beyond float64, which only the decoder converts); a report that
// passes the structural check decodes to an object holding every required key, the two digest
// members kept raw read back as what the decoder saw, and one member written twice into it
// (at the top or inside "policyHold") is always refused; the control check and the content
// rules never fail on what the decode hands them; the control document's exact reader agrees with
// the control check and reads back both forms the channel writes.
#include <string>

#include "fuzz.hpp"
#include "host/readback/report.hpp"
#include "sys/json.hpp"

namespace host = harbex::host;
namespace sys = harbex::sys;

namespace {

// `text` with `member` inserted right after the opening brace at `at`.
std::string withMemberAt(std::string_view text, size_t at, std::string_view member) {
  std::string out(text);
  out.insert(at + 1, std::string(member) + ",");
  return out;
}

host::readback::linuxPolicyReadbackBinding binding() {
  host::readback::linuxPolicyReadbackBinding b;
  b.DeviceID = "dev-1";
  b.LeaseID = "0b5c1f5e-8d4a-4c1e-9f2b-6a7d8e9f0a1b";
  b.Reason = "owner_file_policy_recovery";
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = harbex::fuzz::Text(data, size);
  const auto b = binding();
  const bool control_valid = host::readback::validNativePolicyControl(text, b);
  // The control document's exact reader: the check accepts nothing it refuses, and what it reads
  // is written again in both of the channel's forms, each of which reads back as the same
  // document (where the rewrite, escapes spelled out, still fits the bound).
  auto control = host::records::ParseLinuxNativePolicyControl(text);
  HARBEX_FUZZ_CHECK(control || !control_valid, text);
  if (!control) {
    HARBEX_FUZZ_CHECK(!control.error().Message().empty(), text);
  } else {
    for (auto order :
         {host::records::ControlMemberOrder::kTable, host::records::ControlMemberOrder::kSorted}) {
      const std::string again = host::records::EncodeLinuxNativePolicyControl(*control, order);
      if (again.size() > host::records::kLinuxNativePolicyControlMaxBytes) continue;
      auto reread = host::records::ParseLinuxNativePolicyControl(again);
      HARBEX_FUZZ_CHECK(reread && *reread == *control, again);
    }
  }

  auto scan = sys::ScanUnique(text);
  auto decoded = sys::Decode(text);
  if (scan && !decoded) {
    HARBEX_FUZZ_CHECK(
        decoded.error().Message().find("cannot unmarshal number") != std::string::npos, text);
  }
  if (decoded && !scan) {
    HARBEX_FUZZ_CHECK(scan.error().Message() == "duplicate or invalid JSON key", text);
  }

  if (!host::readback::readbackRequiredFields(text)) return 0;
  HARBEX_FUZZ_CHECK(scan, text);
  auto report = host::readback::decodeLinuxPolicyReadbackReport(text);
  if (decoded) {
    HARBEX_FUZZ_CHECK(decoded->is_object() && decoded->contains("policyHold") &&
                          (*decoded)["policy"]["filePolicy"].is_object(),
                      text);
    if (report) {
      const sys::Json& file = (*decoded)["policy"]["filePolicy"];
      for (auto [key, raw] :
           {std::pair{"configSha256", report->Policy.FilePolicy.ConfigSHA256},
            std::pair{"scopeFingerprint", report->Policy.FilePolicy.ScopeFingerprint}}) {
        auto again = sys::Decode(raw);
        HARBEX_FUZZ_CHECK(again && sys::EncodeCompact(*again) == sys::EncodeCompact(file[key]),
                          raw);
      }
    }
  }
  if (report) {
    const host::readback::linuxPolicyReadbackReportContext context{&b, std::string(64, 'a'), 2,
                                                                   [] { return sys::TimePoint{}; }};
    (void)host::readback::validLinuxPolicyReadbackReportContent(*report, context);
  }

  const auto spans = sys::ScanUnique(text, {{}, {"policyHold"}}).value();
  const size_t top = static_cast<size_t>(spans[0]->data() - text.data());
  const size_t hold = static_cast<size_t>(spans[1]->data() - text.data());
  HARBEX_FUZZ_CHECK(!host::readback::readbackRequiredFields(withMemberAt(text, top, R"("pid":0)")),
                    text);
  HARBEX_FUZZ_CHECK(
      !host::readback::readbackRequiredFields(withMemberAt(text, hold, R"("state":0)")), text);
  return 0;
}
