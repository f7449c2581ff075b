// Test-only driver: calls the release-lifecycle functions that need root-owned trusted trees and
// prints one JSON line, {"error": "..."} on failure. Run by tests/cli inside the sandbox.
//
//   release_probe proof <root> <helper> <id> <status> <record-json>
//   release_probe rollback <transaction-json> <record-json> <timeout-ms>
//   release_probe sequence <config-path> <entry-path>
//   release_probe slot-metadata <slot>
//   release_probe preactivation <candidate>
//   release_probe temp-tree <candidate> <private-directory>
//   release_probe state <path>
//   release_probe attestation <config-path>
//
// With RELEASE_PROBE_SWAP=<from>:<to> in the environment, <from> is renamed over <to> the moment
// the trusted open has judged <to> and before it is used: a name swapped between the check and
// the use, exactly there.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/release/host_release_state.hpp"
#include "host/release/runtime_attestation.hpp"
#include "host/release/runtime_environment.hpp"
#include "host/release/runtime_transaction.hpp"
#include "sys/fs.hpp"
#include "sys/json.hpp"

namespace {

using namespace harbex;

int print(const sys::Json& value) {
  std::fputs((sys::EncodeCompact(value) + "\n").c_str(), stdout);
  return 0;
}

// {"error": text}, and "cause" with the text of a cause that the message does not show (a
// fixed message that keeps why it failed).
int printError(const sys::Error& error) {
  sys::Json doc{{"error", error.Message()}};
  const sys::Error* cause = error.Cause();
  if (cause != nullptr && error.Message().find(cause->Message()) == std::string::npos) {
    doc["cause"] = cause->Message();
  }
  return print(doc);
}

template <typename T>
int printResult(const sys::Result<T>& result, sys::Json (*render)(const T&)) {
  if (!result) return printError(result.error());
  return print(render(*result));
}

int printStatus(const sys::Status& status) {
  if (!status) return printError(status.error());
  return print(sys::Json{{"ok", true}});
}

sys::Result<sys::Json> parse(const std::string& text) { return sys::Decode(text); }

sys::Result<host::release::HostReleaseRecord> record(const std::string& text) {
  sys::Json value = HX_TRY(parse(text));
  return host::release::HostReleaseRecord::FromJson(value);
}

sys::Json bytesDoc(const std::string& bytes) { return sys::Json{{"bytes", bytes.size()}}; }

void swapAfterTheCheck() {
  const char* spec = std::getenv("RELEASE_PROBE_SWAP");
  if (spec == nullptr) return;
  std::string text(spec);
  size_t colon = text.find(':');
  std::string from = text.substr(0, colon);
  std::string to = text.substr(colon + 1);
  sys::fs::testing::SetHook([from, to](sys::fs::testing::Point point, const std::string& path) {
    if (point == sys::fs::testing::Point::kOpened && path == to) {
      (void)std::rename(from.c_str(), to.c_str());
    }
  });
}

int run(const std::vector<std::string>& a) {
  swapAfterTheCheck();
  const std::string& cmd = a.at(0);
  if (cmd == "proof" && a.size() == 6) {
    auto r = record(a[5]);
    if (!r) return printStatus(sys::Fail(r.error()));
    auto proof = host::release::validateLinuxRuntimeTransactionStatus(a[1], a[2], a[3], a[4], *r);
    return printResult<host::release::LinuxRuntimeTransaction>(proof, [](const auto& t) {
      return sys::Json{{"transaction", t.ToJson()}};
    });
  }
  if (cmd == "named" && a.size() == 4) {
    return print(
        sys::Json{{"named", host::release::linuxRuntimeTransactionNamed(a[1], a[2], a[3])}});
  }
  if (cmd == "rollback" && a.size() == 4) {
    auto tx_json = parse(a[1]);
    auto r = record(a[2]);
    if (!tx_json || !r) return printStatus(sys::Failf("bad arguments"));
    std::optional<host::release::LinuxRuntimeTransaction> tx;
    if (!tx_json->is_null()) {
      auto decoded = host::release::LinuxRuntimeTransaction::FromJson(*tx_json);
      if (!decoded) return printStatus(sys::Fail(decoded.error()));
      tx = *decoded;
    }
    return printStatus(host::release::rollbackLinuxRuntimeTransaction(
        tx, *r, std::chrono::milliseconds(std::stoll(a[3]))));
  }
  if (cmd == "sequence" && a.size() == 3) {
    return print(
        sys::Json{{"sequence", host::release::platformRuntimeReleaseSequence(a[1], a[2])}});
  }
  if (cmd == "slot-metadata" && a.size() == 2) {
    return printResult<std::string>(host::release::readLinuxSlotMetadata(a[1]), bytesDoc);
  }
  if (cmd == "preactivation" && a.size() == 2) {
    return printResult<std::string>(host::release::readLinuxPreactivationCandidateMetadata(a[1]),
                                    bytesDoc);
  }
  if (cmd == "temp-tree" && a.size() == 3) {
    return printStatus(host::release::validateLinuxInstallerTemporaryTree(a[1], a[2]));
  }
  if (cmd == "state" && a.size() == 2) {
    return printResult<host::release::HostReleaseState>(host::release::loadHostReleaseState(a[1]),
                                                        [](const auto& s) { return s.ToJson(); });
  }
  if (cmd == "attestation" && a.size() == 2) {
    return printResult<host::release::LinuxRuntimeAttestation>(
        host::release::loadLinuxRuntimeAttestationForConfigPath(a[1]),
        [](const auto& att) { return att.ToJson(); });
  }
  std::fputs("release_probe: bad command line\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("release_probe: bad command line\n", stderr);
    return 2;
  }
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
