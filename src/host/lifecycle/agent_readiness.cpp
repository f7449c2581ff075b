#include "host/lifecycle/agent_readiness.hpp"

#include "host/config/paths.hpp"
#include "host/systemd/systemctl.hpp"
#include "host/trust/rules.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/json.hpp"
#include "sys/path.hpp"

namespace harbex::host::lifecycle {

sys::Result<linuxAgentHealth> readLinuxAgentHealth(const std::string& path) {
  // The state root may belong to the service user, who can put a FIFO, a device or a link to
  // one there: the final link is not followed, the open does not wait, only a regular file is
  // read and never more than the bound.
  const sys::fs::Record record = HX_TRY(sys::fs::ReadRecord(
      path, trust::boundedPathRule(kMaxAgentHealthBytes, /*follow_final_link=*/false)));
  sys::Json value = HX_TRY(sys::Decode(record.bytes));
  linuxAgentHealth health = HX_TRY(sys::DecodeRecord<linuxAgentHealth>(value));
  if (health.Schema != 1 || health.DeviceID.empty()) {
    return sys::Failf("agent health file is malformed");
  }
  return health;
}

bool linuxPathsEqual(const std::string& a, const std::string& b) {
  return sys::path::Clean(a) == sys::path::Clean(b);
}

bool linuxAgentHealthReady(const linuxAgentHealth& health, const std::string& device_id,
                           sys::TimePoint start) {
  if (health.DeviceID != device_id || health.Connected != true || health.PID <= 0) return false;
  auto at = sys::ParseRFC3339(health.At);
  // A report written before this start belongs to an earlier run of the runtime; the second of
  // slack absorbs a runtime that stamps with a coarser clock than ours.
  if (!at || *at < start - std::chrono::seconds(1)) return false;
  // Any live process with that id will do: the runtime is a child of the main process, and the
  // image check above already pins the main process.
  return sys::fs::Exists(fmt::format("/proc/{}", health.PID));
}

sys::Status waitAgentServiceReady(const std::string& target, const std::string& device_id,
                                  sys::TimePoint start, sys::Duration limit,
                                  const sys::Clock& clock) {
  config::AgentConfig config = HX_TRY(config::LoadAgentConfig());
  const std::string unit = systemd::linuxServiceNameForConfig(config);
  const std::string health_path = config::linuxHealthPathForConfig(&config);
  const auto deadline = clock.monotonic() + limit;
  while (clock.monotonic() < deadline) {
    auto image = systemd::linuxServiceRunningImage(unit);
    if (image && linuxPathsEqual(image->Executable, target)) {
      auto health = readLinuxAgentHealth(health_path);
      if (health && linuxAgentHealthReady(*health, device_id, start)) return sys::Ok();
    }
    (void)clock.Sleep(kAgentReadinessInterval, sys::CancelToken::Never());
  }
  return sys::Failf(
      "Harbex Linux agent did not meet image and broker-readiness checks before timeout");
}

}  // namespace harbex::host::lifecycle
