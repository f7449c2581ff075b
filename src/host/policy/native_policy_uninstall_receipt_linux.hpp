// What is read of a pending uninstall receipt: the lifecycle it belongs to and the candidate
// release it is bound to, if any. It lives with the preserved policy, which points at the receipt
// it was rebuilt from, so that every module that handles a preserved policy can see it whole.
#pragma once

#include <string>

namespace harbex::host {

struct linuxPolicyUninstallPreservation {
  std::string TransactionID;
  std::string CandidateHostSHA256;
  std::string CandidateBundleSHA256;
  unsigned long long CandidateReleaseSequence = 0;
};

}  // namespace harbex::host
