/*
 * Walks an absolute path from its deepest directory up to just below "/" and stops at the first
 * component that fails. One judgement of a directory's status serves both this walk and the judge
 * handed to descriptor-based opens, with refusal texts from the caller.
 */
#include "host/trust/trusted_directory.hpp"

#include "sys/fs.hpp"
#include "sys/path.hpp"

namespace harbex::host::trust {

sys::Status validateTrustedPublicChain(const std::string& directory, bool tolerate_missing,
                                       const TrustedChainMessages& messages) {
  if (directory.empty() || directory[0] != '/') {
    return sys::Fail(sys::Error(std::string(messages.not_absolute)));
  }
  // A directory that others could write would let them swap what lies below it; one that others
  // cannot search would hide the file from the non-root service.
  for (std::string p = sys::path::Clean(directory); p != "/"; p = sys::path::Dir(p)) {
    // Lstat does not follow a link, so a symbolic link in the chain fails the directory test
    // whatever it points to.
    auto info = sys::fs::Lstat(p);
    if (!info) {
      // Skipping goes on upwards: with /a/b/c and c missing, b and a are still judged.
      if (tolerate_missing && info.error().IsNotExist()) continue;
      return sys::Fail(info.error());
    }
    HX_TRY(judgeTrustedPublicDirectory(*info, messages));
  }
  return sys::Ok();
}

sys::Status judgeTrustedPublicDirectory(const sys::fs::FileInfo& info,
                                        const TrustedChainMessages& messages) {
  // Mode 0755 passes both masks; 0775 fails the first (020 is left) and 0750 the second (0 is
  // left).
  if (!info.IsDir() || (info.Perm() & 022) != 0 || (info.Perm() & 05) != 05) {
    return sys::Fail(sys::Error(std::string(messages.unsafe)));
  }
  if (info.uid != 0) return sys::Fail(sys::Error(std::string(messages.not_root)));
  return sys::Ok();
}

sys::fs::DirJudge trustedPublicChainJudge(const TrustedChainMessages& messages) {
  // The copied messages are string views, so their texts must outlive the judge.
  return [messages](const std::string&, const sys::fs::FileInfo& info) {
    return judgeTrustedPublicDirectory(info, messages);
  };
}

const TrustedChainMessages kAttestationChainMessages = {
    "runtime attestation path must be absolute",
    "runtime attestation parent is not a root-owned non-writable directory",
    "runtime attestation parent is not owned by root"};

sys::Status validateRootOwnedPublicDirectory(const std::string& directory, bool tolerate_missing) {
  return validateTrustedPublicChain(directory, tolerate_missing, kAttestationChainMessages);
}

}  // namespace harbex::host::trust
