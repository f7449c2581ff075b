#include "host/preservation/planner.hpp"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "host/policy/predecessor.hpp"
#include "host/records/checks.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"

namespace harbex::host::preservation {

namespace fs = sys::fs;

namespace {

constexpr std::string_view kStaleBinding = "observed native policy binding is incomplete or stale";
constexpr std::string_view kPlannerRefused =
    "native preservation planner refused the verified predecessor";
constexpr std::string_view kPlanInvalid = "native preservation planner result is invalid";
constexpr std::string_view kPlanHashMismatch = "native preservation planner hash mismatch";
constexpr std::string_view kInvalidDestination = "invalid observed policy destination";
constexpr std::string_view kUnprotectedParent =
    "observed policy parent is not protected for the bound runtime";

// Reads the whole input (refusing more than the bound, counted in bytes), imports the planner
// by its file URL, and writes the JSON text of what its export returns. Anything that goes
// wrong ends node with a non-zero status.
constexpr std::string_view kPlannerLoader =
    "import { pathToFileURL } from \"node:url\";\n"
    "const chunks = [];\n"
    "let size = 0;\n"
    "for await (const chunk of process.stdin) {\n"
    "  size += chunk.length;\n"
    "  if (size > 131072) throw new Error(\"input too large\");\n"
    "  chunks.push(chunk);\n"
    "}\n"
    "const planner = await import(pathToFileURL(process.argv[1]).href);\n"
    "const input = JSON.parse(Buffer.concat(chunks).toString(\"utf8\"));\n"
    "const plan = await planner.planNativeFilePolicyPreservation(input);\n"
    "process.stdout.write(JSON.stringify(plan));\n";

sys::Json stringList(const std::vector<std::string>& items) {
  sys::Json out = sys::Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

// A plan is only asked for an observation it can be bound to: everything it names is well
// formed, and the observation is recent (not from the future, and less than the maximum age at
// `now`).
bool plannableObservation(const std::string& node, const std::string& planner, sys::TimePoint now,
                          const readback::linuxPolicyReadbackObservation& observation) {
  if (!records::absClean(node) || !records::absClean(planner)) return false;
  if (!records::policyToken(observation.DeviceID) ||
      !records::policyToken(observation.DeviceEpoch) ||
      !records::policyToken(observation.RuntimeSessionID)) {
    return false;
  }
  if (!records::absClean(observation.NativeConfigPath)) return false;
  return observation.ObservedAt <= now && now - observation.ObservedAt < kLinuxObservedPolicyMaxAge;
}

// The rules of the answer, in their order; the hash comparison comes last.
sys::Result<linuxObservedPolicyPlan> decodeObservedPolicyPlan(
    std::string_view output, const readback::linuxPolicyReadbackObservation& observation) {
  auto value = sys::DecodeFirst(output);
  if (!value) return sys::Failf("{}", kPlanInvalid);
  auto decoded = sys::DecodeRecordStrict<linuxObservedPolicyPlan>(*value);
  if (!decoded) return sys::Failf("{}", kPlanInvalid);
  const linuxObservedPolicyPlan& plan = *decoded;
  const bool valid =
      plan.Action == "materialize_observed" && !plan.BeforeHash &&
      records::sha256Hex(plan.AfterHash) && records::sha256Hex(plan.ScopeFingerprint) &&
      !plan.FingerprintUnavailableReason && plan.RuntimeSessionID == observation.RuntimeSessionID &&
      plan.Bytes.size() <= kLinuxObservedPolicyMaxBytes &&
      policy::validateExplicitNativePolicyBytes(plan.Bytes).has_value();
  if (!valid) return sys::Failf("{}", kPlanInvalid);
  return std::move(*decoded);
}

// Runs the planner: exact argv and environment, the input on standard input, both outputs
// bounded, killed with its whole process group at the limit or once an output overflows.
sys::Result<std::string> runObservedPolicyPlanner(const std::string& node,
                                                  const std::string& planner, std::string input) {
  sys::process::RunOptions run;
  run.spawn.argv = {node, "--input-type=module", "-e", std::string(kPlannerLoader), planner};
  run.spawn.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  run.spawn.new_process_group = true;
  run.input = std::move(input);
  run.timeout = kLinuxPolicyPlannerTimeout;
  run.max_output = kLinuxPolicyPlannerOutputLimit;
  run.max_error_output = kLinuxPolicyPlannerErrorLimit;
  run.stop_on_overflow = true;
  auto result = sys::process::Run(run);
  if (!result || !result->Outcome()) return sys::Failf("{}", kPlannerRefused);
  return std::move(result->output);
}

std::unexpected<sys::Error> unprotectedParent() { return sys::Failf("{}", kUnprotectedParent); }

// Every directory the walk opens below "/": root's or the runtime user's, and closed to group
// and others writing, so that nobody else can put an entry where root is about to make one.
sys::Status protectedDirectory(const fs::FileInfo& info, uid_t uid) {
  if ((info.uid != 0 && info.uid != uid) || (info.Perm() & 022) != 0) return unprotectedParent();
  return sys::Ok();
}

bool isConfigDirectory(const std::string& path, const std::string& config_directory) {
  return records::absClean(config_directory) && path == config_directory;
}

// Root is about to make the policy file `name` in `dir`, owned by the runtime user. For a
// runtime user other than root that is only sound in a directory the runtime user owns anyway,
// or, in the configuration's own directory, as the default policy file the runtime keeps there
// itself: any other name there, or any other directory of root's, would hand that user a new
// file where root-run software looks, under a name of the user's choosing.
sys::Status fileCreationAllowed(const fs::TrustedFile& dir, std::string_view name, uid_t uid,
                                const std::string& config_directory) {
  if (uid == 0) return sys::Ok();
  if (isConfigDirectory(dir.path, config_directory)) {
    if (name == kLinuxImplicitNativePolicyFileName) return sys::Ok();
    return unprotectedParent();
  }
  if (dir.info.uid == uid) return sys::Ok();
  return unprotectedParent();
}

// Root is about to make the missing directory `made` in `above`, owned by the runtime user. For
// a runtime user other than root only inside a directory that user owns, and never in the
// configuration's directory or as that directory itself: a directory of the user's in root's
// configuration tree would let it put anything there.
sys::Status directoryCreationAllowed(const fs::TrustedFile& above, const std::string& made,
                                     uid_t uid, const std::string& config_directory) {
  if (uid == 0) return sys::Ok();
  if (isConfigDirectory(above.path, config_directory) ||
      isConfigDirectory(made, config_directory)) {
    return unprotectedParent();
  }
  if (above.info.uid == uid) return sys::Ok();
  return unprotectedParent();
}

sys::Result<fs::TrustedFile> openDirectory(const std::string& path, const fs::TrustedFile* from,
                                           uid_t uid) {
  fs::TrustOptions options;
  options.from = from;
  options.kind = fs::FileKind::kDirectory;
  options.judge = [uid](const std::string&, const fs::FileInfo& info) {
    return protectedDirectory(info, uid);
  };
  return fs::OpenTrusted(path, options);
}

// The last directory of the destination, missing: made as a first version (so a kill leaves it
// absent or the runtime user's 0700 directory, never root's half-made one) in `above`.
sys::Status createLastDirectory(const fs::TrustedFile& above, const std::string& name, uid_t uid) {
  fs::FirstDirectoryOptions options;
  options.mode = 0700;
  options.owner = fs::FileOwner{uid, static_cast<gid_t>(-1)};
  auto made = fs::CreateFirstDirectory(above, name, options);
  // Made meanwhile by someone else: whatever is there is judged like any existing directory.
  if (!made && !made.error().Is(EEXIST)) return std::unexpected(made.error());
  return sys::Ok();
}

}  // namespace

std::string linuxObservedPolicyPlannerInput(
    const readback::linuxPolicyReadbackObservation& observation, sys::TimePoint now) {
  const long long now_ms =
      std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  sys::Json predecessor = sys::Json::object();
  predecessor["allowedDirectories"] = stringList(observation.AllowedDirectories);
  predecessor["allowedFiles"] = stringList(observation.AllowedFiles);
  predecessor["blockedCommands"] = stringList(observation.BlockedCommands);
  predecessor["deviceEpoch"] = observation.DeviceEpoch;
  predecessor["deviceId"] = observation.DeviceID;
  predecessor["observedAt"] = sys::FormatRFC3339Nano(observation.ObservedAt);
  predecessor["runtimeSessionId"] = observation.RuntimeSessionID;
  predecessor["source"] = "effective_runtime_readback";
  sys::Json input = sys::Json::object();
  input["existingBytes"] = nullptr;
  input["expectedDeviceEpoch"] = observation.DeviceEpoch;
  input["expectedDeviceId"] = observation.DeviceID;
  input["expectedExistingHash"] = nullptr;
  input["nowMs"] = now_ms;
  input["platform"] = "linux";
  input["predecessor"] = std::move(predecessor);
  return sys::EncodeCompact(input);
}

sys::Result<linuxObservedPolicyPlan> linuxCheckObservedPolicyPlan(
    std::string_view output, const readback::linuxPolicyReadbackObservation& observation) {
  linuxObservedPolicyPlan plan = HX_TRY(decodeObservedPolicyPlan(output, observation));
  // The upper-case form of the right digest is refused here too: the hash is compared as text.
  if (sys::SHA256Hex(plan.Bytes) != plan.AfterHash) return sys::Failf("{}", kPlanHashMismatch);
  return plan;
}

sys::Result<linuxObservedPolicyPlan> linuxPlanObservedNativePolicy(
    const std::string& node, const std::string& planner, sys::TimePoint now,
    const readback::linuxPolicyReadbackObservation& observation) {
  if (!plannableObservation(node, planner, now, observation)) {
    return sys::Failf("{}", kStaleBinding);
  }
  std::string input = linuxObservedPolicyPlannerInput(observation, now);
  const std::string output = HX_TRY(runObservedPolicyPlanner(node, planner, std::move(input)));
  return linuxCheckObservedPolicyPlan(output, observation);
}

std::string linuxObservedPolicyConfigDirectory(const config::AgentConfig& config) {
  return sys::path::Clean(sys::path::Dir(config.Path));
}

namespace {

// The walk to the destination's last parent, every directory judged on its descriptor. A
// missing last parent is made when `create` (and its descriptor returned); without it, one that
// could be made is answered by nothing, having been judged as its creation would be.
sys::Result<std::optional<fs::TrustedFile>> destinationParent(const std::string& path,
                                                              long long runtime_uid,
                                                              const std::string& config_directory,
                                                              bool create) {
  // (uid_t)-1 is no user: it is what chown takes for "leave the owner as it is".
  if (!records::absClean(path) || path == "/" || runtime_uid < 0 ||
      runtime_uid >= static_cast<long long>(static_cast<uid_t>(-1))) {
    return sys::Failf("{}", kInvalidDestination);
  }
  const uid_t uid = static_cast<uid_t>(runtime_uid);
  const std::string parent = sys::path::Dir(path);
  if (parent == "/") {
    // "/" itself is not judged, but it is where the entry would be made.
    fs::TrustedFile root = HX_TRY(openDirectory("/", nullptr, uid));
    HX_TRY(fileCreationAllowed(root, sys::path::Base(path), uid, config_directory));
    return std::optional<fs::TrustedFile>(std::move(root));
  }

  const std::string above_path = sys::path::Dir(parent);
  const std::string name = sys::path::Base(parent);
  auto opened_above = openDirectory(above_path, nullptr, uid);
  if (!opened_above && opened_above.error().Code() == ENOENT && uid != 0 &&
      records::absClean(config_directory) &&
      (above_path == config_directory || sys::path::Within(config_directory, above_path))) {
    // Whatever is missing on the way would have to be made inside the configuration's
    // directory, where a runtime user other than root is never given a directory: refused as
    // that, not as a missing directory.
    return unprotectedParent();
  }
  if (!opened_above) return std::unexpected(opened_above.error());
  fs::TrustedFile above = std::move(*opened_above);
  if (above_path != "/") HX_TRY(protectedDirectory(above.info, uid));

  auto last = openDirectory(name, &above, uid);
  if (!last && last.error().Code() == ENOENT) {
    // Judged before anything is made, so a refusal leaves nothing behind.
    HX_TRY(directoryCreationAllowed(above, parent, uid, config_directory));
    if (!create) return std::optional<fs::TrustedFile>();
    HX_TRY(createLastDirectory(above, name, uid));
    last = openDirectory(name, &above, uid);
  }
  if (!last) return std::unexpected(last.error());
  HX_TRY(protectedDirectory(last->info, uid));
  HX_TRY(fileCreationAllowed(*last, sys::path::Base(path), uid, config_directory));
  return std::optional<fs::TrustedFile>(std::move(*last));
}

}  // namespace

sys::Result<fs::TrustedFile> linuxPolicyDestinationParent(const std::string& path,
                                                          long long runtime_uid,
                                                          const std::string& config_directory) {
  auto parent = destinationParent(path, runtime_uid, config_directory, /*create=*/true);
  if (!parent) return std::unexpected(parent.error());
  // With create, the parent is made or refused: never left to be made.
  if (!parent->has_value()) return sys::Failf("{}", kInvalidDestination);
  return std::move(parent->value());
}

sys::Status linuxJudgeObservedPolicyDestination(const std::string& path, long long runtime_uid,
                                                const std::string& config_directory) {
  const std::optional<fs::TrustedFile> parent =
      HX_TRY(destinationParent(path, runtime_uid, config_directory, /*create=*/false));
  // A parent still to be made holds nothing yet.
  if (!parent) return sys::Ok();
  auto there = fs::LstatAt(*parent, sys::path::Base(path));
  if (there) {
    // The words the exclusive create would refuse it with.
    return sys::Fail(sys::Error::Wrap("native policy create-new conflict",
                                      sys::Error::FromErrno("open", path, EEXIST)));
  }
  if (!there.error().IsNotExist()) return std::unexpected(there.error());
  return sys::Ok();
}

sys::Result<fs::FileInfo> linuxCreateObservedNativePolicy(const std::string& path,
                                                          std::string_view bytes,
                                                          long long runtime_uid,
                                                          const std::string& config_directory) {
  if (!policy::validateExplicitNativePolicyBytes(bytes)) {
    return sys::Failf("invalid materialized policy bytes");
  }
  const fs::TrustedFile parent =
      HX_TRY(linuxPolicyDestinationParent(path, runtime_uid, config_directory));
  fs::FileInfo created;
  fs::FirstVersionOptions options;
  options.mode = 0600;
  options.owner = fs::FileOwner{static_cast<uid_t>(runtime_uid), static_cast<gid_t>(-1)};
  options.created = &created;
  auto made = fs::CreateFirstVersion(parent, sys::path::Base(path), bytes, options);
  if (!made) {
    // Once the file has its name (only the directory sync failed) it stays and the error is
    // the system's; before that, nothing was made under the name.
    if (created.nlink != 0) return std::unexpected(made.error());
    return sys::Fail(sys::Error::Wrap("native policy create-new conflict", made.error()));
  }
  return created;
}

}  // namespace harbex::host::preservation
