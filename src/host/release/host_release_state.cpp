/*
 * Keeps the host release state in one JSON file and moves releases through it. Each transition
 * passes through one helper that loads and validates the file, applies a change in memory and
 * rewrites it, so a refused change never reaches the disk. An install prepares, commits and then
 * marks active: the candidate becomes pending, then desired, then active, and each later step
 * demands the record the step before it left. The rollbacks and the abort undo those steps but
 * leave the high-water sequence raised.
 */
#include "host/release/host_release_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "host/config/agent_config.hpp"
#include "host/trust/file_safety.hpp"
#include "host/trust/rules.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"

namespace harbex::host::release {

namespace {

// The state holds five records; this is far beyond any real file, yet keeps a giant sparse one
// from filling the memory of every command that loads it.
constexpr size_t kMaxRootOnlyStateBytes = 4 << 20;

constexpr std::string_view kInvalidRecord = "host release state contains an invalid release record";

// The checks of a load after decoding, in their order; the first failure is reported.
sys::Status validateLoadedState(const HostReleaseState& state) {
  if (state.Schema != 1) return sys::Failf("unsupported host release state schema");
  HX_TRY(validateHostReleaseRecord(state.HighWaterRelease));
  if (state.HighWater == 0 && state.HighWaterRelease) {
    return sys::Failf("host release state has a high-water release without a high-water sequence");
  }
  // The number and its release must agree: high-water 7 needs a high-water release with sequence
  // 7. prepareHostRelease sets both together to keep this true.
  if (state.HighWater != 0 &&
      (!state.HighWaterRelease || state.HighWaterRelease->Sequence != state.HighWater)) {
    return sys::Failf("host release high-water binding is missing or inconsistent");
  }
  for (const OptionalRelease* record :
       {&state.Desired, &state.Active, &state.Previous, &state.Pending}) {
    HX_TRY(validateHostReleaseRecord(*record));
  }
  // With high-water 7, an active release 8 is refused. With high-water 0 no record can be present
  // at all, since a valid one has sequence 1 or more.
  for (const OptionalRelease* record :
       {&state.HighWaterRelease, &state.Desired, &state.Active, &state.Previous, &state.Pending}) {
    if (*record && (*record)->Sequence > state.HighWater) {
      return sys::Failf("host release state record exceeds high-water");
    }
  }
  return sys::Ok();
}

// An absent stored record never matches, so a transition that requires a match also requires the
// record to be there.
bool sameAs(const OptionalRelease& stored, const HostReleaseRecord& record) {
  return stored && sameHostRelease(stored, OptionalRelease(record));
}

// The record bound to the high-water sequence: the high-water release when it carries that
// sequence, else the first of pending, desired, active and previous that does.
const OptionalRelease* hostSequenceBinding(const HostReleaseState& state, uint64_t sequence) {
  if (state.HighWaterRelease && state.HighWaterRelease->Sequence == sequence) {
    return &state.HighWaterRelease;
  }
  for (const OptionalRelease* record :
       {&state.Pending, &state.Desired, &state.Active, &state.Previous}) {
    // The result points into `state`, so it must be read before the records change;
    // prepareHostRelease compares first and assigns Pending afterwards.
    if (*record && (*record)->Sequence == sequence) return record;
  }
  return nullptr;
}

// One transition: load, apply `change` (which refuses by returning an error), stamp, write.
template <typename Change>
sys::Result<HostReleaseState> transition(const std::string& path, sys::TimePoint now,
                                         Change&& change) {
  HostReleaseState state = HX_TRY(loadHostReleaseState(path));
  // A refusal returns from here, before the stamp and the write. A change that alters nothing
  // still gets a new time and a rewrite.
  HX_TRY(change(state));
  state.UpdatedAt = sys::FormatRFC3339Nano(now);
  HX_TRY(writeHostReleaseState(path, state));
  return state;
}

}  // namespace

sys::Json HostReleaseRecord::ToJson() const { return sys::EncodeRecord(*this); }

sys::Result<HostReleaseRecord> HostReleaseRecord::FromJson(const sys::Json& value) {
  return sys::DecodeRecord<HostReleaseRecord>(value);
}

sys::Json HostReleaseState::ToJson() const { return sys::EncodeRecord(*this); }

sys::Result<HostReleaseState> HostReleaseState::FromJson(const sys::Json& value) {
  return sys::DecodeRecord<HostReleaseState>(value);
}

bool sameHostRelease(const OptionalRelease& a, const OptionalRelease& b) {
  // Settles the absent cases before the dereferences below: two absent are equal, one absent is
  // not.
  if (!a || !b) return !a && !b;
  return a->Sequence == b->Sequence && a->Version == b->Version && a->SHA256 == b->SHA256 &&
         a->Path == b->Path;
}

sys::Status validateHostReleaseRecord(const OptionalRelease& record) {
  if (!record) return sys::Ok();
  // Sequence 0 is kept for "nothing admitted yet", the meaning of a zero high-water, so no record
  // may carry it.
  if (record->Sequence == 0 || !trust::matchesVersionPattern(record->Version) ||
      !trust::matchesSHA256HexPattern(record->SHA256) || record->Path.empty()) {
    return sys::Fail(sys::Error(std::string(kInvalidRecord)));
  }
  return sys::Ok();
}

sys::Result<std::string> readRootOnlyStateFile(const std::string& path) {
  const bool as_root = ::geteuid() == 0;
  // Root walks link-free from "/", which needs the absolute path; the ordinary read takes it as
  // given.
  const std::string opened = as_root ? HX_TRY(sys::path::Abs(path)) : path;
  sys::fs::Record record = HX_TRY(
      sys::fs::ReadRecord(opened, trust::rootOnlyStateRule(path, kMaxRootOnlyStateBytes, as_root)));
  // A member is not moved implicitly on return; without the move the bytes would be copied.
  return std::move(record.bytes);
}

sys::Result<HostReleaseState> loadHostReleaseState(const std::string& path) {
  auto bytes = readRootOnlyStateFile(path);
  if (!bytes) {
    // Only a missing file means a fresh host, with schema 1 and high-water 0. Any other read error
    // must be passed on: taken as a fresh state, it would let the next transition overwrite the
    // file and lose the high-water.
    if (bytes.error().IsNotExist()) return HostReleaseState{};
    return sys::Fail(bytes.error());
  }
  auto decoded = sys::Decode(*bytes);
  if (!decoded) return sys::Fail(sys::Error::Wrap("parse host release state", decoded.error()));
  auto state = HostReleaseState::FromJson(*decoded);
  if (!state) return sys::Fail(sys::Error::Wrap("parse host release state", state.error()));
  // The transitions rely on these checks and do not repeat them.
  HX_TRY(validateLoadedState(*state));
  return std::move(*state);
}

// The state is not validated here; one that breaks the load rules would be written and then
// refused by the next load.
sys::Status writeHostReleaseState(const std::string& path, const HostReleaseState& state) {
  return config::atomicWriteJSON(path, state.ToJson());
}

namespace {

// The preparation rule applied to a loaded state (no I/O): pending := candidate, high-water
// raised when the candidate is above it.
sys::Status prepareHostRelease(HostReleaseState& state, const HostReleaseRecord& candidate,
                               sys::TimePoint now) {
  HX_TRY(validateHostReleaseRecord(candidate));
  // Preparing the same release again is allowed, so an interrupted install can be repeated. This
  // comparison includes the path.
  if (state.Pending && !sameAs(state.Pending, candidate)) {
    return sys::Failf("another host release preparation is pending");
  }
  // With high-water 7, sequence 6 is refused even if it is the previous release.
  if (candidate.Sequence < state.HighWater) {
    return sys::Failf("host release sequence {} is below accepted high-water {}",
                      candidate.Sequence, state.HighWater);
  }
  if (candidate.Sequence == state.HighWater) {
    // The path is not compared: the same artifact may be staged under another install root.
    const OptionalRelease* bound = hostSequenceBinding(state, candidate.Sequence);
    if (bound == nullptr || (*bound)->SHA256 != candidate.SHA256 ||
        (*bound)->Version != candidate.Version) {
      return sys::Failf("host release sequence {} is already bound to a different artifact",
                        candidate.Sequence);
    }
  } else {
    // Raised at preparation, not at commit. After 8 is prepared and aborted, 7 stays refused and 8
    // is accepted only with the same digest and version.
    state.HighWater = candidate.Sequence;
    state.HighWaterRelease = candidate;
  }
  state.Pending = candidate;
  state.UpdatedAt = sys::FormatRFC3339Nano(now);
  return sys::Ok();
}

}  // namespace

sys::Result<HostReleaseState> prepareHostReleaseStateForInstall(const std::string& path,
                                                                const HostReleaseRecord& record,
                                                                sys::TimePoint now) {
  return transition(path, now,
                    [&](HostReleaseState& s) { return prepareHostRelease(s, record, now); });
}

sys::Result<HostReleaseState> commitHostReleaseState(const std::string& path,
                                                     const HostReleaseRecord& record,
                                                     sys::TimePoint now) {
  return transition(path, now, [&](HostReleaseState& s) -> sys::Status {
    // Committing twice fails, because the first commit clears Pending. Active stays as it was
    // until markHostReleaseActive.
    if (!sameAs(s.Pending, record)) {
      return sys::Failf("host release pending record does not match the committing artifact");
    }
    s.Desired = record;
    s.Pending.reset();
    return sys::Ok();
  });
}

sys::Result<HostReleaseState> markHostReleaseActive(const std::string& path,
                                                    const HostReleaseRecord& record,
                                                    sys::TimePoint now) {
  return transition(path, now, [&](HostReleaseState& s) -> sys::Status {
    if (!sameAs(s.Desired, record)) {
      return sys::Failf("active host release does not match desired release");
    }
    // Must run before Active is overwritten. With active 7, marking 8 gives previous 7 and active
    // 8; marking 8 again keeps previous 7, where an unconditional copy would replace the rollback
    // target with 8 itself.
    if (!sameAs(s.Active, record)) s.Previous = s.Active;
    s.Active = record;
    s.Pending.reset();
    return sys::Ok();
  });
}

namespace {

sys::Status refuseChangedDesired(const HostReleaseState& s, const HostReleaseRecord& record) {
  // Stops a late rollback of 8 from undoing a newer commit of 9. An absent desired release lets
  // the rollback through.
  if (s.Desired && !sameAs(s.Desired, record)) {
    return sys::Failf("refusing release rollback because desired release changed");
  }
  return sys::Ok();
}

}  // namespace

sys::Result<HostReleaseState> rollbackHostReleaseDesired(const std::string& path,
                                                         const HostReleaseRecord& record,
                                                         sys::TimePoint now) {
  return transition(path, now, [&](HostReleaseState& s) -> sys::Status {
    HX_TRY(refuseChangedDesired(s, record));
    // Undoes a commit that never became active: active 7 and desired 8 give desired 7. Without an
    // active release, desired becomes absent too.
    s.Desired = s.Active;
    s.Pending.reset();
    return sys::Ok();
  });
}

sys::Result<HostReleaseState> rollbackHostReleaseActiveCandidate(const std::string& path,
                                                                 const HostReleaseRecord& record,
                                                                 sys::TimePoint now) {
  return transition(path, now, [&](HostReleaseState& s) -> sys::Status {
    HX_TRY(refuseChangedDesired(s, record));
    // Active 8 with previous 7 becomes active 7 with no previous. If the candidate was never
    // marked active, this step is skipped and the effect is that of rollbackHostReleaseDesired.
    if (sameAs(s.Active, record)) {
      s.Active = s.Previous;
      s.Previous.reset();
    }
    // Has to follow the restore above, or desired would keep naming the candidate.
    s.Desired = s.Active;
    s.Pending.reset();
    return sys::Ok();
  });
}

sys::Result<HostReleaseState> abortHostReleasePreparation(const std::string& path,
                                                          const HostReleaseRecord& record,
                                                          sys::TimePoint now) {
  return transition(path, now, [&](HostReleaseState& s) -> sys::Status {
    // With nothing pending the abort succeeds, so it can be repeated.
    if (s.Pending && !sameAs(s.Pending, record)) {
      return sys::Failf("refusing to abort a different pending host release");
    }
    s.Pending.reset();
    return sys::Ok();
  });
}

}  // namespace harbex::host::release
