// Test-only driver of the held candidate's verification against a receipt on disk, run by
// tests/e2e inside the suite's systemd: everything real (the pointer, the candidate's unit and
// processes, its readback through the hold in place, the receipt's replacement) except that it
// is not install-host, so the check that it runs from the candidate's release slot is not made.
// Prints one JSON line, {"error": "..."} on failure.
//
//   reinstall_probe verify <receipt-path>
#include <cstdio>
#include <string>

#include "host/config/agent_config.hpp"
#include "host/uninstall/records.hpp"
#include "host/uninstall/reinstall.hpp"
#include "sys/json.hpp"
#include "sys/path.hpp"

namespace {

using namespace harbex;

int print(const sys::Json& value) {
  std::fputs((sys::EncodeCompact(value) + "\n").c_str(), stdout);
  return 0;
}

int printError(const std::string& message) { return print(sys::Json{{"error", message}}); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "verify") {
    std::fputs("usage: reinstall_probe verify <receipt-path>\n", stderr);
    return 2;
  }
  auto config = host::config::LoadAgentConfig();
  if (!config) return printError(config.error().Message());
  const auto dir = host::uninstall::linuxPolicyPrivateDirectory::Open(*config);
  const std::string receipt_path = argv[2];
  if (sys::path::Dir(receipt_path) != dir.Path()) {
    return printError(receipt_path + " is not in the configuration's private directory");
  }
  auto read = host::uninstall::readLinuxPolicyRecord(dir, sys::path::Base(receipt_path), true);
  if (!read) return printError(read.failure->error.Message());
  auto verified = host::uninstall::verifyLinuxNativePolicyCandidate(read.receipt);
  if (!verified) return printError(verified.error().Message());
  return print(*verified);
}
