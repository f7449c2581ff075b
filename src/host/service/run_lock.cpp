#include "host/service/run_lock.hpp"

#include "host/config/paths_linux.hpp"
#include "sys/crypto.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::service {

sys::Result<std::string> runLockKey(const config::AgentConfig* config) {
  if (config == nullptr) return sys::Failf("Harbex run lock requires agent configuration");
  std::string_view device_id = sys::TrimSpace(config->DeviceID);
  if (device_id.empty()) return sys::Failf("Harbex run lock requires device identity");
  return sys::SHA256Hex(device_id).substr(0, 32);
}

sys::Result<std::string> platformRunLockPath(const config::AgentConfig* config) {
  // "Set" means non-empty here: an operator's blank value still names a (strange) file.
  std::string file = sys::process::Getenv("HARBEX_RUN_LOCK_FILE");
  if (!file.empty()) return sys::path::Clean(file);
  std::string key = HX_TRY(runLockKey(config));
  return sys::path::Join({config::linuxRunLockRoot(), "agent-run-" + key + ".lock"});
}

}  // namespace harbex::host::service
