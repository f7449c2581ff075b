// Fresh enrollment against the enrollment service.
#include "host/enrollment/enroll.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/config/version.hpp"
#include "host/runtime/reconcile.hpp"
#include "host/trust/file_safety.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host::enrollment {

using sys::Json;

namespace {

constexpr std::chrono::milliseconds kDefaultPollInterval{2500};
constexpr std::chrono::minutes kLongestExpiry{31};
constexpr size_t kMaxReplyBody = 1 << 20;
constexpr size_t kMinDeviceTokenLength = 24;

#if defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "amd64";
#endif

// The parts of an absolute URL that the enrollment checks look at, split the way Go's
// url.Parse splits them.
struct URLParts {
  std::string scheme;  // lower-cased
  bool has_userinfo = false;
  std::string host;  // with the port
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Host characters that need no escape; anything else (space, "%", "/", "\\", "@", ...) makes
// the URL unusable as an origin.
bool isHostChar(unsigned char c) {
  if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:[]").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  for (unsigned char c : host) {
    if (!isHostChar(c)) return false;
  }
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    return close != std::string_view::npos && validOptionalPort(host.substr(close + 1));
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos || validOptionalPort(host.substr(colon));
}

std::optional<URLParts> parseURL(std::string_view raw) {
  if (sys::HasControl(raw)) return std::nullopt;
  raw = raw.substr(0, raw.find('#'));
  size_t i = 0;
  while (i < raw.size() && raw[i] != ':') {
    char c = raw[i];
    bool ok = isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;  // no scheme: a relative reference, never an origin
    ++i;
  }
  if (i == 0 || i == raw.size()) return std::nullopt;
  URLParts url;
  url.scheme = sys::ToLower(raw.substr(0, i));
  std::string_view rest = raw.substr(i + 1);
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return url;  // opaque or path only: no host
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  if (!validHost(authority)) return std::nullopt;
  url.host = std::string(authority);
  return url;
}

// The host as Go's URL.String writes it: bytes outside ASCII percent-escaped.
std::string escapeHost(std::string_view host) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : host) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Reads the string members of a reply record the way Go's Unmarshal does: the value must be an
// object (or null), and a member of another type is an error naming the record and key.
sys::Status readStringFields(
    const Json& doc, std::string_view type,
    std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  HX_TRY(sys::RequireObject(doc, fmt::format("host.{}", type)));
  for (const auto& [key, out] : fields) HX_TRY(sys::ReadString(doc, type, key, *out));
  return sys::Ok();
}

struct enrollmentStartResponse {
  std::string EnrollmentID;
  std::string PollToken;
  std::string VerificationCode;
  std::string VerificationURL;
  std::string ExpiresAt;

  sys::Status FromJson(const Json& doc) {
    return readStringFields(doc, "enrollmentStartResponse",
                            {{"enrollment_id", &EnrollmentID},
                             {"poll_token", &PollToken},
                             {"verification_code", &VerificationCode},
                             {"verification_url", &VerificationURL},
                             {"expires_at", &ExpiresAt}});
  }
};

struct enrollmentPollResponse {
  std::string Status;
  std::string DeviceID;
  std::string DeviceToken;
  std::string DeviceName;
  std::string BrokerWS;
  std::vector<std::string> RemoteCapabilities;
  std::string TallixRequestID;
  std::string InstallProfile;
  std::string Error;

  sys::Status FromJson(const Json& doc) {
    static constexpr std::string_view kType = "enrollmentPollResponse";
    HX_TRY(readStringFields(doc, kType,
                            {{"status", &Status},
                             {"device_id", &DeviceID},
                             {"device_token", &DeviceToken},
                             {"device_name", &DeviceName},
                             {"broker_ws", &BrokerWS},
                             {"tallix_request_id", &TallixRequestID},
                             {"install_profile", &InstallProfile},
                             {"error", &Error}}));
    bool present = false;
    return sys::ReadStringList(doc, kType, "remote_capabilities", RemoteCapabilities, present);
  }
};

// The text a failed exchange reports: the service's own error, else its status word, else the
// HTTP status line. It ends up on a line of standard error, where a line break or an escape
// sequence from the service could forge a line of ours or rewrite the terminal.
std::string failureText(const sys::http::Response& response) {
  auto doc = sys::Decode(response.body);
  if (doc && doc->is_object()) {
    for (std::string_view key : {"error", "status"}) {
      std::string text;
      if (sys::ReadString(*doc, "enrollmentFailure", key, text) && !text.empty()) {
        return sys::EscapeControls(text);
      }
    }
  }
  return sys::EscapeControls(response.status_line);
}

