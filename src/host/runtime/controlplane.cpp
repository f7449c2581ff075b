/*
 * Sends one POST asking the control plane to confirm this device, and folds each outcome into a
 * ControlPlaneConvergence. The call passes a row of gates: profile and settings, https, transport,
 * 404, status range, then the identity comparison. A failing gate returns at once with the flags
 * set so far, so Attempted, Available and Converged turn true only in that order. Each gate but
 * the first also leaves an error text.
 */
#include "host/runtime/controlplane.hpp"

#include <chrono>

#include "host/config/capabilities.hpp"
#include "sys/http.hpp"
#include "sys/json.hpp"
#include "sys/text.hpp"

namespace harbex::host::runtime {
namespace {

constexpr size_t kControlPlaneBodyLimit = 64 * 1024;
// The restart loop in superviseRuntime waits on this request, so an unresponsive control plane
// delays a child restart only within this limit.
constexpr auto kControlPlaneTimeout = std::chrono::seconds(10);

struct controlPlaneResponse {
  std::string state;
  std::string device_id;
  std::string authority_profile;
  std::vector<std::string> remote_capabilities;
  bool changed = false;
  std::string error;
};

// Lenient decoding: a body that is not JSON, or a member of the wrong type, leaves the values
// empty; the identity check below then refuses the reply.
controlPlaneResponse decodeReply(const std::string& body) {
  controlPlaneResponse reply;
  auto decoded = sys::DecodeFirst(body);
  if (!decoded || !decoded->is_object()) return reply;
  const sys::Json& object = *decoded;
  constexpr std::string_view type = "controlPlaneResponse";
  (void)sys::ReadString(object, type, "state", reply.state);
  (void)sys::ReadString(object, type, "device_id", reply.device_id);
  (void)sys::ReadString(object, type, "authority_profile", reply.authority_profile);
  // ReadStringList needs this argument, but the flag is not looked at: a missing list and an empty
  // one are treated alike.
  bool present = false;
  (void)sys::ReadStringList(object, type, "remote_capabilities", reply.remote_capabilities,
                            present);
  (void)sys::ReadBool(object, type, "changed", reply.changed);
  (void)sys::ReadString(object, type, "error", reply.error);
  return reply;
}

// The bearer token must never travel in the clear, so anything but an https URL is refused
// before a request exists.
bool isHTTPS(std::string_view url) {
  size_t colon = url.find("://");
  // The scheme is compared without regard to case, so "HTTPS" passes; text with no "://" is
  // refused.
  return colon != std::string_view::npos && sys::EqualFold(url.substr(0, colon), "https");
}

}  // namespace

ControlPlaneConvergence ConvergeControlPlane(const config::AgentConfig& config) {
  ControlPlaneConvergence result;
  // A device outside the privileged profile, or one lacking a setting, gets the default result
  // with no error, which callers can tell apart from a failed attempt.
  if (!config::isPrivilegedProfile(config) || config.ControlURL.empty() ||
      config.DeviceToken.empty() || config.DeviceID.empty()) {
    return result;
  }
  result.Attempted = true;
  // The path begins with "/", so a configured trailing slash would otherwise double it.
  std::string base(sys::TrimRightChars(config.ControlURL, "/"));
  if (!isHTTPS(base)) {
    result.Error = "control-plane convergence requires an https control URL";
    return result;
  }
  sys::http::Request request;
  request.method = "POST";
  request.url = base + kControlPlaneConvergePath;
  request.headers = {{"Authorization", "Bearer " + config.DeviceToken},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  sys::Json body = sys::Json::object();
  body["device_id"] = config.DeviceID;
  request.body = sys::EncodeCompact(body);
  sys::http::ClientOptions options;
  options.timeout = kControlPlaneTimeout;
  options.max_body = kControlPlaneBodyLimit;

  auto response = sys::http::Do(request, options);
  if (!response) {
    result.Error = response.error().Message();
    return result;
  }
  controlPlaneResponse reply = decodeReply(response->body);
  // A 404 leaves Available false although a reply arrived, and superviseRuntime prints no warning
  // for it.
  if (response->status == 404) {
    result.Error = "control-plane convergence endpoint unavailable";
    return result;
  }
  result.Available = true;
  if (response->status < 200 || response->status > 299) {
    result.Error = !reply.error.empty() ? reply.error
                                        : fmt::format("control-plane convergence returned HTTP {}",
                                                      response->status);
    return result;
  }
  // An undecodable body fails here because its state is empty. The device id must match exactly,
  // the profile in any letter case.
  if (reply.state != "tallix_active" || reply.device_id != config.DeviceID ||
      !sys::EqualFold(reply.authority_profile, config.AuthorityProfile)) {
    result.Error = "control-plane convergence returned inconsistent identity/state";
    return result;
  }
  result.Converged = true;
  result.Changed = reply.changed;
  result.RemoteCapabilities = std::move(reply.remote_capabilities);
  return result;
}

}  // namespace harbex::host::runtime
