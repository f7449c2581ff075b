/*
 * Establishes what is running and who is acting, and refuses on the first doubt. An inspection
 * walks from the systemd unit to its main process, the one Node child, the script that child was
 * started with and the installer slot behind it, and ties each link to a recorded path or digest
 * before filling one runtime snapshot. The candidate functions check the acting executable and its
 * planner scripts against the manifest of their own slot. The health functions judge the report
 * the runtime writes about itself. Two further functions copy a snapshot into a readback binding
 * and compare a later observation with the live processes. All of it reads and compares; no file,
 * unit or process is changed here.
 */
#include "host/preservation/runtime.hpp"

#include <functional>
#include <set>
#include <vector>

#include "host/config/capabilities.hpp"
#include "host/config/paths.hpp"
#include "host/policy/predecessor.hpp"
#include "host/readback/files.hpp"
#include "host/readback/probes.hpp"
#include "host/records/checks.hpp"
#include "host/records/files.hpp"
#include "host/release/agent_health.hpp"
#include "host/release/runtime_attestation.hpp"
#include "host/trust/rules.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/json.hpp"
#include "sys/path.hpp"
#include "sys/proc.hpp"
#include "sys/process.hpp"
#include "sys/record.hpp"
#include "sys/text.hpp"

namespace harbex::host::preservation {

namespace {

namespace fs = sys::fs;
namespace path = sys::path;

// These paths are relative to a release slot and double as manifest keys: the same text is joined
// to the slot to find the file and looked up in the manifest to find its expected digest.
constexpr std::string_view kPlannerScript = "dist/src/native-file-policy.js";
constexpr std::string_view kPlannerDependency = "dist/src/owner-file-access-policy.js";
constexpr std::string_view kRuntimeEntry = "dist/src/agent-cli.js";
// The Node executable must begin with this prefix and end with the suffix below; what stands
// between them is not compared with a particular version.
constexpr std::string_view kBundledNodePrefix = "/opt/harbex/runtimes/node-v";
constexpr std::string_view kBundledNodeSuffix = "/bin/node";
// Readers ask for one byte more than this, so a file that was cut short is told from one that just
// fits: 4096 bytes pass, 4097 are refused.
constexpr size_t kProcListMaxBytes = 4096;
// Bounds how many threads of the host process are searched for children. Beyond it the child
// counts as unidentifiable, rather than being chosen from part of the lists.
constexpr size_t kMaxTaskLists = 4096;

// The sixteen properties the inspection reads, in the order it judges them.
const std::vector<std::string> kInspectedProperties = {
    "LoadState",         "ActiveState",         "MainPID",         "FragmentPath",
    "Environment",       "EnvironmentFiles",    "PassEnvironment", "UnsetEnvironment",
    "PAMName",           "RootDirectory",       "RootImage",       "BindPaths",
    "BindReadOnlyPaths", "TemporaryFileSystem", "PrivateTmp",      "ProtectHome"};

// What a predecessor's unit may not use: each changes the environment or the file system the
// runtime sees, so a policy path read from the unit would not be the file the runtime reads.
constexpr std::string_view kBlankProperties[] = {
    "EnvironmentFiles", "PassEnvironment",   "UnsetEnvironment",
    "PAMName",          "RootDirectory",     "RootImage",
    "BindPaths",        "BindReadOnlyPaths", "TemporaryFileSystem"};

// A fixed message that keeps why it failed reachable through the chain without printing it.
sys::Error failure(std::string_view message) { return sys::Error(std::string(message)); }
sys::Error failure(std::string_view message, const sys::Error& cause) {
  return sys::Error::WithCause(std::string(message), cause);
}

sys::Result<release::LinuxSlotMetadata> decodeSlotMetadata(std::string_view bytes) {
  sys::Json value = HX_TRY(sys::Decode(bytes));
  return release::LinuxSlotMetadata::FromJson(value);
}

// The manifest's digest of `key`; empty when it names none (no digest equals that).
std::string manifestHash(const release::LinuxSlotMetadata& metadata, std::string_view key) {
  auto it = metadata.FileHashes.find(std::string(key));
  return it == metadata.FileHashes.end() ? std::string() : it->second;
}

// `present` separates a variable set to an empty string from one that is not set. The returned
// text is empty in both cases, so callers that care must test the flag.
std::string envValue(const policy::SystemdEnvironment& env, const std::string& name,
                     bool& present) {
  auto it = env.find(name);
  present = it != env.end();
  return present ? it->second : std::string();
}

bool envSet(const policy::SystemdEnvironment& env, const std::string& name) {
  return env.find(name) != env.end();
}

// ---- the inspection, step by step ------------------------------------------------------------

class Inspection {
 public:
  // Keeps references to the directories and the configuration and a pointer to the candidate, so
  // all three must outlive `Run`. A null candidate means a committed predecessor is inspected;
  // otherwise the service is expected to be running under that candidate's hold, with its
  // transaction activated but not yet committed.
  Inspection(const fs::PlanDirectories& places, const config::AgentConfig& config,
             bool explicit_policy, const linuxPolicyPreparationCandidateRelease* candidate)
      : places_(places), config_(config), explicit_(explicit_policy), candidate_(candidate) {}