// One JSON exchange: POST `request`, decode a 2xx reply into `reply`.
template <typename Reply>
sys::Status enrollmentPost(const sys::CancelToken& cancel, const EnrollmentHTTPClient& client,
                           const std::string& url, const Json& request, Reply& reply) {
  sys::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  req.body = sys::EncodeCompact(request);
  sys::http::ClientOptions options;
  options.timeout = client.timeout;
  options.max_body = kMaxReplyBody + 1;  // one byte more to tell a full body from a cut one
  options.cancel = cancel;
  sys::http::Response response =
      HX_TRY(client.Do ? client.Do(req, options) : sys::http::Do(req, options));
  if (response.status >= 200 && response.status <= 299) {
    // A cut body must not be decoded as if it were whole.
    if (response.body.size() > kMaxReplyBody) {
      return sys::Failf("decode enrollment response: body exceeds {} bytes", kMaxReplyBody);
    }
    auto doc = sys::Decode(response.body);
    sys::Status decoded = doc ? reply.FromJson(*doc) : sys::Status(std::unexpected(doc.error()));
    if (!decoded) return sys::Fail(sys::Error::Wrap("decode enrollment response", decoded.error()));
    return sys::Ok();
  }
  if (response.body.size() > kMaxReplyBody) response.body.resize(kMaxReplyBody);
  return sys::Failf("enrollment HTTP {}: {}", response.status, failureText(response));
}

Json startRequest(const FreshEnrollmentOptions& options, const ValidatedEnrollment& valid,
                  const std::string& hostname, const std::string& device_name) {
  std::string version(sys::TrimSpace(options.AgentVersion));
  if (version.empty()) version = kDefaultAgentVersion;
  std::string claim(sys::TrimSpace(options.ClaimToken));
  Json body = Json::object();
  body["agent_version"] = version;
  body["arch"] = kArch;
  if (!claim.empty()) body["claim_token"] = claim;
  body["device_name"] = device_name;
  body["hostname"] = hostname;
  body["install_profile"] = valid.install_profile;
  body["platform"] = "linux";
  return body;
}

// The verification lines are parsed by the installer line by line: a value with a control
// character could end its line early and forge another one.
sys::Status checkStartResponse(const enrollmentStartResponse& start, sys::TimePoint now) {
  if (start.EnrollmentID.empty() || start.PollToken.empty() || start.VerificationCode.empty() ||
      start.VerificationURL.empty()) {
    return sys::Failf("enrollment service returned an incomplete start response");
  }
  constexpr std::string_view invalid_expiry = "enrollment service returned an invalid expiration";
  auto expires = sys::ParseRFC3339(start.ExpiresAt);
  if (!expires)
    return sys::Fail(sys::Error::WithCause(std::string(invalid_expiry), expires.error()));
  if (*expires <= now || *expires > now + kLongestExpiry) {
    return sys::Fail(sys::Error(std::string(invalid_expiry)));
  }
  if (sys::HasControl(start.VerificationURL) || sys::HasControl(start.VerificationCode)) {
    return sys::Failf(
        "enrollment service returned a verification URL or code with a control character");
  }
  return sys::Ok();
}

sys::Status checkApproval(const enrollmentPollResponse& poll) {
  if (poll.DeviceID.empty() || poll.DeviceToken.size() < kMinDeviceTokenLength ||
      poll.BrokerWS.empty()) {
    return sys::Failf("approved enrollment response is incomplete");
  }
  // The device id is printed and logged by every later command; refused here, before the
  // configuration is written, it can never be.
  if (sys::HasControl(poll.DeviceID)) return sys::Failf("approved enrollment device id is invalid");
  auto broker = parseURL(poll.BrokerWS);
  if (!broker || broker->scheme != "wss" || broker->host.empty()) {
    return sys::Failf("approved enrollment broker URL is invalid");
  }
  return sys::Ok();
}

Json stringList(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const std::string& name : names) out.push_back(name);
  return out;
}

