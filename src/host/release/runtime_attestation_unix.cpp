/*
 * Publishes the active and desired releases as a root-owned 0644 JSON file and loads that file
 * back for readers. Writing refuses an inconsistent state before touching the disk, then prepares
 * the two directory levels above the file, then replaces it through a temporary file. Reading
 * picks the path from the environment or the configuration, checks directory, file and size,
 * decodes, and applies the same consistency rule as the writer. Nothing is kept between calls, so
 * each one consults the environment and the disk again.
 */
#include "host/release/runtime_attestation_unix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "host/config/paths_linux.hpp"
#include "host/trust/file_safety.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host {

namespace {

constexpr size_t kMaxAttestationBytes = 256000;

// Removes a temporary file on every way out unless it was moved into place.
class TempGuard {
 public:
  // Holds only the name, not the descriptor; an empty path is the disarmed state in which the
  // destructor does nothing.
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// The temporary file is made in the target's own directory so that the rename stays within one
// filesystem and replaces the old file in a single step: a reader opens either the old content or
// the new.
sys::Status writePublicTemp(const std::string& path, const std::string& data) {
  const std::string dir = sys::path::Dir(path);
  sys::fs::TempFile temp = HX_TRY(sys::fs::CreateTemp(dir, ".harbex-runtime-attestation-", ".tmp"));
  TempGuard guard(temp.path);
  // The mode is set before any data exists, so the file is never readable in another form.
  HX_TRY(sys::fs::Fchmod(temp.fd.get(), 0644, temp.path));
  HX_TRY(sys::fs::WriteAll(temp.fd.get(), data, temp.path));
  // Data must reach the disk before the rename, or a crash could leave the final name on a file
  // with missing content.
  HX_TRY(sys::fs::Fsync(temp.fd.get(), temp.path));
  // Closed by hand because a failed close must stop the replacement, and a destructor could not
  // report it.
  if (int err = temp.fd.close(); err != 0) {
    return sys::Fail(sys::Error::FromErrno("close", temp.path, err));
  }
  HX_TRY(sys::fs::Rename(temp.path, path));
  // After the rename the temporary name is gone, so the guard has nothing left to remove.
  guard.Release();
  HX_TRY(sys::fs::Chmod(path, 0644));
  // Makes the rename itself durable. An error from here on is returned although the new file is
  // already in place.
  return sys::fs::FsyncDir(dir);
}

// The reader's path variable, in precedence order; empty when neither is set.
std::string attestationPathVariable() {
  for (const char* name : {"HARBEX_RUNTIME_ATTESTATION_PATH", "TOVREL_RUNTIME_ATTESTATION_PATH"}) {
    // A value of only blanks trims to empty and counts as unset, so the next name is tried.
    std::string value(sys::TrimSpace(envValue(name)));
    if (!value.empty()) return value;
  }
  return "";
}

}  // namespace

sys::Json LinuxRuntimeAttestation::ToJson() const {
  sys::Json j = sys::Json::object();
  j["schema"] = Schema;
  j["high_water"] = HighWater;
  // An absent release is written as an explicit null, so the key is present either way.
  j["active"] = Active ? Active->ToJson() : sys::Json(nullptr);
  j["desired"] = Desired ? Desired->ToJson() : sys::Json(nullptr);
  j["updated_at"] = UpdatedAt;
  return j;
}

sys::Result<LinuxRuntimeAttestation> LinuxRuntimeAttestation::FromJson(const sys::Json& value) {
  HX_TRY(sys::RequireObject(value, "host.LinuxRuntimeAttestation"));
  LinuxRuntimeAttestation a;
  // The member default is 1, which suits the writer; a decoded file without "schema" must not
  // inherit it, so it starts at 0 and fails the consistency check.
  a.Schema = 0;
  // A JSON null gives the zero value, which the loader then refuses because its schema is 0.
  if (value.is_null()) return a;
  constexpr std::string_view type = "LinuxRuntimeAttestation";
  HX_TRY(sys::ReadInt64(value, type, "schema", a.Schema));
  HX_TRY(sys::ReadUint64(value, type, "high_water", a.HighWater));
  HX_TRY(readOptionalReleaseField(value, type, "active", a.Active));
  HX_TRY(readOptionalReleaseField(value, type, "desired", a.Desired));
  HX_TRY(sys::ReadString(value, type, "updated_at", a.UpdatedAt));
  return a;
}

bool linuxRuntimeAttestationConsistent(long long schema, uint64_t high_water,
                                       const OptionalRelease& active,
                                       const OptionalRelease& desired) {
  if (schema != 1) return false;
  if (!active && !desired) return true;
  // Both presence tests come first because the later terms dereference the release. One release
  // without the other is refused; with a high-water of 7, sequence 7 passes and 8 does not.
  return active && desired && sameHostRelease(active, desired) &&
         validateHostReleaseRecord(active).has_value() && active->Sequence <= high_water;
}

sys::Status rootOwnedPublicDirectory(const std::string& directory) {
  if (::geteuid() != 0) return sys::Failf("runtime attestation must be written by root");
  HX_TRY(rejectSymlinkComponents(directory));
  HX_TRY(validateRootOwnedPublicDirectory(directory, true));
  // Taken before the creation, to tell a directory made by this call from one already there: only
  // a new one gets its mode set. With a mask of 077, for example, creation alone would yield 0700.
  auto info = sys::fs::Lstat(directory);
  if (!info && !info.error().IsNotExist()) return sys::Fail(info.error());
  HX_TRY(sys::fs::MkdirAll(directory, 0755));
  // The creation mask must not narrow a directory that others have to search.
  if (!info) HX_TRY(sys::fs::Chmod(directory, 0755));
  // The checks are repeated because the path now includes whatever the creation added.
  HX_TRY(rejectSymlinkComponents(directory));
  return validateRootOwnedPublicDirectory(directory, false);
}

sys::Status verifyRootOwnedPublicFile(const std::string& path) {
  // Lstat judges a link as itself, so a link is refused even when its target would pass. The mode
  // must match exactly: 0600 fails just as 0664 does.
  sys::fs::FileInfo info = HX_TRY(sys::fs::Lstat(path));
  if (!info.IsRegular() || info.Perm() != 0644) {
    return sys::Failf("runtime attestation is not a root-owned 0644 regular file");
  }
  if (info.uid != 0) return sys::Failf("runtime attestation is not owned by root");
  return sys::Ok();
}

sys::Status atomicWriteRootOwnedPublicJSON(const std::string& path, const sys::Json& value) {
  // An existing file that is not ours in the expected form is never overwritten.
  auto existing = sys::fs::Lstat(path);
  if (existing) {
    HX_TRY(verifyRootOwnedPublicFile(path));
  } else if (!existing.error().IsNotExist()) {
    return sys::Fail(existing.error());
  }
  HX_TRY(writePublicTemp(path, sys::EncodeIndent(value)));
  return verifyRootOwnedPublicFile(path);
}

sys::Status writeLinuxRuntimeAttestation(const AgentConfig* config, const HostReleaseState& state) {
  if (!linuxRuntimeAttestationConsistent(1, state.HighWater, state.Active, state.Desired)) {
    return sys::Failf("refusing to publish an incomplete runtime attestation");
  }
  const std::string path = linuxRuntimeAttestationPath(config);
  const std::string profile_dir = sys::path::Dir(path);
  // The outer directory is settled first, so the profile directory is only created under a parent
  // that has passed the checks.
  HX_TRY(rootOwnedPublicDirectory(sys::path::Dir(profile_dir)));
  HX_TRY(rootOwnedPublicDirectory(profile_dir));
  LinuxRuntimeAttestation a;
  a.HighWater = state.HighWater;
  a.Active = state.Active;
  a.Desired = state.Desired;
  a.UpdatedAt = state.UpdatedAt;
  return atomicWriteRootOwnedPublicJSON(path, a.ToJson());
}

std::string linuxRuntimeAttestationReadPath(const AgentConfig* config) {
  std::string chosen = attestationPathVariable();
  return chosen.empty() ? linuxRuntimeAttestationPath(config) : chosen;
}

sys::Result<LinuxRuntimeAttestation> loadLinuxRuntimeAttestation(const AgentConfig* config) {
  const std::string path = linuxRuntimeAttestationReadPath(config);
  HX_TRY(validateRootOwnedPublicDirectory(sys::path::Dir(path), false));
  HX_TRY(verifyRootOwnedPublicFile(path));
  // The fixed messages keep their cause (a missing file against a refused read) in the chain.
  auto bytes = sys::fs::ReadFileLimit(path, kMaxAttestationBytes + 1);
  if (!bytes) {
    return sys::Fail(sys::Error::WithCause("runtime attestation is unavailable", bytes.error()));
  }
  if (bytes->size() > kMaxAttestationBytes) return sys::Failf("runtime attestation is unavailable");
  auto decoded = sys::Decode(*bytes);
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
  // With a variable set the configuration is not loaded at all, so a broken one cannot fail the
  // call. The null is not used to build a path, since the path lookup finds the same variable
  // first.
  if (!attestationPathVariable().empty()) return loadLinuxRuntimeAttestation(nullptr);
  AgentConfig config = HX_TRY(loadConfigPath(config_path));
  return loadLinuxRuntimeAttestation(&config);
}

}  // namespace harbex::host
