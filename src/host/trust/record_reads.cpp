#include "host/trust/record_reads.hpp"

#include "host/trust/file_safety.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"

namespace harbex::host::trust {

namespace {

sys::Error failure(std::string_view message) { return sys::Error(std::string(message)); }

bool trustedDirectory(const sys::fs::FileInfo& info) {
  return info.IsDir() && info.uid == 0 && (info.Perm() & 022) == 0;
}

}  // namespace

sys::Result<std::string> readUnitFileByPath(const std::string& path) {
  return sys::fs::ReadBounded(path, kMaxUnitFileBytes);
}

bool linuxTrustRefusedFile(const sys::Error& error) {
  return error.Is(sys::fs::kTrustType) || error.Is(sys::fs::kTrustOwner) ||
         error.Is(sys::fs::kTrustMode) || error.Is(sys::fs::kTrustSize);
}

sys::Result<sys::Json> readLinuxFreshTrustedJSON(const std::string& path) {
  HX_TRY(rejectSymlinkComponents(path));
  const std::string absolute = HX_TRY(sys::path::Abs(path));
  // A bad directory is remembered rather than refused at once: the file's own properties are
  // reported first, as the file is what the caller asked about.
  bool untrusted_parent = false;
  sys::fs::TrustOptions options;
  options.owner = 0;
  options.forbidden_bits = 022;
  options.max_size = kLinuxRecoveryMetadataLimit;
  options.judge = [&](const std::string&, const sys::fs::FileInfo& info) -> sys::Status {
    if (!trustedDirectory(info)) untrusted_parent = true;
    return sys::Ok();
  };
  constexpr std::string_view unbounded =
      "fresh install recovery metadata is not a root-owned bounded regular file";
  auto file = sys::fs::OpenTrusted(absolute, options);
  if (!file) {
    if (linuxTrustRefusedFile(file.error())) return sys::Fail(failure(unbounded));
    return sys::Fail(file.error());
  }
  const sys::fs::FileInfo root = HX_TRY(sys::fs::Lstat("/"));
  if (untrusted_parent || !trustedDirectory(root)) {
    return sys::Failf("fresh install recovery metadata has an untrusted parent");
  }
  auto bytes = sys::fs::ReadTrusted(*file, kLinuxRecoveryMetadataLimit);
  if (!bytes) {
    if (bytes.error().Is(sys::fs::kTrustSize)) return sys::Fail(failure(unbounded));
    return sys::Fail(bytes.error());
  }
  return sys::Decode(*bytes);
}

sys::Result<linuxUnregisteredFile> linuxUnregisteredReadFile(const std::string& path,
                                                             const sys::fs::DirJudge& judge,
                                                             bool root_owner_required) {
  if (!sys::path::IsAbs(path) || sys::path::Clean(path) != path) {
    return sys::Failf("unregistered context path is not canonical");
  }
  sys::fs::TrustOptions options;
  options.forbidden_bits = 022;
  options.max_size = kLinuxRecoveryMetadataLimit;
  if (root_owner_required) options.owner = 0;
  options.judge = judge;
  auto opened = sys::fs::OpenTrusted(path, options);
  if (!opened) {
    if (linuxTrustRefusedFile(opened.error())) {
      return sys::Failf("unregistered context is not a bounded protected regular file");
    }
    return sys::Fail(opened.error());
  }
  linuxUnregisteredFile file;
  file.Info = opened->info;
  auto bytes = sys::fs::ReadTrusted(*opened, kLinuxRecoveryMetadataLimit);
  if (!bytes) {
    if (bytes.error().Is(sys::fs::kTrustChanged)) {
      return sys::Failf("unregistered context changed during its protected read");
    }
    return sys::Failf("unregistered context could not be read safely");
  }
  file.Bytes = std::move(*bytes);
  auto again = sys::fs::Lstat(path);
  if (!again || again->dev != file.Info.dev || again->ino != file.Info.ino) {
    return sys::Failf("unregistered context changed during its protected read");
  }
  return file;
}

}  // namespace harbex::host::trust