Json enrolledConfig(const enrollmentPollResponse& poll, const ValidatedEnrollment& valid,
                    const std::string& requested_name,
                    const std::vector<std::string>& capabilities) {
  Json config = Json::object();
  config["allowed_directories"] = Json::array({valid.agent_home});
  config["authority_profile"] = "standard_user";
  config["broker_url"] = poll.BrokerWS;
  config["control_url"] = valid.origin;
  config["device_id"] = poll.DeviceID;
  config["device_name"] = poll.DeviceName.empty() ? requested_name : poll.DeviceName;
  config["device_token"] = poll.DeviceToken;
  config["execution_user"] = valid.agent_user;
  config["install_profile"] = "standard";
  config["max_concurrent"] = 8;
  config["remote_capabilities"] = stringList(capabilities);
  return config;
}

// Polls until the enrollment is approved; any other ending is an error.
sys::Result<enrollmentPollResponse> awaitApproval(
    const FreshEnrollmentOptions& options, const sys::Clock& clock, const sys::CancelToken& cancel,
    const EnrollmentHTTPClient& client, const std::string& origin,
    const enrollmentStartResponse& start, sys::TimePoint expires) {
  std::chrono::nanoseconds interval = options.PollInterval;
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultPollInterval;
  Json request = Json::object();
  request["enrollment_id"] = start.EnrollmentID;
  request["poll_token"] = start.PollToken;
  for (;;) {
    if (clock.now() >= expires) return sys::Failf("enrollment timed out");
    if (!clock.Sleep(interval, cancel)) return sys::Fail(sys::CancelToken::CanceledError());
    enrollmentPollResponse poll;
    HX_TRY(enrollmentPost(cancel, client, origin + "/api/enroll/poll", request, poll));
    if (poll.Status == "pending") continue;
    if (poll.Status == "approved") return poll;
    if (poll.Status == "expired") return sys::Failf("enrollment expired");
    if (poll.Status.empty()) return sys::Failf("enrollment poll returned an invalid status");
    return sys::Failf("enrollment ended with status {}", sys::EscapeControls(poll.Status));
  }
}

sys::Status refuseIfPresent(const std::string& path, std::string_view refusal) {
  auto info = sys::fs::Lstat(path);
  if (info) return sys::Failf("{}", refusal);
  if (!info.error().IsNotExist()) return sys::Fail(info.error());
  return sys::Ok();
}

constexpr std::string_view kConfigPresent =
    "fresh enrollment refused because an existing Harbex configuration is present";

// Writes the first configuration without ever replacing one: the whole document is moved to
// the target's name by a rename that fails, instead of replacing, when a configuration that
// another enrollment approved at the same moment is already there.
sys::Status writeFirstConfig(const std::string& path, const Json& config) {
  std::string abs = HX_TRY(sys::path::Abs(path));
  sys::fs::TrustedFile dir = HX_TRY(trust::openLifecycleDirectory(sys::path::Dir(abs), 0755));
  // Earlier builds staged the document under this name first; an enrollment killed then left a
  // copy of the device token that nothing else would ever remove.
  (void)sys::fs::RemoveStaleTemporaries(dir, ".harbex-enroll-", ".json");
  auto written = config::atomicWriteJSON(sys::path::Base(abs), config,
                                         {.directory = &dir, .keep_existing_target = true});
  if (!written && written.error().Code() == EEXIST && written.error().Path() == abs) {
    return sys::Failf("{}", kConfigPresent);
  }
  return written;
}

}  // namespace

Json FreshEnrollmentResult::ToJson() const {
  Json out = Json::object();
  out["schema"] = 1;
  out["status"] = Status;
  out["device_id"] = DeviceID;
  out["device_name"] = DeviceName;
  out["config_path"] = ConfigPath;
  out["identity_path"] = IdentityPath;
  out["verification_code"] = VerificationCode;
  out["verification_url"] = VerificationURL;
  out["install_profile"] = InstallProfile;
  return out;
}

namespace {

sys::CancelToken enrollmentContext(const FreshEnrollmentOptions& options) {
  return options.Context ? *options.Context : sys::CancelToken::Never();
}

EnrollmentHTTPClient enrollmentHTTPClient(const FreshEnrollmentOptions& options) {
  return options.HTTPClient ? *options.HTTPClient : EnrollmentHTTPClient{};
}

// Refuses when any configuration candidate or the protected identity exists.
sys::Status assertFreshEnrollmentLocalState() {
  // A link counts as present even when dangling: whatever it names is not ours to replace.
  for (const std::string& path : config::linuxConfigCandidates()) {
    HX_TRY(refuseIfPresent(path, kConfigPresent));
  }
  return refuseIfPresent(
      config::platformIdentityPath(),
      "fresh enrollment refused because a protected Harbex identity is already present");
}

}  // namespace

