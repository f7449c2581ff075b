// The runtime readback collector: while the temporary readback channel holds the running
// service, it proves which file policy the device runtime enforces by one exchange over the
// runtime's Unix socket, with everything around the runtime (unit, drop-in, control file,
// executables, release entry, current link, service state, the host and runtime processes)
// proved the same before and after the exchange. It only reads, connects and sends one line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/readback/probes.hpp"
#include "host/records/activation.hpp"
#include "host/systemd/systemctl.hpp"
#include "sys/error.hpp"
#include "sys/fd.hpp"
#include "sys/fs_store.hpp"
#include "sys/record.hpp"
#include "sys/time.hpp"

namespace harbex::host::readback {

// The policy a report must carry; none (an empty optional where it is used) stands for the
// implicit policy.
struct linuxPolicyReadbackExpectedPolicy {
  std::string ConfigSHA256;      // SHA-256 of the explicit policy file's bytes, lower case
  std::string ScopeFingerprint;  // 64 hexadecimal digits, or empty: not compared
  long long Revision = 0;        // 0 for a versionless policy
  std::vector<std::string> AllowedDirectories;
  std::vector<std::string> AllowedFiles;
  std::vector<std::string> BlockedCommands;
  bool operator==(const linuxPolicyReadbackExpectedPolicy&) const = default;
};

// The file policy a report carries under "policy"."filePolicy", and an observation keeps as it
// was reported.
struct linuxPolicyFilePolicy {
  std::string Persistence;
  long long Revision = 0;
  // Kept as the raw JSON text of the members ("\"...\"" or "null"): set from the scan, not by
  // the field table.
  std::string ConfigSHA256;
  std::string ScopeFingerprint;
  bool operator==(const linuxPolicyFilePolicy&) const = default;

  // The part of a record that embeds it, to copy or compare whole.
  const linuxPolicyFilePolicy& FilePolicy() const { return *this; }
  linuxPolicyFilePolicy& FilePolicy() { return *this; }

  static constexpr auto Fields() {
    using R = linuxPolicyFilePolicy;
    return sys::Record<R>("linuxPolicyReadbackFilePolicy", "host.linuxPolicyReadbackFilePolicy",
                          sys::Field("persistence", &R::Persistence),
                          sys::Field("revision", &R::Revision),
                          sys::Field("configSha256", &R::ConfigSHA256).WriteOnly(),
                          sys::Field("scopeFingerprint", &R::ScopeFingerprint).WriteOnly());
  }
};

// The two executables the service's processes run, by path and protected digest: the native host
// of the main process and the node of its runtime child. The predecessor snapshot proves them and
// a readback binding takes them over whole.
struct linuxPolicyRuntimeExecutables {
  std::string HostPath;
  std::string HostSHA256;
  std::string NodePath;
  std::string NodeSHA256;
  bool operator==(const linuxPolicyRuntimeExecutables&) const = default;

  // The part of a record that embeds it, to copy or compare whole.
  const linuxPolicyRuntimeExecutables& RuntimeExecutables() const { return *this; }
  linuxPolicyRuntimeExecutables& RuntimeExecutables() { return *this; }
};

// The current-release link as the predecessor snapshot read it and a readback binding takes it
// over: the link, its exact target text and the SHA-256 of that text.
struct linuxPolicyCurrentReleaseLink {
  std::string CurrentLink;
  std::string CurrentTarget;
  std::string CurrentTargetSHA256;
  bool operator==(const linuxPolicyCurrentReleaseLink&) const = default;

