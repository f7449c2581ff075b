#include "host/release/runtime_attestation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "host/config/paths.hpp"
#include "host/trust/file_safety.hpp"
#include "host/trust/rules.hpp"
#include "host/trust/trusted_directory.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"
#include "sys/process.hpp"
#include "sys/text.hpp"

namespace harbex::host::release {

namespace {

constexpr size_t kMaxAttestationBytes = 256000;

constexpr std::string_view kTempPrefix = ".harbex-runtime-attestation-";

// The public file check, on a status taken without following a link.
sys::Status judgeRootOwnedPublicFile(const sys::fs::FileInfo& info) {
  if (!info.IsRegular() || info.Perm() != 0644) {
    return sys::Failf("runtime attestation is not a root-owned 0644 regular file");
  }
  if (info.uid != 0) return sys::Failf("runtime attestation is not owned by root");
  return sys::Ok();
}

// rootOwnedPublicDirectory, returning the directory opened without links and judged on its
// descriptor, for the replacement to happen in.
sys::Result<sys::fs::TrustedFile> openRootOwnedPublicDirectory(const std::string& directory) {
  if (::geteuid() != 0) return sys::Failf("runtime attestation must be written by root");
  // The open walks from "/" without following a link (a link on the way is refused as a
  // lifecycle path through a link) and judges every directory it passes before it makes or
  // opens the next, so that nothing is created below a directory others could change.
  sys::fs::TrustOptions options;
  options.kind = sys::fs::FileKind::kDirectory;
  options.create = 0755;
  options.create_parents = 0755;
  options.judge = trust::trustedPublicChainJudge(trust::kAttestationChainMessages);
  auto dir = sys::fs::OpenTrusted(directory, options);
  if (!dir) {
    // A refusal other than a link's reads as the chain check words it (the deepest directory
    // at fault first; a file where a directory should be is an unsafe parent).
    if (!dir.error().Is(sys::fs::kTrustSymlink)) {
      HX_TRY(trust::validateRootOwnedPublicDirectory(directory, true));
    }
    return sys::Fail(trust::lifecyclePathError(dir.error()));
  }
  // The creation mask must not narrow a directory that others have to search.
  if (dir->created) HX_TRY(sys::fs::ChangeMode(*dir, 0755));
  HX_TRY(trust::validateRootOwnedPublicDirectory(directory, false));
  dir->info = HX_TRY(sys::fs::Fstat(dir->fd.get(), dir->path));
  HX_TRY(trust::judgeTrustedPublicDirectory(dir->info, trust::kAttestationChainMessages));
  return dir;
}

sys::Status replaceRootOwnedPublicJSON(const sys::fs::TrustedFile& dir, const std::string& path,
                                       const sys::Json& value) {
  // An existing file that is not ours in the expected form is never overwritten. Its status is
  // taken in the judged directory, as is the final check.
  const std::string name = sys::path::Base(path);
  auto existing = sys::fs::LstatAt(dir, name);
  if (existing) {
    HX_TRY(judgeRootOwnedPublicFile(*existing));
  } else if (!existing.error().IsNotExist()) {
    return sys::Fail(existing.error());
  }
  sys::fs::ReplaceOptions options;
  options.mode = 0644;  // set before any data exists: never readable in another form
  options.temp_prefix = kTempPrefix;
  options.directory = &dir;
  options.remove_stale_temporaries = true;
  HX_TRY(sys::fs::ReplaceFile(name, sys::EncodeIndent(value), options));
  return judgeRootOwnedPublicFile(HX_TRY(sys::fs::LstatAt(dir, name)));
}

// Reads the public file through the trusted open: no link anywhere, every directory on the way
// trusted and public, the file a root-owned 0644 regular one within its bound. A refusal of
// those checks comes back as the check's own message; any other failure (the open, the bound,
// the read) as "runtime attestation is unavailable" with its cause.
sys::Result<std::string> readRootOwnedPublicFile(const std::string& path) {
  sys::fs::Record record = HX_TRY(sys::fs::ReadRecord(
      path, trust::runtimeAttestationRule(kMaxAttestationBytes, judgeRootOwnedPublicFile)));
  return std::move(record.bytes);
}

// The reader's path variable, in precedence order; empty when neither is set.
std::string attestationPathVariable() {
  for (const char* name : {"HARBEX_RUNTIME_ATTESTATION_PATH", "TOVREL_RUNTIME_ATTESTATION_PATH"}) {
    std::string value(sys::TrimSpace(sys::process::Getenv(name)));
    if (!value.empty()) return value;
  }
  return "";
}

}  // namespace

sys::Json LinuxRuntimeAttestation::ToJson() const { return sys::EncodeRecord(*this); }

sys::Result<LinuxRuntimeAttestation> LinuxRuntimeAttestation::FromJson(const sys::Json& value) {
  return sys::DecodeRecord<LinuxRuntimeAttestation>(value);
}

bool linuxRuntimeAttestationConsistent(long long schema, uint64_t high_water,
                                       const OptionalRelease& active,
                                       const OptionalRelease& desired) {
  if (schema != 1) return false;
  if (!active && !desired) return true;
  return active && desired && sameHostRelease(active, desired) &&
         validateHostReleaseRecord(active).has_value() && active->Sequence <= high_water;
}

namespace {

// As root, makes sure `directory` exists as a trusted public directory (missing parts 0755).
sys::Status rootOwnedPublicDirectory(const std::string& directory) {
  HX_TRY(openRootOwnedPublicDirectory(directory));
  return sys::Ok();
}

// A root-owned regular file with mode exactly 0644 (not followed when a link).
sys::Status verifyRootOwnedPublicFile(const std::string& path) {
  sys::fs::FileInfo info = HX_TRY(sys::fs::Lstat(path));
  return judgeRootOwnedPublicFile(info);
}

}  // namespace

sys::Status writeLinuxRuntimeAttestation(const config::AgentConfig* config,
                                         const HostReleaseState& state) {
  if (!linuxRuntimeAttestationConsistent(1, state.HighWater, state.Active, state.Desired)) {
    return sys::Failf("refusing to publish an incomplete runtime attestation");
  }
  const std::string path = config::linuxRuntimeAttestationPath(config);
  const std::string profile_dir = sys::path::Dir(path);
  HX_TRY(rootOwnedPublicDirectory(sys::path::Dir(profile_dir)));
  sys::fs::TrustedFile dir = HX_TRY(openRootOwnedPublicDirectory(profile_dir));
  LinuxRuntimeAttestation a;
  a.HighWater = state.HighWater;
  a.Active = state.Active;
  a.Desired = state.Desired;
  a.UpdatedAt = state.UpdatedAt;
  return replaceRootOwnedPublicJSON(dir, path, a.ToJson());
}

std::string linuxRuntimeAttestationReadPath(const config::AgentConfig* config) {
  std::string chosen = attestationPathVariable();
  return chosen.empty() ? config::linuxRuntimeAttestationPath(config) : chosen;
}

sys::Result<LinuxRuntimeAttestation> loadLinuxRuntimeAttestation(
    const config::AgentConfig* config) {
  const std::string path = linuxRuntimeAttestationReadPath(config);
  HX_TRY(trust::validateRootOwnedPublicDirectory(sys::path::Dir(path), false));
  HX_TRY(verifyRootOwnedPublicFile(path));
  // Checked by path above; read through a descriptor opened without links and judged again
  // (every directory on the way and the file itself), so that nothing swapped in after the
  // checks is what gets read. The fixed messages keep their cause (a missing file against a
  // refused read) in the chain.
  std::string bytes = HX_TRY(readRootOwnedPublicFile(path));
  auto decoded = sys::Decode(bytes);
  if (!decoded) {
    return sys::Fail(sys::Error::WithCause("runtime attestation is malformed", decoded.error()));
  }
  auto a = LinuxRuntimeAttestation::FromJson(*decoded);
  if (!a) return sys::Fail(sys::Error::WithCause("runtime attestation is malformed", a.error()));
  if (!linuxRuntimeAttestationConsistent(a->Schema, a->HighWater, a->Active, a->Desired)) {
    return sys::Failf("runtime attestation is malformed");
  }
  return std::move(*a);
}

sys::Result<LinuxRuntimeAttestation> loadLinuxRuntimeAttestationForConfigPath(
    const std::string& config_path) {
  if (!attestationPathVariable().empty()) return loadLinuxRuntimeAttestation(nullptr);
  config::AgentConfig config = HX_TRY(config::loadConfigPath(config_path));
  return loadLinuxRuntimeAttestation(&config);
}

}  // namespace harbex::host::release