sys::Result<ValidatedEnrollment> validateFreshEnrollmentOptions(
    const FreshEnrollmentOptions& options) {
  HX_TRY(assertFreshEnrollmentLocalState());
  ValidatedEnrollment valid;
  valid.install_profile = sys::ToLower(sys::TrimSpace(options.InstallProfile));
  if (valid.install_profile.empty()) valid.install_profile = "standard";
  if (valid.install_profile != "standard") {
    return sys::Failf(
        "native fresh enrollment currently admits Standard only; enroll Standard first, then "
        "use the reviewed Pro promotion flow");
  }
  std::string_view base = sys::TrimSpace(options.BaseURL);
  if (base.empty()) base = config::kDefaultEnrollmentOrigin;
  auto origin = parseURL(base);
  if (!origin || origin->scheme != "https" || origin->host.empty() || origin->has_userinfo) {
    return sys::Failf("fresh enrollment base URL must be an absolute HTTPS origin");
  }
  valid.origin = "https://" + escapeHost(origin->host);
  valid.agent_user = sys::TrimSpace(options.AgentUser);
  if (valid.agent_user.empty()) {
    return sys::Failf("fresh enrollment requires the agent execution user");
  }
  valid.agent_home = sys::TrimSpace(options.AgentHome);
  if (!valid.agent_home.starts_with('/')) {
    return sys::Failf("fresh enrollment requires an absolute execution user home");
  }
  auto home = sys::fs::Stat(valid.agent_home);
  if (!home) {
    return sys::Fail(
        sys::Error::WithCause("fresh enrollment user home is unavailable", home.error()));
  }
  if (!home->IsDir()) return sys::Failf("fresh enrollment user home is unavailable");
  return valid;
}

sys::Result<FreshEnrollmentResult> EnrollFresh(const FreshEnrollmentOptions& options) {
  ValidatedEnrollment valid = HX_TRY(validateFreshEnrollmentOptions(options));
  sys::Clock clock = options.Clock ? *options.Clock : sys::Clock::Real();
  sys::CancelToken cancel = enrollmentContext(options);
  EnrollmentHTTPClient client = enrollmentHTTPClient(options);

  std::string hostname = hostName();
  std::string device_name(sys::TrimSpace(options.DeviceName));
  if (device_name.empty()) device_name = hostname;
  enrollmentStartResponse start;
  HX_TRY(enrollmentPost(cancel, client, valid.origin + "/api/enroll/start",
                        startRequest(options, valid, hostname, device_name), start));
  HX_TRY(checkStartResponse(start, clock.now()));
  sys::TimePoint expires = *sys::ParseRFC3339(start.ExpiresAt);
  if (options.Output) {
    options.Output("HARBEX_VERIFY=" + start.VerificationURL +
                   "\nHARBEX_CODE=" + start.VerificationCode + "\n");
  }

  enrollmentPollResponse poll =
      HX_TRY(awaitApproval(options, clock, cancel, client, valid.origin, start, expires));
  HX_TRY(checkApproval(poll));
  std::vector<std::string> capabilities =
      HX_TRY(config::normalizeCapabilities(poll.RemoteCapabilities, "linux"));

  // The wait for an operator can take many minutes: a configuration or identity written by
  // someone else meanwhile must not be replaced by ours.
  HX_TRY(assertFreshEnrollmentLocalState());
  std::string config_path = config::platformCanonicalConfigPath();
  HX_TRY(writeFirstConfig(config_path, enrolledConfig(poll, valid, device_name, capabilities)));
  auto reconciled = runtime::Reconcile(false);
  if (!reconciled) {
    return sys::Fail(sys::Error::Wrap(
        "enrollment was approved and retained, but local identity convergence failed",
        reconciled.error()));
  }

  FreshEnrollmentResult result;
  result.DeviceID = reconciled->config.DeviceID;
  result.DeviceName = reconciled->config.DeviceName;
  result.ConfigPath = config_path;
  result.IdentityPath = config::platformIdentityPath();
  result.VerificationCode = start.VerificationCode;
  result.VerificationURL = start.VerificationURL;
  return result;
}

}  // namespace harbex::host::enrollment
