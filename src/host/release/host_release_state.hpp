// The root-only host release state: which immutable host releases this host admitted, which one
// it should run (desired), which one was proven running (active), the active one before it
// (previous), a preparation in progress (pending), and the monotonic high-water sequence below
// which no release is ever admitted again. It changes only through the transitions below; each
// loads and validates the whole file, checks its precondition, changes records, stamps the time
// and rewrites the whole file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sys/error.hpp"
#include "sys/json.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::release {

struct HostReleaseRecord {
  unsigned long long Sequence = 0;
  std::string Version;
  std::string SHA256;
  std::string Path;
  std::string AdmittedAt;

  // None is left out when empty.
  static constexpr auto Fields() {
    using R = HostReleaseRecord;
    return sys::Record<R>("HostReleaseRecord", "host.HostReleaseRecord",
                          sys::Field("sequence", &R::Sequence), sys::Field("version", &R::Version),
                          sys::Field("sha256", &R::SHA256), sys::Field("path", &R::Path),
                          sys::Field("admitted_at", &R::AdmittedAt));
  }
  sys::Json ToJson() const;
  // Decodes one record object (unknown keys ignored).
  static sys::Result<HostReleaseRecord> FromJson(const sys::Json& value);
};

using OptionalRelease = std::optional<HostReleaseRecord>;

struct HostReleaseState {
  long long Schema = 1;
  unsigned long long HighWater = 0;
  OptionalRelease HighWaterRelease;
  OptionalRelease Desired;
  OptionalRelease Active;
  OptionalRelease Previous;
  OptionalRelease Pending;
  std::string UpdatedAt;

  static constexpr auto Fields() {
    using S = HostReleaseState;
    return sys::Record<S>(
        "HostReleaseState", "host.HostReleaseState", sys::Field("schema", &S::Schema).Int64(),
        sys::Field("high_water", &S::HighWater),
        sys::Field("high_water_release", &S::HighWaterRelease).OmitEmpty(),
        sys::Field("desired", &S::Desired).OmitEmpty(),
        sys::Field("active", &S::Active).OmitEmpty(),
        sys::Field("previous", &S::Previous).OmitEmpty(),
        sys::Field("pending", &S::Pending).OmitEmpty(), sys::Field("updated_at", &S::UpdatedAt));
  }
  // Go decodes into a zero value: a file without "schema" (or "null") has schema 0, not 1.
  static HostReleaseState Zero() {
    HostReleaseState s;
    s.Schema = 0;
    return s;
  }
  sys::Json ToJson() const;
  static sys::Result<HostReleaseState> FromJson(const sys::Json& value);
};

// Same release: both present with equal sequence, version, sha256 and path (AdmittedAt is never
// compared); two absent records are the same too.
bool sameHostRelease(const OptionalRelease& a, const OptionalRelease& b);
// An absent record is valid; a present one needs sequence > 0, a release version, a 64-digit
// lower-case digest and a path.
sys::Status validateHostReleaseRecord(const OptionalRelease& record);

// Reads a root-only state file (the release state, the host activation journal). Run as root,
// the file is opened without following a link anywhere in its path and must be a regular file
// owned by uid 0 with one link and no group or other write permission: the state root of a
// Standard installation may belong to the service user, who must not be able to swap in a file
// of their own. A missing file keeps its "does not exist" error. A non-root reader gets the
// ordinary read, so that the service can still fall back to the public attestation.
sys::Result<std::string> readRootOnlyStateFile(const std::string& path);

sys::Result<HostReleaseState> loadHostReleaseState(const std::string& path);
// Writes the whole state (mode 0600, one atomic rename).
sys::Status writeHostReleaseState(const std::string& path, const HostReleaseState& state);

// The transitions. Each returns the state written, or an error and no change. `now` stamps
// UpdatedAt.
inline sys::TimePoint clockNow() { return std::chrono::system_clock::now(); }

sys::Result<HostReleaseState> prepareHostReleaseStateForInstall(const std::string& path,
                                                                const HostReleaseRecord& record,
                                                                sys::TimePoint now = clockNow());
sys::Result<HostReleaseState> commitHostReleaseState(const std::string& path,
                                                     const HostReleaseRecord& record,
                                                     sys::TimePoint now = clockNow());
sys::Result<HostReleaseState> markHostReleaseActive(const std::string& path,
                                                    const HostReleaseRecord& record,
                                                    sys::TimePoint now = clockNow());
sys::Result<HostReleaseState> rollbackHostReleaseDesired(const std::string& path,
                                                         const HostReleaseRecord& record,
                                                         sys::TimePoint now = clockNow());
sys::Result<HostReleaseState> rollbackHostReleaseActiveCandidate(const std::string& path,
                                                                 const HostReleaseRecord& record,
                                                                 sys::TimePoint now = clockNow());
sys::Result<HostReleaseState> abortHostReleasePreparation(const std::string& path,
                                                          const HostReleaseRecord& record,
                                                          sys::TimePoint now = clockNow());

}  // namespace harbex::host::release
