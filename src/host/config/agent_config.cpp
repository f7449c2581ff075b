// Loading the agent configuration, canonicalizing it, the protected device identity and the
// common writer of private JSON state.
#include "host/config/agent_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/config/security.hpp"
#include "host/trust/file_safety.hpp"
#include "host/trust/rules.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"
#include "sys/time.hpp"

namespace harbex::host::config {

namespace fs = sys::fs;
using sys::Json;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct ConfigFile {
  std::string data;
  fs::FileInfo info;  // of the descriptor the bytes came from
};

// The configuration is read by path and follows links (an operator may point HARBEX_CONFIG
// anywhere), but never beyond its bound: a file that reports a larger size is refused before a
// byte is read, and one that grows past it while being read is refused too. The open never
// waits: a lease that the Standard service user holds on its own configuration fails it at once
// instead of stalling root for the kernel's lease-break time, and a FIFO is no regular file.
sys::Result<ConfigFile> readConfigFile(const std::string& path) {
  fs::RecordRule rule = trust::boundedPathRule(kMaxAgentConfigBytes);
  rule.texts.too_large =
      fmt::format("config {} is larger than {} bytes", path, kMaxAgentConfigBytes);
  rule.texts.alone = true;
  fs::Record record = HX_TRY(fs::ReadRecord(path, rule));
  return ConfigFile{std::move(record.bytes), record.judged};
}

// The identity lies where a Standard service user may plant anything: it is opened without
// following a link, must be a regular file with one link (a FIFO cannot hang the read, a link to
// a root-only file cannot lend its bytes) and is read within its bound. The refusals name the
// file and never its content.
sys::Result<std::string> readIdentityFile(const std::string& path) {
  std::string abs = HX_TRY(sys::path::Abs(path));
  fs::Record record =
      HX_TRY(fs::ReadRecord(abs, trust::deviceIdentityRule(path, kMaxDeviceIdentityBytes)));
  return std::move(record.bytes);
}

std::string_view skipByteOrderMark(std::string_view data) {
  if (data.starts_with(kByteOrderMark)) data.remove_prefix(kByteOrderMark.size());
  return data;
}

// Decodes a document that must be an object; null counts as an object without keys.
sys::Result<Json> decodeObject(std::string_view data, std::string_view go_type) {
  Json value = HX_TRY(sys::Decode(data));
  HX_TRY(sys::RequireObject(value, go_type));
  return value.is_null() ? Json::object() : value;
}

// A key of the string kind: any other value reads as "".
std::string stringKey(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

sys::Result<std::optional<std::vector<std::string>>> stringListKey(const Json& object,
                                                                   const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return sys::Failf("{} must be an array", key);
  std::vector<std::string> out;
  for (const Json& element : *it) {
    if (!element.is_string()) return sys::Failf("{} must contain only strings", key);
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

sys::Json DeviceIdentity::ToJson() const { return sys::EncodeRecord(*this); }

sys::Result<AgentConfig> loadConfigPath(const std::string& path) {
  // The read error goes back unchanged so that a missing file stays recognisable as missing.
  const ConfigFile file = HX_TRY(readConfigFile(path));
  AgentConfig config = HX_TRY(decodeAgentConfig(file.data, path));
  // Root acts on what the file says (which unit, which account, which owner for the identity),
  // so it believes only a file whose owner may say it; the owner is judged on the descriptor
  // the bytes were read from, not on whatever the path names a moment later. Every other
  // caller reads as the user it is.
  if (::geteuid() == 0) {
    HX_TRY(judgeRootConfigOwner(config, path, {file.info.uid, file.info.gid, file.info.mode},
                                [&] { return lookupStandardOwner(config, "config"); }));
  }
  return config;
}

sys::Result<AgentConfig> decodeAgentConfig(std::string_view data, const std::string& path) {
  std::string_view body = skipByteOrderMark(data);
  auto decoded = decodeObject(body, "map[string]interface {}");
  if (!decoded) return sys::Fail(sys::Error::Wrap(fmt::format("parse {}", path), decoded.error()));
  const Json& object = *decoded;

  AgentConfig config;
  config.RemoteCapabilities = HX_TRY(stringListKey(object, "remote_capabilities"));
  config.AllowedDirectories = HX_TRY(stringListKey(object, "allowed_directories"));

  std::string stored_digest = stringKey(object, "enrollment_sha256");
  if (!stored_digest.empty() && !trust::matchesSHA256HexPattern(stored_digest)) {
    return sys::Failf("config {} has invalid enrollment_sha256", path);
  }
  config.EnrollmentSHA256 = stored_digest.empty() ? sys::SHA256Hex(body) : stored_digest;

  config.BrokerURL = stringKey(object, "broker_url");
  config.ControlURL = stringKey(object, "control_url");
  config.DeviceID = stringKey(object, "device_id");
  config.DeviceToken = stringKey(object, "device_token");
  config.DeviceName = stringKey(object, "device_name");
  config.AuthorityProfile = stringKey(object, "authority_profile");
  config.InstallProfile = stringKey(object, "install_profile");
  config.ExecutionUser = stringKey(object, "execution_user");
  config.Raw = sys::ToGoAny(object);
  config.Path = path;

  if (config.DeviceID.empty() || config.DeviceToken.empty()) {
    return sys::Failf("config {} has incomplete device identity", path);
  }
  return config;
}

sys::Result<AgentConfig> LoadAgentConfig() {
  std::vector<std::string> candidates = linuxConfigCandidates();
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto config = loadConfigPath(candidates[i]);
    if (config) {
      // Only the default candidates have a second one: the legacy configuration.
      if (i == 1) config->LegacySource = candidates[i];
      return config;
    }
    // Only a missing file falls through: a broken first candidate must not be silently
    // replaced by an older configuration.
    if (!config.error().IsNotExist()) return config;
  }
  return sys::Failf("no Harbex agent config found");
}

sys::Status atomicWriteJSON(const std::string& path, const sys::Json& value,
                            const JSONWriteOptions& options) {
  std::string data = sys::EncodeIndent(value);
  fs::ReplaceOptions replace;
  replace.mode = options.mode;
  // A writer killed mid-way leaves its temporary (with whatever state it held, a device token
  // included); the next write sweeps such leftovers of its own pattern.
  replace.remove_stale_temporaries = true;
  replace.keep_existing_target = options.keep_existing_target;
  if (options.directory != nullptr) {
    replace.directory = options.directory;
    return fs::ReplaceFile(path, data, replace);
  }
  std::string abs = HX_TRY(sys::path::Abs(path));
  std::string dir_path = sys::path::Dir(abs);
  fs::TrustedFile dir =
      HX_TRY(options.private_directory ? openSecureDirectory(dir_path)
                                       : trust::openLifecycleDirectory(dir_path, 0755));
  replace.directory = &dir;
  return fs::ReplaceFile(sys::path::Base(abs), data, replace);
}

sys::Result<DeviceIdentity> loadIdentity(const std::string& path) {
  const std::string data = HX_TRY(readIdentityFile(path));
  return decodeIdentity(data, path);
}

sys::Result<DeviceIdentity> decodeIdentity(std::string_view data, const std::string& path) {
  auto decoded = decodeObject(skipByteOrderMark(data), "host.DeviceIdentity");
  // The decoder's text may quote a byte of the file; say what is wrong without it.
  if (!decoded) {
    return sys::Fail(sys::Error::WithCause(
        fmt::format("identity file {} is not a JSON object", path), decoded.error()));
  }
  const Json& object = *decoded;
  DeviceIdentity identity;
  // Any schema is accepted on read; only an integer is kept.
  if (const Json* schema = sys::FindField(object, "schema");
      schema && schema->is_number_integer()) {
    identity.Schema = schema->get<long long>();
  }
  HX_TRY(sys::ReadRecord(object, identity));
  if (identity.DeviceID.empty() || identity.DeviceToken.empty()) {
    return sys::Failf("identity file is incomplete");
  }
  return identity;
}

sys::Result<bool> ensureIdentity(const AgentConfig& config, bool dry_run, const sys::Clock& clock) {
  std::string path = platformIdentityPath();
  auto existing = loadIdentity(path);
  std::string abs = HX_TRY(sys::path::Abs(path));
  if (!existing) {
    if (!existing.error().IsNotExist()) return sys::Fail(existing.error());
    if (dry_run) return true;
    DeviceIdentity identity;
    identity.DeviceID = config.DeviceID;
    identity.DeviceToken = config.DeviceToken;
    identity.EnrollmentSHA256 = config.EnrollmentSHA256;
    identity.CreatedUTC = sys::FormatRFC3339Nano(clock.now());
    // The directory is opened once without links, and the identity is created and handed over
    // inside that very directory: a "Secrets" swapped for a link meanwhile changes nothing.
    fs::TrustedFile dir = HX_TRY(openSecureDirectory(sys::path::Dir(abs)));
    const std::string name = sys::path::Base(abs);
    HX_TRY(atomicWriteJSON(name, identity.ToJson(), {.directory = &dir}));
    fs::TrustedFile file = HX_TRY(openForOwnerChange(&dir, name, false));
    HX_TRY(secureIdentityRuntimeAccess(&config, dir, file));
    return true;
  }
  if (existing->DeviceID != config.DeviceID || existing->DeviceToken != config.DeviceToken) {
    return sys::Failf(
        "protected identity conflicts with agent config; refusing silent re-enrollment");
  }
  if (!existing->EnrollmentSHA256.empty() && !config.EnrollmentSHA256.empty() &&
      existing->EnrollmentSHA256 != config.EnrollmentSHA256) {
    return sys::Failf("protected enrollment fingerprint conflicts with agent config");
  }
  if (!dry_run) {
    fs::TrustedFile dir = HX_TRY(openSecureDirectory(sys::path::Dir(abs)));
    fs::TrustedFile file = HX_TRY(openForOwnerChange(&dir, sys::path::Base(abs), false));
    HX_TRY(fs::ChangeMode(file, 0600));
    HX_TRY(secureIdentityRuntimeAccess(&config, dir, file));
  }
  return false;
}

sys::Result<CanonicalizeResult> canonicalizeConfigForPlatform(
    const AgentConfig& config, bool dry_run, const std::string& platform,
    const std::vector<std::string>& grants, const std::vector<std::string>& /*advertised*/,
    const std::vector<std::string>& /*added*/) {
  std::string target = platformCanonicalConfigPath();

  Json content = config.Raw.is_object() ? config.Raw : Json::object();
  content["remote_capabilities"] = Json::array();
  for (const std::string& name : grants) content["remote_capabilities"].push_back(name);
  // A stored "" or null (any value that reads as no digest) counts as absent: the load took the
  // digest of the file's bytes, which the identity records, and a rewrite that kept the empty key
  // would make every later load digest the rewritten bytes instead and conflict with it for good.
  bool digest_absent =
      !config.Raw.is_object() || stringKey(config.Raw, "enrollment_sha256").empty();
  if (digest_absent) content["enrollment_sha256"] = config.EnrollmentSHA256;

  static const std::vector<std::string> kNone;
  std::vector<std::string> normalized = HX_TRY(normalizeCapabilities(
      config.RemoteCapabilities ? *config.RemoteCapabilities : kNone, platform));

  bool rewrite = normalized != grants || config.Path != target ||
                 (digest_absent && isPrivilegedProfile(config));
  if (rewrite) {
    if (!dry_run) {
      HX_TRY(atomicWriteJSON(target, sys::SortKeys(std::move(content))));
      if (!isPrivilegedProfile(config))
        HX_TRY(secureLinuxStandardConfigRuntimeAccess(&config, target));
    }
    return CanonicalizeResult{true, target};
  }
  if (!dry_run) {
    // The Standard configuration may sit where its service user can plant a link. The
    // privileged one is root's alone and, as it was read, is reached following links; its
    // mode is still set on the file opened, not on whatever the path names a moment later.
    if (isPrivilegedProfile(config)) {
      sys::UniqueFd fd = HX_TRY(fs::Open(config.Path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
      HX_TRY(fs::Fchmod(fd.get(), 0600, config.Path));
    } else {
      HX_TRY(setFileModeNoFollow(config.Path, 0600));
    }
    // A Standard configuration written by root (at enrollment, say) that needs no rewrite would
    // otherwise stay unreadable by its own service while reconcile reports success.
    if (standardConfigNeedsHandOver(config, config.Path)) {
      HX_TRY(secureLinuxStandardConfigRuntimeAccess(&config, config.Path));
    }
  }
  return CanonicalizeResult{false, config.Path};
}

}  // namespace harbex::host::config