  // Each step relies on fields left by earlier ones: the unit bytes and the release feed
  // `hostImage`, the main process feeds `runtimeChild`, the entry gives the root in
  // `entryBinding`, and the journal read from that root gives the slot for the alias and manifest
  // checks. Moving a step up would make it compare against empty values. The result is moved out
  // at the end, so an object serves one run.
  sys::Result<linuxPolicyPreparationRuntime> Run() {
    HX_TRY(enrollment());
    HX_TRY(unitAndProperties());
    HX_TRY(environment());
    HX_TRY(boundRelease());
    HX_TRY(hostImage());
    HX_TRY(hostProcess());
    HX_TRY(runtimeChild());
    HX_TRY(runtimeGroup());
    HX_TRY(runtimeImageAndEntry());
    HX_TRY(serviceCgroup());
    HX_TRY(entryBinding());
    HX_TRY(installerJournal());
    HX_TRY(entryAlias());
    HX_TRY(entryManifest());
    HX_TRY(nodeImage());
    fill();
    HX_TRY(currentLink());
    return std::move(out_);
  }

 private:
  // The path is later compared with the unit's environment and the configuration selects the
  // service name, so a malformed enrollment is refused before systemd is asked anything.
  sys::Status enrollment() {
    if (!records::absClean(config_.Path) || !records::policyToken(config_.DeviceID)) {
      return sys::Failf("native policy predecessor enrollment is unavailable");
    }
    return sys::Ok();
  }

  sys::Status unitAndProperties() {
    unit_ = systemd::linuxServiceNameForConfig(config_);
    unit_path_ = config::serviceUnitPath(unit_);
    // The unit is read once and its bytes are kept. The executable parsed from it and the digest
    // put in the snapshot therefore describe the same content, even if the file is replaced during
    // the inspection.
    policy::NativePolicyFileSnapshot unit =
        HX_TRY(policy::readProtectedNativePolicyUnitIn(places_, unit_path_));
    unit_bytes_ = std::move(unit.bytes);
    props_ = HX_TRY(systemd::systemctlProperties(unit_, kInspectedProperties));
    // The fragment path must equal the path just read. Otherwise systemd would have loaded its
    // unit from somewhere else, and the bytes in hand would say nothing about the running service.
    if (systemd::unitProperty(props_, "LoadState") != "loaded" ||
        systemd::unitProperty(props_, "ActiveState") != "active" ||
        systemd::unitProperty(props_, "FragmentPath") != unit_path_) {
      return sys::Failf("native policy predecessor service is not active and lifecycle-owned");
    }
    for (std::string_view name : kBlankProperties) {
      if (!sys::TrimSpace(systemd::unitProperty(props_, std::string(name))).empty()) {
        return sys::Failf("unsupported predecessor environment or filesystem view: {}", name);
      }
    }
    // Empty, "no" and "false" mean that the service sees the ordinary directories. Any other value
    // is refused, which covers "yes" as well as settings such as "read-only" or "tmpfs" for
    // ProtectHome.
    for (std::string_view name : {"PrivateTmp", "ProtectHome"}) {
      const std::string value = systemd::unitProperty(props_, std::string(name));
      if (!value.empty() && value != "no" && value != "false") {
        return sys::Failf("unsupported predecessor filesystem view: {}", name);
      }
    }
    return sys::Ok();
  }

  sys::Status environment() {
    const policy::SystemdEnvironment env =
        HX_TRY(policy::parseSystemdEnvironment(systemd::unitProperty(props_, "Environment")));
    // Both names must be set and both must hold the enrolled path. One of them missing is refused
    // just like one that differs, so the two can't lead to different enrollments.
    bool harbex_set = false, tovrel_set = false;
    const std::string harbex = envValue(env, "HARBEX_CONFIG", harbex_set);
    const std::string tovrel = envValue(env, "TOVREL_CONFIG", tovrel_set);
    if (!harbex_set || !tovrel_set || harbex != config_.Path || tovrel != config_.Path) {
      return sys::Failf("native policy predecessor enrollment path is not unit-bound");
    }
    HX_TRY(policyKeys(env));
    return readbackKeys(env);
  }

  sys::Status policyKeys(const policy::SystemdEnvironment& env) {
    bool harbex_set = false, tovrel_set = false;
    const std::string harbex = envValue(env, "HARBEX_NATIVE_CONFIG", harbex_set);
    const std::string tovrel = envValue(env, "TOVREL_NATIVE_CONFIG", tovrel_set);
    // An implicit policy means that none of these names is set at all; a name set to an empty
    // string is refused too. As the two readback names are among them, a service under a candidate
    // hold, which must set both, can pass the inspection in explicit mode only.
    if (!explicit_) {
      if (harbex_set || tovrel_set || envSet(env, "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE") ||
          envSet(env, "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET")) {
        return sys::Failf(
            "predecessor has an explicit or partial native policy configuration; reconciliation "
            "required");
      }
      return sys::Ok();
    }
    // One name is enough, but two must agree. With /a under either name the path is /a, with /a
    // under both it is still /a, while /a and /b, or neither name, are refused.
    if ((!harbex_set && !tovrel_set) || (harbex_set && tovrel_set && harbex != tovrel)) {
      return sys::Failf("predecessor explicit native policy path is absent or ambiguous");
    }
    const std::string policy = harbex_set ? harbex : tovrel;
    if (!records::absClean(policy)) {
      return sys::Failf("predecessor explicit native policy path is not canonical");
    }
    // The read proves that the policy file can be had under the rules for protected files. Its
    // content is dropped and just the path goes into the snapshot, so a caller that needs the
    // bytes reads them itself.
    if (auto snapshot = policy::readNativePolicySnapshotIn(places_, policy); !snapshot) {
      return sys::Fail(sys::Error::Wrap("predecessor explicit policy snapshot is unavailable",
                                        snapshot.error()));
    }
    policy_path_ = policy;
    return sys::Ok();
  }

