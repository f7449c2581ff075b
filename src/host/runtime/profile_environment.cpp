#include "host/runtime/profile_environment.hpp"

#include "host/config/paths.hpp"
#include "host/runtime/supervisor.hpp"
#include "sys/json.hpp"

namespace harbex::host::runtime {
namespace {

// Sets `name` to `value`, or removes it when the configuration has no value, so that a stale
// inherited setting never speaks for the device.
void setOrRemove(std::vector<std::string>& env, std::string_view name, const std::string& value) {
  if (value.empty()) {
    removeEnvValue(env, name);
  } else {
    setEnvValue(env, name, value);
  }
}

}  // namespace

void platformRuntimeChildEnvironment(std::vector<std::string>& env,
                                     const config::AgentConfig& config) {
  setEnvValue(env, "KWEN_DEVICE_ID", config.DeviceID);
  // The token reaches the runtime under this one name only.
  setEnvValue(env, "KWEN_DEVICE_TOKEN", config.DeviceToken);
  removeEnvValue(env, "KWEN_AGENT_TOKEN");
  setOrRemove(env, "KWEN_BROKER_WS", config.BrokerURL);
  setOrRemove(env, "KWEN_DEVICE_NAME", config.DeviceName);
  auto max_concurrent = configuredMaxConcurrent(config);
  setOrRemove(env, "KWEN_AGENT_MAX_CONCURRENT",
              max_concurrent ? std::to_string(*max_concurrent) : std::string());
  if (!hasEnvEntry(env, "KWEN_ALLOWED_DIRECTORIES_JSON") && config.AllowedDirectories &&
      !config.AllowedDirectories->empty()) {
    sys::Json list = sys::Json::array();
    for (const std::string& dir : *config.AllowedDirectories) list.push_back(dir);
    setEnvValue(env, "KWEN_ALLOWED_DIRECTORIES_JSON", sys::EncodeCompact(list));
  }
  setEnvValue(env, "KWEN_CONTROL_HEARTBEAT_FILE", config::linuxControlHeartbeatPath(&config));
}

}  // namespace harbex::host::runtime