  // The part of a record that embeds it, to copy or compare whole.
  const linuxPolicyCurrentReleaseLink& ReleaseLink() const { return *this; }
  linuxPolicyCurrentReleaseLink& ReleaseLink() { return *this; }
};

// What the caller bound the readback to; the caller fills every field. Its parts are the channel
// an activation put in place (service, unit, drop-in, control file and socket with their
// digests), the runtime's two executables and the current-release link, each taken over whole
// from where it was proved.
struct linuxPolicyReadbackBinding : records::linuxPolicyReadbackChannelFiles,
                                    linuxPolicyRuntimeExecutables,
                                    linuxPolicyCurrentReleaseLink {
  std::string NativeConfigPath;  // empty: any path accepted
  std::string DeviceID;
  std::string DeviceEpoch;  // empty: any epoch accepted
  std::string LeaseID;
  std::string Reason;  // "owner_file_policy_apply" or "owner_file_policy_recovery"
  std::string ReleaseEntry;
  std::string ReleaseSHA256;
  std::string EntryArg;
  long long MainPID = 0;
  std::string MainStart;
  long long RuntimeUID = 0;
  std::optional<linuxPolicyReadbackExpectedPolicy> ExpectedPolicy;  // none: implicit policy
};

// The verified report fields, process identities and hashes; filled only on success. The host and
// runtime processes read are its runtime identity; the report's file policy is kept whole, its
// digest and fingerprint as raw JSON text (a quoted string or null).
struct linuxPolicyReadbackObservation : records::linuxPolicyRuntimeIdentity, linuxPolicyFilePolicy {
  std::string DeviceID;
  std::string DeviceEpoch;
  std::string RuntimeSessionID;
  std::string NativeConfigPath;
  sys::TimePoint ObservedAt{};
  std::vector<std::string> AllowedDirectories;
  std::vector<std::string> AllowedFiles;
  std::vector<std::string> BlockedCommands;
  long long HostUID = 0;
  long long HostEUID = 0;
  long long NodeUID = 0;
  long long NodeEUID = 0;
  std::string HostSHA256;
  std::string NodeSHA256;
  std::string ReleaseSHA256;
  std::string UnitSHA256;
  std::string DropInSHA256;
  std::string ControlSHA256;
  std::string ReportSHA256;  // of the report line without its line feed
  bool operator==(const linuxPolicyReadbackObservation&) const = default;
};

// The collector's nine replaceable operations, in this order.
struct linuxPolicyReadbackOps {
  std::function<sys::TimePoint()> now;
  std::function<sys::Result<systemd::UnitProperties>(const std::string& unit)> serviceState;
  std::function<sys::Result<linuxPolicyReadbackProcess>(long long pid)> processFor;
  std::function<sys::Result<std::vector<long long>>(long long pid)> childPIDs;
  // The control file and the hashed files: the entry `name` of a directory of the command's
  // plan.
  std::function<sys::Result<linuxPolicyProtectedBytes>(const sys::fs::PlanDirectory& dir,
                                                       const std::string& name)>
      control;
  std::function<sys::Result<std::string>(const sys::fs::PlanDirectory& dir,
                                         const std::string& name)>
      hash;
  std::function<sys::Result<sys::UniqueFd>(const std::string& network, const std::string& address)>
      dial;
  std::function<sys::Result<linuxPolicyReadbackPeerID>(int connection)> peer;
  // The binding's current link, in its directory `dir` of the plan.
  std::function<sys::Status(const sys::fs::PlanDirectory& dir,
                            const linuxPolicyReadbackBinding& binding)>
      currentLink;
};

// The default operations: the system clock, `systemctl show`, the proc file system, the
// protected reads, a stream connect within 3 s, SO_PEERCRED and the current-link proof.
linuxPolicyReadbackOps defaultLinuxPolicyReadbackOps();

// The request and reply of the socket exchange.
inline constexpr std::string_view kLinuxPolicyReadbackRequestSchema =
    "harbex.native-file-policy-readback.v1";
inline constexpr size_t kLinuxPolicyReplyMaxBytes = 131072;
// The one deadline of the whole exchange (request written, reply read to its end), on the
// monotonic clock; the connect has a limit of the same length of its own.
inline constexpr std::chrono::seconds kLinuxPolicyDeadline{3};
inline constexpr std::chrono::seconds kLinuxPolicyConnectTimeout{3};

// The request line: {"nonce":"<64 lower-case hexadecimal digits>","schema":"..."} and a line
// feed, compact, members in that (sorted) order.
std::string linuxPolicyReadbackRequest(std::string_view nonce);

// The default `dial`: a blocking stream connect to a Unix socket ("unix" is the only network)
// that gives up after 3 s.
sys::Result<sys::UniqueFd> linuxPolicyDial(const std::string& network, const std::string& address);

// A binding to the channel an activation put in place: its service, unit, drop-in, socket and
// control file with their digests, lease, reason and main process. What the channel does not
// know (the device, the runtime's executables and release, the expected policy) is the caller's
// to add.
linuxPolicyReadbackBinding linuxPolicyReadbackBindingFor(
    const records::linuxNativePolicyReadbackActivation& activation);

// Every field of the binding passes its rule (the collector's first check).
bool validLinuxPolicyReadbackBinding(const linuxPolicyReadbackBinding& binding);

// The service as proved bound: its properties, the host process (systemd's main process, a
// child of pid 1) and its one runtime child.
struct linuxPolicyReadbackBoundServiceState {
  systemd::UnitProperties Properties;
  linuxPolicyReadbackProcess Host;
  linuxPolicyReadbackProcess Child;
};
sys::Result<linuxPolicyReadbackBoundServiceState> linuxPolicyReadbackBoundService(
    const linuxPolicyReadbackOps& ops, const linuxPolicyReadbackBinding& binding);

// The collection, every file's directory taken from the command's plan.
sys::Result<linuxPolicyReadbackObservation> collectLinuxPolicyReadback(
    const sys::fs::PlanDirectories& places, const linuxPolicyReadbackBinding& binding);
sys::Result<linuxPolicyReadbackObservation> collectLinuxPolicyReadbackWithOps(
    const sys::fs::PlanDirectories& places, const linuxPolicyReadbackOps& ops,
    const linuxPolicyReadbackBinding& binding);

}  // namespace harbex::host::readback