  // A readback channel already on the unit belongs to another operation; under a candidate
  // hold the unit must name exactly that hold's files, and nothing else counts as the hold.
  sys::Status readbackKeys(const policy::SystemdEnvironment& env) {
    bool control_set = false, socket_set = false;
    const std::string control =
        envValue(env, "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE", control_set);
    const std::string socket =
        envValue(env, "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET", socket_set);
    // Without a candidate both names must be absent; with one, both must be set and equal the
    // paths of its hold. A unit that sets just the control file fails in either case.
    const bool ok = candidate_ == nullptr
                        ? !control_set && !socket_set
                        : control_set && socket_set && control == candidate_->HoldControlPath &&
                              socket == candidate_->HoldSocketPath;
    if (!ok) return sys::Failf("predecessor has an existing native policy readback activation");
    return sys::Ok();
  }

  // Settles which release the later steps compare with. For a predecessor the active and the
  // desired release must both exist and be the same, since a difference means that a switch is
  // still under way and the running files could change during the inspection.
  sys::Status boundRelease() {
    if (candidate_ != nullptr) return candidateRelease();
    release::LinuxRuntimeAttestation attestation =
        HX_TRY(release::loadLinuxRuntimeAttestation(&config_));
    if (!attestation.Active || !attestation.Desired ||
        !release::sameHostRelease(attestation.Active, attestation.Desired)) {
      return sys::Failf("predecessor native activation is not stable");
    }
    release_ = *attestation.Active;
    return sys::Ok();
  }

  // A candidate isn't committed yet, so its release comes from the caller's record and is accepted
  // after the installer's transaction status confirms it as activated. The test for a present
  // transaction is also what lets `entryBinding` and `installerJournal` dereference it without
  // asking again.
  sys::Status candidateRelease() {
    const release::HostReleaseRecord& record = candidate_->Release;
    const auto& transaction = candidate_->Transaction;
    if (!transaction || !records::sha256Hex(record.SHA256) || record.Sequence == 0 ||
        record.Sequence != transaction->Sequence ||
        !records::sha256Hex(transaction->ArchiveSHA256)) {
      return sys::Failf("candidate native activation transaction is incomplete");
    }
    // The fields compared above all come from the caller and show just that its record is
    // consistent. This call holds that record against the status of the transaction itself.
    auto proof = release::validateLinuxRuntimeTransactionStatus(
        transaction->Root, transaction->Helper, transaction->TransactionID,
        release::LinuxInstallerStatus::kActivated, record);
    if (!proof) {
      return sys::Fail(
          sys::Error::Wrap("candidate native activation transaction is not exact", proof.error()));
    }
    release_ = record;
    return sys::Ok();
  }

  // Ties three things together: the executable named in the unit, the path in the release record
  // and the digest of the file on disk. The root check comes first, so a path outside the owned
  // release root is refused before its file is hashed.
  sys::Status hostImage() {
    if (!systemd::ownedLinuxHostExecutable(release_.Path)) {
      return sys::Failf("predecessor host image lies outside the owned release root");
    }
    auto exec = systemd::parseSystemdExecStartExecutable(unit_bytes_);
    if (!exec || *exec != release_.Path) {
      return sys::Failf("predecessor unit and native activation disagree");
    }
    host_path_ = *exec;
    auto digest = readback::linuxPolicyReadbackHashIn(places_, release_.Path);
    if (!digest || *digest != release_.SHA256) {
      return sys::Failf("predecessor host image digest does not match its native activation");
    }
    host_sha256_ = *digest;
    return sys::Ok();
  }

  sys::Status hostProcess() {
    // systemd reports 0 when a service has no main process, and 1 is the init process, so neither
    // can be the host.
    auto pid = sys::Atoi(systemd::unitProperty(props_, "MainPID"));
    if (!pid || *pid <= 1) return sys::Failf("predecessor MainPID is invalid");
    auto main = readback::linuxPolicyReadbackProcessFor(*pid);
    // Exactly "<release> run": a service started with any further argument (a predecessor
    // wait, a dry run) is not the installed service.
    if (!main || main->UID != main->EUID || main->Executable != release_.Path ||
        main->Args.size() != 2 || main->Args[0] != release_.Path || main->Args[1] != "run") {
      return sys::Failf("predecessor host process is not the installed service");
    }
    // Both sides are yes or no, and they must agree. A privileged profile running as user 1000 is
    // refused, and so is an unprivileged profile running as root.
    if (config::isPrivilegedProfile(config_) != (main->EUID == 0)) {
      return sys::Failf(
          "predecessor process privilege does not match the existing enrolled profile");
    }
    main_ = std::move(*main);
    return sys::Ok();
  }

