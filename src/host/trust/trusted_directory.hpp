// Trusted directories: a real directory owned by root and not writable by group or others, and
// so is every ancestor below "/". Public ones must also be readable and searchable by others, so
// that a non-root service can reach what root publishes in them.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.hpp"
#include "sys/fs.hpp"

namespace harbex::host::trust {

// The trusted-chain walk behind the checks below: `directory` must be absolute, and it and every
// ancestor below "/", deepest first, must be a real directory (not a link) owned by uid 0, not
// writable by group or others and readable and searchable by others. The messages are the
// caller's refusals; status errors are returned unchanged; with `tolerate_missing` a component
// that does not exist yet is skipped.
struct TrustedChainMessages {
  std::string_view not_absolute;
  std::string_view unsafe;
  std::string_view not_root;
};
sys::Status validateTrustedPublicChain(const std::string& directory, bool tolerate_missing,
                                       const TrustedChainMessages& messages);

// The same judgement of one directory of the chain, on its status: a real directory, not
// writable by group or others, readable and searchable by others, owned by uid 0.
sys::Status judgeTrustedPublicDirectory(const sys::fs::FileInfo& info,
                                        const TrustedChainMessages& messages);
// A judge for the trusted open that applies it to every directory on the way, so that a chain
// checked by path is judged again on the very descriptors that the read or write goes through.
sys::fs::DirJudge trustedPublicChainJudge(const TrustedChainMessages& messages);

// The runtime attestation's texts, which its directory checks use whatever the directory.
extern const TrustedChainMessages kAttestationChainMessages;

// Checks that `directory` and every ancestor below "/" is a real directory owned by root, not
// writable by group or others, and readable and searchable by others. With `tolerate_missing`
// a component that does not exist yet is skipped. Reads only.
sys::Status validateRootOwnedPublicDirectory(const std::string& directory, bool tolerate_missing);

}  // namespace harbex::host::trust
