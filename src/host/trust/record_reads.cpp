/*
 * Pairs each reader with a rule from trust/rules.hpp and leaves the opening, judging and bounding
 * to sys::fs::ReadRecord. The readers add what the rule does not cover: rewording a link refusal,
 * decoding the JSON, or looking at the path once more after the read. A failure at any step
 * returns before the caller gets any bytes.
 */
#include "host/trust/record_reads.hpp"

#include "host/trust/file_safety.hpp"
#include "host/trust/rules.hpp"
#include "sys/fs.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"

namespace harbex::host::trust {

sys::Result<std::string> readUnitFileByPath(const std::string& path) {
  sys::fs::Record record = HX_TRY(sys::fs::ReadRecord(path, boundedPathRule(kMaxUnitFileBytes)));
  return std::move(record.bytes);
}

// A link on the way or a missing file answers false, so a caller can tell a bad file from a path
// that never led to one.
bool linuxRefusedFile(const sys::Error& error) {
  return error.Is(sys::fs::kTrustType) || error.Is(sys::fs::kTrustOwner) ||
         error.Is(sys::fs::kTrustMode) || error.Is(sys::fs::kTrustSize);
}

sys::Result<sys::Json> readLinuxFreshTrustedJSON(const std::string& path) {
  const std::string absolute = HX_TRY(sys::path::Abs(path));
  auto record =
      sys::fs::ReadRecord(absolute, freshRecoveryMetadataRule(kLinuxRecoveryMetadataLimit));
  // A link on the way is refused by the open itself; it reads as a lifecycle path refusal.
  if (!record) return sys::Fail(lifecyclePathError(record.error()));
  return sys::Decode(record->bytes);
}

sys::Result<linuxUnregisteredFile> linuxUnregisteredReadFile(const std::string& path,
                                                             const sys::fs::DirJudge& judge,
                                                             bool root_owner_required) {
  // A spelling that Clean would alter, such as "/a/../b", is refused and not normalised, so the
  // path judged, read and looked up again is one and the same string.
  if (!sys::path::IsAbs(path) || sys::path::Clean(path) != path) {
    return sys::Failf("unregistered context path is not canonical");
  }
  sys::fs::Record record = HX_TRY(sys::fs::ReadRecord(
      path, unregisteredContextRule(kLinuxRecoveryMetadataLimit, judge, root_owner_required)));
  linuxUnregisteredFile file;
  file.Info = record.judged;
  file.Bytes = std::move(record.bytes);
  // An open descriptor stays with the old file when another is renamed over the path, so only a
  // fresh Lstat shows where the name leads now. A name that has vanished counts as changed too.
  auto again = sys::fs::Lstat(path);
  if (!again || again->dev != file.Info.dev || again->ino != file.Info.ino) {
    return sys::Failf("unregistered context changed during its protected read");
  }
  return file;
}

}  // namespace harbex::host::trust