  // The id comes from the thread lists, and the process is then read separately. Its parent is
  // checked again because the child could have exited in between and its id been given to another
  // process. Exactly two arguments are required, which is why the next steps may read `Args[1]`
  // without a length check.
  sys::Status runtimeChild() {
    const long long child_pid = HX_TRY(linuxPolicyPreparationRuntimeChild("/proc", main_.PID));
    auto child = readback::linuxPolicyReadbackProcessFor(child_pid);
    if (!child || child->PPID != main_.PID || child->UID != main_.UID ||
        child->EUID != main_.EUID || child->Args.size() != 2 ||
        child->Args[0] != child->Executable) {
      return sys::Failf("predecessor Node child identity unavailable");
    }
    child_ = std::move(*child);
    return sys::Ok();
  }

  // The Gid line of a process status has four numbers: real, effective, saved and file-system
  // group. The first two must be equal, so "1000 1000 1000 1000" yields 1000, while "1000 0 0 0"
  // is refused.
  sys::Status runtimeGroup() {
    auto status = sys::proc::ReadStatus(child_.PID);
    if (!status) return sys::Failf("predecessor runtime group unavailable");
    const std::optional<std::vector<std::string>> gid = sys::proc::ParseStatusIds(*status).gid;
    if (!gid) return sys::Failf("predecessor runtime group missing");
    if (gid->size() != 4 || (*gid)[0] != (*gid)[1]) {
      return sys::Failf("predecessor runtime effective group differs");
    }
    gid_ = HX_TRY(sys::Atoi((*gid)[0]));
    return sys::Ok();
  }

  sys::Status runtimeImageAndEntry() {
    const std::string& node = child_.Executable;
    // The entry is kept as it stands on the command line, and the resolved path is stored beside
    // it. The first shows which alias started the runtime, the second which file is to be hashed
    // and matched to a slot.
    entry_ = child_.Args[1];
    if (!node.starts_with(kBundledNodePrefix) || !node.ends_with(kBundledNodeSuffix) ||
        !records::absClean(entry_)) {
      return sys::Failf("predecessor Node image or entrypoint is outside the installed runtime");
    }
    auto resolved = fs::EvalSymlinks(entry_);
    if (!resolved) {
      return sys::Fail(
          failure("predecessor runtime entrypoint cannot be resolved", resolved.error()));
    }
    resolved_ = std::move(*resolved);
    return sys::Ok();
  }

  // Both files are compared as whole texts, so each line of the child's membership must match the
  // host's. An empty text is refused because two empty ones would be equal without proving
  // anything. The child needs no size check of its own: it must equal a text already found within
  // the limit.
  sys::Status serviceCgroup() {
    auto main = fs::ReadFileLimit(fmt::format("/proc/{}/cgroup", main_.PID), kProcListMaxBytes + 1);
    if (!main) return sys::Failf("predecessor service cgroup unavailable");
    auto child =
        fs::ReadFileLimit(fmt::format("/proc/{}/cgroup", child_.PID), kProcListMaxBytes + 1);
    if (!child || main->empty() || main->size() > kProcListMaxBytes || *child != *main) {
      return sys::Failf("predecessor child does not belong to the native service cgroup");
    }
    cgroup_ = std::move(*main);
    return sys::Ok();
  }

  sys::Status entryBinding() {
    // The installer root is derived from the entry as started, not from its resolved path, and the
    // journal, the alias and the current link are then all looked up beneath it.
    root_ = release::linuxRuntimeTransactionRoot(entry_);
    if (candidate_ == nullptr) {
      // No committed transaction vouches for a release of sequence 0: the lookup answers 0 on
      // any doubt, so that answer never binds.
      const uint64_t sequence =
          release::linuxRuntimeReleaseSequenceForRoot(root_, resolved_, release_);
      if (sequence == 0 || sequence != release_.Sequence) {
        return sys::Failf("predecessor entrypoint is not bound to a committed installer release");
      }
      return sys::Ok();
    }
    const release::LinuxRuntimeTransaction& transaction = *candidate_->Transaction;
    // The one acceptable location is built from the transaction: the root, "releases", a slot name
    // made of the sequence and the archive digest, then the runtime entry. Another slot of the
    // same root is refused even if its files are identical.
    const std::string slot_entry = path::Join(
        {root_, "releases",
         release::fmtReleaseSlot(transaction.Sequence, transaction.ArchiveSHA256), kRuntimeEntry});
    if (root_.empty() || root_ != transaction.Root || resolved_ != slot_entry) {
      return sys::Failf("candidate entrypoint is outside its exact activated archive slot");
    }
    return sys::Ok();
  }

  // The journal must be in the state that fits the mode: activated for a candidate, committed for
  // a predecessor. A candidate must also match it in transaction id, sequence and archive digest,
  // since another transaction could be in the activated state as well. The slot recorded in the
  // journal is what the alias and manifest checks build on.
  sys::Status installerJournal() {
    constexpr std::string_view unbound =
        "installer runtime transaction is not bound to this predecessor/candidate";
    journal_ = HX_TRY(release::readLinuxInstallerJournal(
        root_, {"predecessor installer journal unavailable", unbound}));
    using Status = release::LinuxInstallerStatus;
    bool bound =
        journal_.Status == (candidate_ != nullptr ? Status::kActivated : Status::kCommitted);
    if (bound && candidate_ != nullptr) {
      const release::LinuxRuntimeTransaction& transaction = *candidate_->Transaction;
      bound = journal_.TransactionID == transaction.TransactionID &&
              journal_.Sequence == transaction.Sequence &&
              journal_.ArchiveSHA256 == transaction.ArchiveSHA256;
    }
    if (!bound) return sys::Fail(failure(unbound));
    return sys::Ok();
  }

