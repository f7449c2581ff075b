#include "host/preservation/archive.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "host/config/paths.hpp"
#include "host/preservation/runtime.hpp"
#include "host/preservation/state.hpp"
#include "host/readback/files.hpp"
#include "host/records/checks.hpp"
#include "host/records/files.hpp"
#include "host/records/paths.hpp"
#include "host/records/preparation.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/json.hpp"
#include "sys/path.hpp"

namespace harbex::host::preservation {

namespace {

using ActivationPhase = records::linuxPolicyActivationPhase;
using PreparationPhase = records::linuxPolicyPreparationPhase;

namespace fs = sys::fs;
namespace path = sys::path;

constexpr std::string_view kArchiveRecord = "archive.json";
constexpr std::string_view kArchiveCompleted = "completed";
constexpr std::string_view kBridgeDropIn = "34-harbex-preserved-native-policy.conf";
constexpr int kArchiveNameAttempts = 8;
constexpr std::string_view kArtifactsLeft = "recovered observation still has temporary artifacts";

sys::Result<std::string> randomDecimal() {
  const std::string bytes = HX_TRY(sys::RandomBytes(sizeof(uint64_t)));
  uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return std::to_string(value);
}

// A fresh archive directory, given its owner and mode before it appears under its name.
sys::Result<std::string> createArchiveDirectory(const fs::TrustedFile& history, uid_t uid,
                                                gid_t gid) {
  fs::FirstDirectoryOptions options;
  options.mode = 0700;
  options.owner = fs::FileOwner{uid, gid};
  for (int attempt = 1;; ++attempt) {
    const std::string name =
        std::string(kLinuxPolicyTerminalArchivePrefix) + HX_TRY(randomDecimal());
    auto made = fs::CreateFirstDirectory(history, name, options);
    if (made) return name;
    if (!made.error().Is(EEXIST) || attempt == kArchiveNameAttempts) {
      return std::unexpected(made.error());
    }
  }
}

std::string archiveRecord(const std::vector<records::linuxPolicyActivationFile>& files) {
  sys::Json list = sys::Json::array();
  for (const records::linuxPolicyActivationFile& file : files)
    list.push_back(records::ToJson(file));
  // Keys in sorted order, as a map of them is written.
  sys::Json record = sys::Json::object();
  record["files"] = std::move(list);
  record["phase"] = "copies_durable";
  record["schema"] = kLinuxPolicyTerminalArchiveSchema;
  return sys::EncodeCompact(record) + "\n";
}

// One copy, taken only from a source that still is the file snapshotted (verified and read in
// the one directory of the archive's handles that holds it), made in the archive through the
// archive's own handle.
sys::Status copyIntoArchive(const fs::PlanDirectories& places,
                            const records::linuxPolicyActivationFile& file,
                            const fs::PlanDirectory& archive, uid_t uid, gid_t gid) {
  if (!file.Present || file.UID != uid || file.GID != gid || file.Mode != 0600 ||
      path::Base(file.Path) == kArchiveRecord) {
    return sys::Failf("terminal journal snapshot is not private");
  }
  const records::linuxPolicyActivationEntry source =
      HX_TRY(records::activationEntryAt(places, file.Path));
  HX_TRY(records::verifyActivationSnapshotIn(source.dir, source.name, file));
  auto read = HX_TRY(records::readActivationFileIn(source.dir, source.name, uid, gid,
                                                   kLinuxPolicyPreparationJournalMaxBytes));
  // Compared once more on the bytes that go into the archive: a rewrite between the check and
  // the read must not be archived as the attempt.
  if (sys::SHA256Hex(read.bytes) != file.SHA256) return sys::Failf("file identity changed");
  return records::createActivationFileIn(archive, source.name, read.bytes, 0600, uid, gid);
}

// What the recovered attempt's temporary readback was bound to: the inner journal's plan, or,
// for an attempt that failed before its inner journal existed, the outer journal's record of
// the predecessor and the profile's own paths.
struct recoveredBinding {
  std::string UnitSHA256;
  long long RuntimeUID = 0;
  long long RuntimeGID = 0;
  std::string DropInPath;
  std::string ControlPath;
  std::string SocketPath;
};

bool observationOnly(const records::linuxPolicyPreparationJournal& journal,
                     const config::AgentConfig& config) {
  return journal.Phase == PreparationPhase::kActivationRecovered &&
         journal.DeviceID == config.DeviceID && journal.EnrollmentPath == config.Path &&
         journal.PolicyPath.empty() && journal.PolicyHash.empty() &&
         (!journal.PolicyBytes || journal.PolicyBytes->empty()) && journal.Bridge.Path.empty();
}

bool exactProfilePlan(const records::linuxPolicyActivationJournal& inner,
                      const config::AgentConfig& config,
                      const records::linuxPolicyPreparationPathSet& paths,
                      const std::string& inner_path) {
  const records::linuxNativePolicyReadbackActivationPlan& plan = inner.Plan;
  const std::string unit = systemd::linuxServiceNameForConfig(config);
  return inner.Phase == ActivationPhase::kRecovered && plan.Service == unit &&
         plan.UnitPath == config::serviceUnitPath(unit) && plan.OwnerUID == 0 &&
         plan.OwnerGID == 0 && plan.DropInPath == paths.DropInPath &&
         plan.ControlDir == paths.ProfileRoot &&
         plan.ControlPath == path::Join({paths.ProfileRoot, "hold.json"}) &&
         plan.SocketDir == paths.SocketDir &&
         plan.SocketPath == path::Join({paths.SocketDir, "readback.sock"}) &&
         plan.JournalPath == inner_path;
}

// Removes what the runtime user left at the attempt's socket path and records the removal in the
// inner journal, or in the outer one when the attempt never created an inner journal.
sys::Status removeStaleSocketOfAttempt(const fs::PlanDirectories& places,
                                       const recoveredBinding& binding,
                                       readback::linuxPolicyActivationJournalStore* inner,
                                       std::optional<records::linuxPolicyPreparationJournal>& outer,
                                       const std::string& outer_path) {
  const auto uid = static_cast<uint32_t>(binding.RuntimeUID);
  const auto gid = static_cast<uint32_t>(binding.RuntimeGID);
  const readback::linuxPolicyEventClock now = [] { return sys::Clock::Real().now(); };
  const fs::PlanDirectory socket_dir = places.Holding(binding.SocketPath);
  const std::string socket_name = path::Base(binding.SocketPath);
  if (inner != nullptr) {
    return readback::removeStaleReadbackSocketRecorded(*inner, socket_dir, socket_name, uid, gid,
                                                       now);
  }
  readback::linuxPolicyActivationEvents events;
  const sys::Status removed =
      readback::removeStaleReadbackSocketIn(socket_dir, socket_name, uid, gid, now, events);
  if (events.empty() || !outer) return removed;
  outer->Events.insert(outer->Events.end(), events.begin(), events.end());
  HX_TRY(writeLinuxPolicyPreparationJournalIn(places.Holding(outer_path), path::Base(outer_path),
                                              *outer, false));
  return removed;
}

sys::Result<records::linuxPolicyActivationFile> journalSnapshot(
    const records::linuxPolicyActivationEntry& file) {
  auto read = HX_TRY(records::readActivationFileIn(file.dir, file.name, 0, 0,
                                                   kLinuxPolicyPreparationJournalMaxBytes));
  return records::activationFileSnapshot(file.path(), read.bytes, read.info);
}

}  // namespace

sys::Status archiveLinuxPolicyTerminalFiles(
    const fs::PlanDirectories& places, const std::vector<records::linuxPolicyActivationFile>& files,
    const std::string& history, uid_t uid, gid_t gid, std::string& archive_directory) {
  archive_directory.clear();
  if (files.empty() || !records::absClean(history)) {
    return sys::Failf("terminal journal archive binding is empty");
  }
  const readback::ActivationDirectory dir = HX_TRY(places.At(history).Open(fs::AnyDirectory()));
  const fs::FileInfo& info = dir.Info();
  if (info.uid != uid || info.gid != gid || info.Perm() != 0700) {
    return sys::Failf("terminal archive parent is not private and owned");
  }
  const std::string name = HX_TRY(createArchiveDirectory(dir.File(), uid, gid));
  archive_directory = path::Join({history, name});
  HX_TRY(fs::Fsync(dir.File().fd.get(), dir.Path()));
  // Every file of the archive is made through the directory just created, never by its path;
  // every source is verified, read and removed through the one handle on its directory.
  const fs::PlanDirectory archive =
      places.Keep(HX_TRY(dir.OpenDirectory(name, fs::AnyDirectory())));
  for (const records::linuxPolicyActivationFile& file : files) {
    HX_TRY(copyIntoArchive(places, file, archive, uid, gid));
  }
  HX_TRY(records::createActivationFileIn(archive, std::string(kArchiveRecord), archiveRecord(files),
                                         0600, uid, gid));
  // Only now that every copy and their record are durable may a source go.
  for (const records::linuxPolicyActivationFile& file : files) {
    const records::linuxPolicyActivationEntry source =
        HX_TRY(records::activationEntryAt(places, file.Path));
    HX_TRY(records::removeActivationSnapshotIn(source.dir, source.name, file));
  }
  return records::createActivationFileIn(archive, std::string(kArchiveCompleted), "complete\n",
                                         0600, uid, gid);
}

sys::Status archiveLinuxPolicyRecoveredAttempt(const fs::PlanDirectories& places,
                                               const config::AgentConfig& config,
                                               const std::string& journal_path) {
  const records::linuxPolicyPreparationPathSet paths = records::linuxPolicyPreparationPaths(config);
  if (journal_path != paths.JournalPath) return sys::Failf("recovered journal path mismatch");
  // The profile's private directory (the journal's, its lock's and the inner journal's) is
  // opened once for all that is done in it.
  const fs::PlanDirectory private_dir = places.Holding(journal_path);
  const std::string journal_name = path::Base(journal_path);
  linuxPolicyPreparationLockHeld lock(
      HX_TRY(lockLinuxPolicyPreparationIn(private_dir, journal_name + ".lock")));

  std::optional<records::linuxPolicyPreparationJournal> outer;
  {
    records::linuxPolicyPreparationJournal journal;
    auto read = readLinuxPolicyPreparationJournalIn(private_dir, journal_name, journal);
    if (read) {
      outer = std::move(journal);
    } else if (!read.error().IsNotExist()) {
      return read;
    }
  }
  if (outer && !observationOnly(*outer, config)) {
    return sys::Failf("outer journal is not a recovered observation-only attempt");
  }

  const std::string inner_path = path::Join({paths.ProfileRoot, "private", "activation.json"});
  const std::string profile_control = path::Join({paths.ProfileRoot, "hold.json"});
  const std::string profile_socket = path::Join({paths.SocketDir, "readback.sock"});
  recoveredBinding binding;
  bool inner_present = true;
  auto inner =
      readback::openActivationJournalIn(places.Holding(inner_path), path::Base(inner_path));
  if (!inner) {
    // An attempt whose activation failed before it created its inner journal leaves only the
    // outer one, which records no activation; without archiving it alone, every later
    // preparation would stop here for good.
    if (!inner.error().IsNotExist() || !outer ||
        outer->Activation != records::linuxNativePolicyReadbackActivation{}) {
      return std::unexpected(inner.error());
    }
    inner_present = false;
    binding = {outer->OriginalUnitHash, outer->RuntimeUID, outer->RuntimeGID,
               paths.DropInPath,        profile_control,   profile_socket};
  } else {
    if (!exactProfilePlan(inner->data(), config, paths, inner_path)) {
      return sys::Failf("inner journal is not an exact recovered profile attempt");
    }
    const records::linuxNativePolicyReadbackActivationPlan& plan = inner->data().Plan;
    binding = {plan.UnitSHA256, plan.RuntimeUID,  plan.RuntimeGID,
               plan.DropInPath, plan.ControlPath, plan.SocketPath};
  }

  const linuxPolicyPreparationRuntime runtime =
      HX_TRY(inspectLinuxPolicyPreparationRuntimeIn(places, config));
  if (runtime.UnitSHA256 != binding.UnitSHA256 || runtime.RuntimeUID != binding.RuntimeUID ||
      runtime.RuntimeGID != binding.RuntimeGID ||
      !linuxPolicyPreparationHealth(config, runtime.NodePID)) {
    return sys::Failf("recovered predecessor has changed before journal archival");
  }
  if (outer && (runtime.HostSHA256 != outer->OriginalGoHash ||
                runtime.UnitSHA256 != outer->OriginalUnitHash ||
                runtime.UnitBytes != outer->OriginalUnit.value_or(std::string()))) {
    return sys::Failf("recovered predecessor differs from the recorded original");
  }
  const std::string bridge = path::Join({path::Dir(paths.DropInPath), kBridgeDropIn});
  for (const std::string& artifact : {binding.DropInPath, binding.ControlPath, bridge}) {
    auto entry = records::activationEntryAt(places, artifact);
    if (!entry || !records::verifyActivationAbsentIn(entry->dir, entry->name)) {
      return sys::Failf("{}", kArtifactsLeft);
    }
  }
  // The attempt is closed and its predecessor runs restored: nothing at the socket path is a
  // held runtime's. Removed as stale before the journals are snapshotted, so that the archived
  // copies record it.
  if (auto removed = removeStaleSocketOfAttempt(places, binding, inner_present ? &*inner : nullptr,
                                                outer, journal_path);
      !removed) {
    return sys::Failf("{}", readback::linuxPolicyStaleSocketRefusal(
                                removed.error(), kArtifactsLeft,
                                "recovered observation still has temporary artifacts: "));
  }

  std::vector<records::linuxPolicyActivationFile> files;
  if (outer) files.push_back(HX_TRY(journalSnapshot({private_dir, journal_name})));
  if (inner_present) {
    files.push_back(HX_TRY(journalSnapshot({places.Holding(inner_path), path::Base(inner_path)})));
  }
  const std::string history = path::Join({path::Dir(journal_path), "history"});
  HX_TRY(ensureLinuxPolicyPreparationDirectoryIn(private_dir, "history", 0700, 0, 0));
  std::string archive;
  return archiveLinuxPolicyTerminalFiles(places, files, history, 0, 0, archive);
}

}  // namespace harbex::host::preservation