  // The runtime may be started through the root's "current" link; any other alias could point
  // the inspection at files that are not the ones the installer committed.
  sys::Status entryAlias() {
    // A runtime started by its real path went through no link, so there is no alias to judge.
    if (entry_ == resolved_) return sys::Ok();
    if (entry_ != path::Join({root_, "current", kRuntimeEntry}) ||
        resolved_ != path::Join({journal_.Slot, kRuntimeEntry})) {
      return sys::Failf("unrecognized predecessor runtime alias");
    }
    // A failed lookup leaves `link` empty and ends in the same refusal as an entry that is not a
    // symlink. The owner and the root directory are judged afterwards, because whoever may replace
    // the link decides which slot the next start uses.
    std::optional<fs::FileInfo> link;
    if (auto info = records::activationEntryStatusIn(places_.At(root_), "current"); info) {
      link = *info;
    }
    if (!link || !link->IsSymlink()) return sys::Failf("predecessor current link is unavailable");
    if (link->uid != 0 || !release::validateLinuxImmutableDirectory(root_)) {
      return sys::Failf("predecessor current link is not installer-owned");
    }
    return sys::Ok();
  }

  // Uses one manifest to bind the native host and the runtime entry to the same slot. The host
  // digest was already matched to the file on disk in `hostImage`, so comparing it with the
  // manifest is enough here; the entry has not been hashed before and is hashed now.
  sys::Status entryManifest() {
    const std::string& slot = journal_.Slot;
    const std::string bytes = HX_TRY(release::readLinuxSlotMetadata(slot));
    constexpr std::string_view unbound =
        "predecessor runtime manifest does not bind the native host";
    // The path relative to the slot is the manifest key: slot /s and entry
    // /s/dist/src/agent-cli.js give dist/src/agent-cli.js. A result that begins with ".." lies
    // outside the slot, where the manifest has no say.
    auto relative = path::Rel(slot, resolved_);
    if (!relative || relative->starts_with("..")) return sys::Fail(failure(unbound));
    auto metadata = decodeSlotMetadata(bytes);
    if (!metadata) return sys::Fail(failure(unbound, metadata.error()));
    if (manifestHash(*metadata, release::kLinuxSlotHostExecutable) != release_.SHA256) {
      return sys::Fail(failure(unbound));
    }
    auto digest = readback::linuxPolicyReadbackHashIn(places_, resolved_);
    if (!digest || *digest != manifestHash(*metadata, *relative)) {
      return sys::Failf("predecessor entrypoint digest mismatch");
    }
    entry_sha256_ = *digest;
    return sys::Ok();
  }

  // Node lives outside the release slot, so its digest is recorded in the snapshot and not looked
  // up in the slot's manifest. A failure means that the image could not be hashed under the rules
  // of the readback reader.
  sys::Status nodeImage() {
    auto digest = readback::linuxPolicyReadbackHashIn(places_, child_.Executable);
    if (!digest)
      return sys::Fail(failure("predecessor Node image is not protected", digest.error()));
    node_sha256_ = *digest;
    return sys::Ok();
  }

  // Copies what the steps collected, so it must run after all of them. In implicit mode
  // `PolicyPath` stays empty.
  void fill() {
    out_.Config = config_;
    out_.UnitPath = unit_path_;
    out_.UnitSHA256 = sys::SHA256Hex(unit_bytes_);
    out_.HostPath = host_path_;
    out_.HostSHA256 = host_sha256_;
    out_.NodePath = child_.Executable;
    out_.NodeSHA256 = node_sha256_;
    out_.EntryResolved = resolved_;
    out_.Entry = entry_;
    out_.EntrySHA256 = entry_sha256_;
    out_.PolicyPath = policy_path_;
    out_.UnitBytes = unit_bytes_;
    // The order is host id, child id, host start, child start, cgroup. The start values travel
    // with the ids because the kernel reuses ids: the same number with another start is a
    // different process.
    out_.RuntimeIdentity() = {main_.PID, child_.PID, main_.Start, child_.Start, cgroup_};
    out_.RuntimeUID = child_.UID;
    out_.RuntimeGID = gid_;
    out_.Properties = props_;
  }

  // Records the link even when the runtime was started by its real path. The target is kept as
  // written in the link, unresolved, and the digest covers that text rather than any file behind
  // it, so a later comparison notices a link that was pointed elsewhere.
  sys::Status currentLink() {
    const std::string link = path::Join({root_, "current"});
    auto target = fs::Readlink(link);
    if (!target) {
      return sys::Fail(failure("installed runtime current link unavailable", target.error()));
    }
    out_.CurrentLink = link;
    out_.CurrentTarget = *target;
    out_.CurrentTargetSHA256 = sys::SHA256Hex(*target);
    return sys::Ok();
  }

  const fs::PlanDirectories& places_;
  const config::AgentConfig& config_;
  const bool explicit_;
  // Null when a predecessor is inspected; each step that differs between the two modes branches on
  // this.
  const linuxPolicyPreparationCandidateRelease* candidate_;

  std::string unit_;
  std::string unit_path_;
  std::string unit_bytes_;
  systemd::UnitProperties props_;
  std::string policy_path_;
  // The release that the attestation or the candidate claims. Host path, host digest and sequence
  // are all judged against it, so it must be set before `hostImage`.
  release::HostReleaseRecord release_;
  std::string host_path_;
  std::string host_sha256_;
  readback::linuxPolicyReadbackProcess main_;
  readback::linuxPolicyReadbackProcess child_;
  long long gid_ = 0;
  // The argument the child was started with, which may pass through the "current" link;
  // `resolved_` is the same file with links followed.
  std::string entry_;
  std::string resolved_;
  std::string cgroup_;
  std::string root_;
  release::LinuxInstallerJournal journal_;
  std::string entry_sha256_;
  std::string node_sha256_;
  linuxPolicyPreparationRuntime out_;
};

// ---- the health report -----------------------------------------------------------------------

// The runtime's report as Go decodes it into a struct: keys matched ignoring case, other keys
// ignored, a value of the wrong kind a failure, a null or missing key left unset (for the three
// pointers: absent, which no check accepts). The report's keys and the two counts of its work.
struct healthReport : release::linuxAgentHealthReport {
  std::optional<long long> Inflight;
  std::optional<long long> ActiveSessions;

  static constexpr auto Fields() {
    using R = healthReport;
    return sys::Record<R>("linuxPolicyPreparationHealth", "host.linuxPolicyPreparationHealth",
                          sys::EmbedBase<release::linuxAgentHealthReport>(),
                          sys::Field("inflight", &R::Inflight),
                          sys::Field("active_sessions", &R::ActiveSessions));
  }
};

sys::Result<healthReport> decodeHealth(std::string_view bytes) {
  const sys::Json value = HX_TRY(sys::DecodeFirst(bytes));
  // A JSON null becomes an empty report instead of a decoding error. It is still refused later,
  // because a report that doesn't state a connection fails the check.
  if (value.is_null()) return healthReport{};
  if (!value.is_object()) return sys::Failf("health report is not an object");
  return sys::DecodeRecord<healthReport>(value);
}

}  // namespace

// ---- who is acting ---------------------------------------------------------------------------

sys::Result<linuxPolicyPreparationCandidate> nativePolicyPreparationCandidateFor(
    const std::string& executable, const linuxPolicySlotMetadataReader& metadata_reader,
    const linuxPolicySlotHashReader& hash_reader) {
  // The executable must sit in a directory called "native-host" directly inside its slot, as the
  // slot is found by going up two levels: /r/s/native-host/h gives /r/s. From any other place the
  // manifest of an unrelated directory would be consulted.
  if (!records::absClean(executable) || path::Base(path::Dir(executable)) != "native-host") {
    return sys::Failf("preservation must run from the verified installer slot");
  }
  const std::string slot = path::Dir(path::Dir(executable));
  const std::string bytes = HX_TRY(metadata_reader(slot));
  auto metadata = decodeSlotMetadata(bytes);
  if (!metadata || metadata->Schema != 1) {
    return sys::Fail(metadata
                         ? failure("candidate release manifest unavailable")
                         : failure("candidate release manifest unavailable", metadata.error()));
  }
  // The manifest is looked up under "native-host/" and the executable's own file name, so a binary
  // that was renamed finds no entry. The missing entry yields an empty digest, which no real
  // digest equals.
  auto own = hash_reader(executable, slot);
  if (!own || *own != manifestHash(*metadata, "native-host/" + path::Base(executable))) {
    return sys::Failf("candidate native host manifest mismatch");
  }
  // Both scripts are checked, not just the planner: the path returned below leads to code whose
  // result becomes the device's policy, and a changed file beside it could alter that result.
  for (std::string_view key : {kPlannerScript, kPlannerDependency}) {
    auto digest = hash_reader(path::Join({slot, key}), slot);
    if (!digest || *digest != manifestHash(*metadata, key)) {
      return sys::Failf("candidate pure planner dependency manifest mismatch");
    }
  }
  return linuxPolicyPreparationCandidate{path::Join({slot, kPlannerScript}), *own};
}

sys::Result<linuxPolicyPreparationCandidate> nativePolicyPreparationCandidateWithReaders(
    const linuxPolicySlotMetadataReader& metadata, const linuxPolicySlotHashReader& hash) {
  // The candidate is whatever executable this process runs from, so a caller cannot name another
  // one. The two readers decide how the slot's manifest and files are opened.
  const std::string executable = HX_TRY(sys::process::Executable());
  return nativePolicyPreparationCandidateFor(executable, metadata, hash);
}

sys::Result<linuxPolicyPreparationCandidate> nativePolicyPreparationCandidate() {
  return nativePolicyPreparationCandidateIn(fs::PlanDirectories());
}

sys::Result<linuxPolicyPreparationCandidate> nativePolicyPreparationCandidateIn(
    const fs::PlanDirectories& places) {
  // The reader interface also passes the slot, which this hash function doesn't need. Capturing
  // `places` by reference is fine because the readers are used up before this call returns.
  return nativePolicyPreparationCandidateWithReaders(
      release::readLinuxSlotMetadata, [&places](const std::string& file, const std::string&) {
        return readback::linuxPolicyReadbackHashIn(places, file);
      });
}

// Applies the same checks to a slot that has not been activated yet; the layout and digest rules
// stay the same and just the two readers differ.
sys::Result<linuxPolicyPreparationCandidate> nativePolicyPreactivationCandidate() {
  return nativePolicyPreparationCandidateWithReaders(
      release::readLinuxPreactivationCandidateMetadata,
      readback::linuxPolicyReadbackHashForInstallerTemp);
}

// Checks a host that the caller names against what the caller expects of its bundle. The manifest
// must agree on the sequence, the archive digest and the host digest, and the file is then hashed
// as well. Sequence 0 is refused at the start, so an unset number can't match a manifest that also
// lacks one.
sys::Status verifyLinuxBundleCandidate(const std::string& host_path, const std::string& host_sha256,
                                       unsigned long long sequence,
                                       const std::string& bundle_sha256) {
  if (!records::sha256Hex(host_sha256) || !records::sha256Hex(bundle_sha256) || sequence == 0) {
    return sys::Failf("candidate bundle binding is incomplete");
  }
  const std::string slot = path::Dir(path::Dir(host_path));
  const std::string bytes = HX_TRY(release::readLinuxSlotMetadata(slot));
  constexpr std::string_view mismatch =
      "candidate bundle, sequence, and native host do not match the published slot";
  auto metadata = decodeSlotMetadata(bytes);
  if (!metadata) return sys::Fail(failure(mismatch, metadata.error()));
  if (metadata->Schema != 1 || metadata->Sequence != sequence ||
      metadata->ArchiveSHA256 != bundle_sha256 ||
      manifestHash(*metadata, "native-host/" + path::Base(host_path)) != host_sha256) {
    return sys::Fail(failure(mismatch));
  }
  // A matching manifest says what the slot should contain; hashing the file shows what it contains
  // now.
  auto digest = readback::linuxPolicyReadbackHash(host_path);
  if (!digest) return sys::Fail(failure("candidate host bytes changed", digest.error()));
  if (*digest != host_sha256) return sys::Failf("candidate host bytes changed");
  return sys::Ok();
}

// ---- the runtime's health --------------------------------------------------------------------

namespace {

// `clock` is read once the report is in hand: the runtime rewrites its report every second, and
// a clock read before the file was opened would find a report written in between newer than
// "now", and refuse a runtime that is perfectly healthy.
sys::Status preparationHealth(const config::AgentConfig& config, long long pid,
                              const std::function<sys::TimePoint()>& clock) {
  // Only the runtime itself may have written what it reports: a report another user could
  // write would let that user vouch for a runtime that is busy.
  auto bound_runtime = [pid](const fs::FileInfo& info) -> sys::Status {
    // The process is looked up when the rule judges the opened file, so the owner is compared with
    // the user the runtime has at that moment. One link means that the file has no second name
    // elsewhere. The mask 022 covers writing by group and others: 0644 passes, while 0664 leaves
    // 020 and is refused.
    auto process = readback::linuxPolicyReadbackProcessFor(pid);
    if (!process || process->UID != process->EUID ||
        static_cast<long long>(info.uid) != process->UID || info.nlink != 1 ||
        (info.Perm() & 022) != 0) {
      return sys::Failf("predecessor health file is not owned by the bound runtime");
    }
    return sys::Ok();
  };
  fs::TrustedFile file = HX_TRY(policy::openNativePolicyNoLinks(
      config::linuxHealthPathForConfig(&config),
      trust::preparationHealthRule(kLinuxPolicyPreparationHealthMaxBytes, bound_runtime)));
  // Read as the runtime left it when the read came: it rewrites the report in place every
  // second, and a report rewritten since the open is the freshest there is.
  constexpr std::string_view busy = "predecessor health not connected or has active work";
  // Reads through the descriptor that was just judged instead of opening the path again, so a file
  // put in its place meanwhile is not the one being read.
  auto bytes = fs::ReadFd(file.fd.get(), kLinuxPolicyPreparationHealthMaxBytes + 1, file.path);
  if (!bytes) return sys::Fail(failure(busy, bytes.error()));
  auto report = decodeHealth(*bytes);
  if (!report) return sys::Fail(failure(busy, report.error()));
  // A value missing from the report compares as unequal to `true` or 0. A report that leaves out
  // its work counts is therefore refused and does not pass for idle.
  if (report->DeviceID != config.DeviceID || report->PID != pid || report->Connected != true ||
      report->Inflight != 0LL || report->ActiveSessions != 0LL) {
    return sys::Fail(failure(busy));
  }
  const sys::TimePoint now = clock();
  // The time must lie between `now` minus the maximum age and `now`, both ends included. A report
  // stamped one second ahead of the clock is refused like one that is too old, since its age could
  // not be judged.
  auto at = sys::ParseRFC3339(report->At);
  if (!at || *at > now || now - *at > kLinuxPolicyPreparationHealthMaxAge) {
    return sys::Failf("predecessor health is stale");
  }
  return sys::Ok();
}

}  // namespace

sys::Status linuxPolicyPreparationHealth(const config::AgentConfig& config, long long pid) {
  // Hands over a function rather than a time, so that the clock is read after the report, at the
  // point where `preparationHealth` calls it.
  return preparationHealth(config, pid, [] { return std::chrono::system_clock::now(); });
}

// Judges the report's age against a fixed instant given by the caller; all other checks are the
// same.
sys::Status linuxPolicyPreparationHealthAt(const config::AgentConfig& config, long long pid,
                                           sys::TimePoint now) {
  return preparationHealth(config, pid, [now] { return now; });
}

// ---- what is running -------------------------------------------------------------------------

sys::Result<linuxPolicyPreparationRuntime> inspectLinuxPolicyPreparationRuntimeBound(
    const config::AgentConfig& config, bool explicit_policy,
    const linuxPolicyPreparationCandidateRelease* candidate) {
  // The directories are a temporary that the inspection holds by reference. It lives until the end
  // of this statement, so construction and `Run` must stay in one expression.
  return Inspection(fs::PlanDirectories(), config, explicit_policy, candidate).Run();
}

// Reuses the directories the caller already has open, and is fixed to the implicit mode without a
// candidate: a unit that names a policy or a readback channel is refused.
sys::Result<linuxPolicyPreparationRuntime> inspectLinuxPolicyPreparationRuntimeIn(
    const fs::PlanDirectories& places, const config::AgentConfig& config) {
  return Inspection(places, config, false, nullptr).Run();
}

sys::Result<linuxPolicyPreparationRuntime> inspectLinuxPolicyPreparationRuntimeMode(
    const config::AgentConfig& config, bool explicit_policy) {
  return inspectLinuxPolicyPreparationRuntimeBound(config, explicit_policy, nullptr);
}

sys::Result<linuxPolicyPreparationRuntime> inspectLinuxPolicyPreparationCandidateRuntime(
    const config::AgentConfig& config, bool explicit_policy,
    const linuxPolicyPreparationCandidateRelease& candidate) {
  return inspectLinuxPolicyPreparationRuntimeBound(config, explicit_policy, &candidate);
}

sys::Result<long long> linuxPolicyPreparationRuntimeChild(const std::string& proc_root,
                                                          long long pid) {
  // One list is read for each thread of the process. A thread that ends between this search and
  // the reading of its list makes the call fail, as a list that can't be read might have named a
  // second child.
  auto lists = path::Glob(fmt::format("{}/{}/task/*/children", proc_root, pid));
  if (!lists || lists->empty() || lists->size() > kMaxTaskLists) {
    return sys::Failf("predecessor task identity unavailable");
  }
  // A child appears in the list of the thread that forked it; the process has exactly one
  // child only when every thread's list together names one id.
  std::set<std::string> children;
  for (const std::string& list : *lists) {
    auto text = fs::ReadFileLimit(list, kProcListMaxBytes + 1);
    if (!text || text->size() > kProcListMaxBytes) {
      return sys::Failf("predecessor child identity unavailable");
    }
    // Gathering the ids in a set joins the lists. Lists of "512" and "" give one id and are
    // accepted, "512" and "640" give two and are refused, and a process without children gives
    // none and is refused as well.
    for (std::string& id : sys::Fields(*text)) children.insert(std::move(id));
  }
  if (children.size() != 1) {
    return sys::Failf("predecessor must have exactly one identifiable runtime child");
  }
  auto child = sys::Atoi(*children.begin());
  if (!child) return sys::Fail(failure("invalid predecessor child PID", child.error()));
  return *child;
}

// Carries the inspected files, link and user over to the binding; the process ids are not set
// here. The entry goes over in both forms: `ReleaseEntry` is the resolved file whose digest
// follows, `EntryArg` the argument as started. Swapping them would pair the digest with a path
// that may lead through the link.
void bindLinuxPolicyReadbackRuntime(readback::linuxPolicyReadbackBinding& b,
                                    const linuxPolicyPreparationRuntime& s) {
  b.RuntimeExecutables() = s.RuntimeExecutables();
  b.ReleaseEntry = s.EntryResolved;
  b.ReleaseSHA256 = s.EntrySHA256;
  b.EntryArg = s.Entry;
  b.ReleaseLink() = s.ReleaseLink();
  b.RuntimeUID = s.RuntimeUID;
}

// Confirms that the two observed processes are still the same ones. An id alone doesn't show that,
// so the start value must match too: if the host ended and its id was reused, the start differs.
// The child must also still have the host as its parent and be in the observed cgroup. Files are
// not hashed again here.
sys::Status linuxPreparationProcessStillMatches(
    const readback::linuxPolicyReadbackObservation& observation) {
  auto host = readback::linuxPolicyReadbackProcessFor(observation.HostPID);
  if (!host || host->Start != observation.HostStart || host->UID != observation.HostUID ||
      host->EUID != observation.HostEUID) {
    return sys::Failf("observed native host changed");
  }
  auto node = readback::linuxPolicyReadbackProcessFor(observation.NodePID);
  if (!node || node->Start != observation.NodeStart || node->PPID != observation.HostPID ||
      node->UID != observation.NodeUID || node->EUID != observation.NodeEUID ||
      node->Cgroup != observation.Cgroup) {
    return sys::Failf("observed runtime child changed");
  }
  return sys::Ok();
}

}  // namespace harbex::host::preservation
