/*
 * Proves which file policy a running service enforces by asking its runtime child over a Unix
 * socket. collectLinuxPolicyReadbackWithOps drives the run: it checks the binding, hashes the
 * bound files, proves the service and its child, exchanges one line, judges the report and then
 * repeats the proofs. The first failure ends the run, so observationOf is reached only after the
 * last check. Clock, service state, processes, file reads, dial and peer go through the function
 * table that defaultLinuxPolicyReadbackOps fills; the byte exchange, nonce and socket identity are
 * called directly.
 */
#include "host/readback/collector.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/policy/predecessor.hpp"
#include "host/readback/report.hpp"
#include "host/records/checks.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::host::readback {

namespace {

using std::chrono::steady_clock;

// Both names are looked up in the unit's Environment property, not in this process's own
// environment. Their values must equal ControlPath and SocketPath byte for byte.
constexpr std::string_view kControlVariable = "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE";
constexpr std::string_view kSocketVariable = "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET";

// The five properties the service is read by, and compared by before and after the exchange.
const std::vector<std::string> kServiceProperties = {"LoadState", "ActiveState", "MainPID",
                                                     "FragmentPath", "Environment"};

bool reasonKnown(std::string_view reason) {
  return reason == "owner_file_policy_apply" || reason == "owner_file_policy_recovery";
}

// Calling an empty std::function throws std::bad_function_call, so a table with a gap is refused
// before its first use. A member added to linuxPolicyReadbackOps needs its term here too.
bool allOps(const linuxPolicyReadbackOps& ops) {
  return ops.now && ops.serviceState && ops.processFor && ops.childPIDs && ops.control &&
         ops.hash && ops.dial && ops.peer && ops.currentLink;
}

// The file `path` (canonical, as the binding's paths are) in its directory of the plan.
sys::Status expectHash(const linuxPolicyReadbackOps& ops, const sys::fs::PlanDirectories& places,
                       const std::string& path, const std::string& digest,
                       std::string_view message) {
  auto got = ops.hash(places.Holding(path), sys::path::Base(path));
  if (!got || *got != digest) return sys::Fail(sys::Error(std::string(message)));
  return sys::Ok();
}

// Compares the listed properties as text and both processes whole. A changed order inside
// Environment therefore counts as a changed service, even if the parsed variables are equal.
bool sameReadbackService(const linuxPolicyReadbackBoundServiceState& a,
                         const linuxPolicyReadbackBoundServiceState& b) {
  for (const std::string& name : kServiceProperties) {
    if (systemd::unitProperty(a.Properties, name) != systemd::unitProperty(b.Properties, name))
      return false;
  }
  return a.Host == b.Host && a.Child == b.Child;
}

// A missing variable and one set to an empty value look alike here. Neither can match, since the
// collector has already required absolute paths in the binding.
std::string environmentValue(const policy::SystemdEnvironment& env, std::string_view name) {
  auto it = env.find(std::string(name));
  return it == env.end() ? std::string() : it->second;
}

// ---- the socket exchange ---------------------------------------------------------------------

// Waits until `fd` is ready for `events` or the deadline passes; false on the deadline.
bool waitReady(int fd, short events, steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, since poll takes whole milliseconds: with 400 microseconds left this gives 1 and
    // the wait goes on, where truncation would give 0 and end it before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {
      fd, events, 0
    };
    // The cap keeps the value within int for a distant deadline. A poll that times out returns 0
    // and leads to the next turn, where the time left decides.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the send or receive below reports it
  }
}

std::unexpected<sys::Error> truncatedReply() {
  return sys::Failf("readback response is truncated or unbounded");
}

// Writes the request and reads the reply to the end of the stream, both within one deadline on
// the monotonic clock: a runtime that accepts and never answers, or keeps the connection open,
// is given up on after the deadline whatever a test clock says. Returns the one report line
// without its line feed.
sys::Result<std::string> readbackExchange(int fd, std::string_view request) {
  // Set once for both loops, so time spent on sending is taken from receiving: a request that
  // needs 1 s of the 3 s leaves 2 s for the whole reply, however many pieces it comes in.
  const steady_clock::time_point deadline = steady_clock::now() + kLinuxPolicyDeadline;
  for (size_t sent = 0; sent < request.size();) {
    if (!waitReady(fd, POLLOUT, deadline)) return sys::Failf("readback request failed");
    // MSG_NOSIGNAL: a runtime that closed its end must not kill this process with SIGPIPE.
    const ssize_t n =
        ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // EAGAIN means there was no room after all. MSG_DONTWAIT makes the call return instead of
      // blocking, and waitReady then holds the deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return sys::Failf("readback request failed");
    }
    sent += static_cast<size_t>(n);
  }

  // One byte more than the bound is read, so that a longer reply is seen and refused.
  constexpr size_t kWant = kLinuxPolicyReplyMaxBytes + 1;
  std::string reply;
  char buffer[16384];
  // The buffer holds 16384 bytes, so eight full reads bring 131072, which is the bound, and a
  // ninth asks for a single byte. If that byte arrives the reply is too long; if the stream ends
  // instead, the reply is just within the bound.
  while (reply.size() < kWant) {
    if (!waitReady(fd, POLLIN, deadline)) return truncatedReply();
    const ssize_t n =
        ::recv(fd, buffer, std::min(sizeof buffer, kWant - reply.size()), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return truncatedReply();
    }
    // A reply within the bound ends only when the peer closes its sending side. A line feed does
    // not stop the loop, so bytes sent after the line are still read and make the check below
    // fail.
    if (n == 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  // The one line feed must be the last byte: a reply without it, with text after it or with a
  // second line is refused. A lone line feed passes and yields an empty line, which goes on to the
  // field check.
  if (reply.empty() || reply.size() > kLinuxPolicyReplyMaxBytes || reply.back() != '\n' ||
      std::count(reply.begin(), reply.end(), '\n') != 1) {
    return truncatedReply();
  }
  reply.pop_back();
  return reply;
}

linuxPolicyReadbackObservation observationOf(const linuxPolicyReadbackReport& report,
                                             sys::TimePoint observed_at,
                                             const linuxPolicyReadbackBoundServiceState& service,
                                             const linuxPolicyReadbackBinding& b,
                                             std::string_view report_line) {
  const linuxPolicyReadbackPolicy& policy = report.Policy;
  linuxPolicyReadbackObservation o;
  o.DeviceID = report.DeviceID;
  o.DeviceEpoch = report.DeviceEpoch;
  o.RuntimeSessionID = report.RuntimeSessionID;
  o.NativeConfigPath = report.NativeConfigPath;
  o.ObservedAt = observed_at;
  o.FilePolicy() = policy.FilePolicy;
  // A list missing from the report and an empty one both become an empty vector, so the
  // observation does not keep that difference.
  o.AllowedDirectories = policy.AllowedDirectories.value_or(std::vector<std::string>{});
  o.AllowedFiles = policy.AllowedFiles.value_or(std::vector<std::string>{});
  o.BlockedCommands = policy.BlockedCommands.value_or(std::vector<std::string>{});
  o.RuntimeIdentity() = {service.Host.PID, service.Child.PID, service.Host.Start,
                         service.Child.Start, service.Host.Cgroup};
  o.HostUID = service.Host.UID;
  o.HostEUID = service.Host.EUID;
  o.NodeUID = service.Child.UID;
  o.NodeEUID = service.Child.EUID;
  // These six digests are copied from the binding and not computed here. They hold for the files
  // because the collector compared each with a fresh read before and after the exchange.
  o.HostSHA256 = b.HostSHA256;
  o.NodeSHA256 = b.NodeSHA256;
  o.ReleaseSHA256 = b.ReleaseSHA256;
  o.UnitSHA256 = b.UnitSHA256;
  o.DropInSHA256 = b.DropInSHA256;
  o.ControlSHA256 = b.ControlSHA256;
  o.ReportSHA256 = sys::SHA256Hex(report_line);
  return o;
}

}  // namespace

std::string linuxPolicyReadbackRequest(std::string_view nonce) {
  sys::Json request = sys::Json::object();
  request["nonce"] = std::string(nonce);
  request["schema"] = std::string(kLinuxPolicyReadbackRequestSchema);
  return sys::EncodeCompact(request) + "\n";
}

sys::Result<sys::UniqueFd> linuxPolicyDial(const std::string& network, const std::string& address) {
  if (network != "unix") return sys::Failf("dial {}: unknown network {}", network, network);
  struct sockaddr_un un {};
  un.sun_family = AF_UNIX;
  // The path needs room for a closing zero byte: with the 108 bytes of sun_path on Linux, the
  // longest accepted address has 107. The structure was zeroed above, which supplies that byte
  // after the copy.
  if (address.empty() || address.size() >= sizeof un.sun_path) {
    return sys::Fail(sys::Error::FromErrno("dial unix", address, EINVAL));
  }
  std::memcpy(un.sun_path, address.data(), address.size());
  sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return sys::Fail(sys::Error::FromErrno("socket", "", errno));
  // A Unix stream connect waits for room in the listener's backlog for as long as the send
  // time-out allows; that time-out is the connect's limit.
  const auto limit = kLinuxPolicyConnectTimeout;
  struct timeval tv {
    static_cast<time_t>(limit.count()), 0
  };
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&un), sizeof un) != 0) {
    return sys::Fail(sys::Error::FromErrno("dial unix", address, errno));
  }
  // A zero timeval switches the limit off again, so the caller gets an ordinary blocking socket.
  // The exchange bounds itself with poll and MSG_DONTWAIT.
  tv = {0, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

linuxPolicyReadbackOps defaultLinuxPolicyReadbackOps() {
  linuxPolicyReadbackOps ops;
  ops.now = [] { return std::chrono::system_clock::now(); };
  ops.serviceState = [](const std::string& unit) {
    // Only the listed properties are asked for. A check on a further one has to extend
    // kServiceProperties, which also makes it part of the comparison in sameReadbackService.
    return systemd::systemctlProperties(unit, kServiceProperties);
  };
  ops.processFor = linuxPolicyReadbackProcessFor;
  ops.childPIDs = [](long long pid) { return linuxPolicyReadbackChildPIDs(pid); };
  ops.control = linuxPolicyReadbackControlIn;
  ops.hash = [](const sys::fs::PlanDirectory& dir, const std::string& name) {
    return linuxPolicyReadbackHashIn(dir, name);
  };
  ops.dial = linuxPolicyDial;
  ops.peer = linuxPolicyReadbackPeer;
  ops.currentLink = [](const sys::fs::PlanDirectory& dir, const linuxPolicyReadbackBinding& b) {
    return linuxPolicyReadbackCurrentLinkIn(
        dir, {b.CurrentLink, b.CurrentTarget, b.CurrentTargetSHA256, b.ReleaseEntry});
  };
  return ops;
}

// The result does not pass validLinuxPolicyReadbackBinding yet: DeviceID, HostPath, NodePath and
// ReleaseEntry, among others, stay empty until the caller sets them.
linuxPolicyReadbackBinding linuxPolicyReadbackBindingFor(
    const records::linuxNativePolicyReadbackActivation& a) {
  linuxPolicyReadbackBinding b;
  b.ChannelFiles() = a.ChannelFiles();
  b.LeaseID = a.LeaseID;
  b.Reason = a.Reason;
  b.MainPID = a.MainPID;
  b.MainStart = a.MainStart;
  return b;
}

// NativeConfigPath and DeviceEpoch may be empty, but a value that is there must be well formed.
// CurrentTarget is link text and only has to be non-empty, so a relative target is accepted.
// MainPID starts at 2, as 0 means no main process and 1 is init. ExpectedPolicy is not looked at
// here.
bool validLinuxPolicyReadbackBinding(const linuxPolicyReadbackBinding& b) {
  return !b.Service.empty() && records::absClean(b.UnitPath) && records::sha256Hex(b.UnitSHA256) &&
         records::absClean(b.DropInPath) && records::sha256Hex(b.DropInSHA256) &&
         records::absClean(b.SocketPath) && records::absClean(b.ControlPath) &&
         records::sha256Hex(b.ControlSHA256) &&
         (b.NativeConfigPath.empty() || records::absClean(b.NativeConfigPath)) &&
         !b.DeviceID.empty() && (b.DeviceEpoch.empty() || records::policyToken(b.DeviceEpoch)) &&
         records::policyUUID(b.LeaseID) && reasonKnown(b.Reason) && records::absClean(b.HostPath) &&
         records::sha256Hex(b.HostSHA256) && records::absClean(b.NodePath) &&
         records::sha256Hex(b.NodeSHA256) && records::absClean(b.ReleaseEntry) &&
         records::sha256Hex(b.ReleaseSHA256) && records::absClean(b.EntryArg) &&
         records::absClean(b.CurrentLink) && !b.CurrentTarget.empty() &&
         records::sha256Hex(b.CurrentTargetSHA256) && b.MainPID >= 2 && !b.MainStart.empty() &&
         b.RuntimeUID >= 0;
}

// Works from the unit to its processes: the properties name the main PID, that process must be the
// bound host, and exactly one of its children must be the bound runtime.
sys::Result<linuxPolicyReadbackBoundServiceState> linuxPolicyReadbackBoundService(
    const linuxPolicyReadbackOps& ops, const linuxPolicyReadbackBinding& b) {
  auto props = ops.serviceState(b.Service);
  if (!props) return sys::Failf("service state unavailable");
  // Refers to the properties in place, so it must not be used once they are moved into the result
  // at the end.
  const auto property = [&](const char* name) { return systemd::unitProperty(*props, name); };

  auto main_pid = sys::Atoi(property("MainPID"));
  if (!main_pid || *main_pid <= 1 || property("LoadState") != "loaded" ||
      property("ActiveState") != "active" ||
      sys::path::Clean(property("FragmentPath")) != sys::path::Clean(b.UnitPath)) {
    return sys::Failf("service identity is not active and bound");
  }

  auto env = policy::parseSystemdEnvironment(property("Environment"));
  if (!env || environmentValue(*env, kControlVariable) != b.ControlPath ||
      environmentValue(*env, kSocketVariable) != b.SocketPath) {
    return sys::Failf("readback activation is not unit-bound");
  }

  // A PID can be reused by a later process; the start value pins the one the binding was made for.
  // Real and effective UID must both be the runtime's.
  auto host = ops.processFor(*main_pid);
  if (!host || host->PID != b.MainPID || host->Start != b.MainStart || host->PPID != 1 ||
      host->UID != b.RuntimeUID || host->EUID != b.RuntimeUID ||
      sys::path::Clean(host->Executable) != sys::path::Clean(b.HostPath) || host->Cgroup.empty()) {
    return sys::Failf("service host process identity mismatch");
  }

  auto children = ops.childPIDs(*main_pid);
  if (!children) return sys::Failf("service child list unavailable");
  std::vector<linuxPolicyReadbackProcess> candidates;
  for (long long pid : *children) {
    auto child = ops.processFor(pid);
    // A child that cannot be read, for instance because it has just exited, fails the whole call:
    // without its identity it cannot be ruled out as the runtime.
    if (!child) return sys::Failf("service child identity unavailable");
    // Other children of the host (a helper it started) are not the runtime and are ignored.
    if (child->PPID == *main_pid && child->EUID == b.RuntimeUID &&
        sys::path::Clean(child->Executable) == sys::path::Clean(b.NodePath) &&
        std::ranges::find(child->Args, b.EntryArg) != child->Args.end()) {
      candidates.push_back(std::move(*child));
    }
  }
  // No match and several matches are both refused, since with two candidates it would be open
  // which one is the runtime. The filter above looked only at the effective UID, so a child with
  // another real UID fails the call here instead of being skipped.
  if (candidates.size() != 1 || candidates[0].PID <= 1 || candidates[0].UID != b.RuntimeUID ||
      candidates[0].EUID != b.RuntimeUID || candidates[0].Cgroup != host->Cgroup) {
    return sys::Failf("runtime child identity mismatch");
  }
  return linuxPolicyReadbackBoundServiceState{std::move(*props), std::move(*host),
                                              std::move(candidates[0])};
}

sys::Result<linuxPolicyReadbackObservation> collectLinuxPolicyReadback(
    const sys::fs::PlanDirectories& places, const linuxPolicyReadbackBinding& binding) {
  return collectLinuxPolicyReadbackWithOps(places, defaultLinuxPolicyReadbackOps(), binding);
}

sys::Result<linuxPolicyReadbackObservation> collectLinuxPolicyReadbackWithOps(
    const sys::fs::PlanDirectories& places, const linuxPolicyReadbackOps& ops,
    const linuxPolicyReadbackBinding& b) {
  if (!validLinuxPolicyReadbackBinding(b)) return sys::Failf("incomplete native runtime binding");
  if (!allOps(ops)) return sys::Failf("incomplete native runtime collector");
  // The binding's files, each read in its directory of the plan: the directories are opened
  // once, and every read before and after the exchange goes through them.
  const sys::fs::PlanDirectory control_dir = places.Holding(b.ControlPath);
  const std::string control_name = sys::path::Base(b.ControlPath);
  const sys::fs::PlanDirectory socket_dir = places.Holding(b.SocketPath);
  const std::string socket_name = sys::path::Base(b.SocketPath);
  const sys::fs::PlanDirectory link_dir = places.Holding(sys::path::Clean(b.CurrentLink));

  // Everything around the runtime, before the exchange.
  HX_TRY(expectHash(ops, places, b.UnitPath, b.UnitSHA256, "service unit hash mismatch"));
  HX_TRY(expectHash(ops, places, b.DropInPath, b.DropInSHA256, "activation drop-in hash mismatch"));
  auto control = ops.control(control_dir, control_name);
  if (!control || control->sha256 != b.ControlSHA256 ||
      !validNativePolicyControl(control->bytes, b)) {
    return sys::Failf("activation control mismatch");
  }
  HX_TRY(expectHash(ops, places, b.HostPath, b.HostSHA256, "service executable hash mismatch"));
  HX_TRY(expectHash(ops, places, b.NodePath, b.NodeSHA256, "runtime executable hash mismatch"));
  HX_TRY(expectHash(ops, places, b.ReleaseEntry, b.ReleaseSHA256, "runtime release hash mismatch"));
  HX_TRY(ops.currentLink(link_dir, b));
  const linuxPolicyReadbackBoundServiceState before =
      HX_TRY(linuxPolicyReadbackBoundService(ops, b));
  const uid_t runtime_uid = static_cast<uid_t>(b.RuntimeUID);
  // Taken before the dial, so that a socket put at the same name during the exchange shows in the
  // later comparison.
  const linuxPolicyReadbackSocketID socket =
      HX_TRY(linuxPolicyReadbackSocketIdentityIn(socket_dir, socket_name, runtime_uid));

  // The exchange: a fresh nonce, one connection to the proved runtime child, one report line.
  auto random = sys::RandomBytes(32);
  if (!random) return sys::Failf("readback nonce unavailable");
  const std::string nonce = sys::HexEncode(*random);
  std::string report_line;
  {
    // The block limits the life of the connection: it is closed before the report is judged, and
    // on each early return.
    auto connection = ops.dial("unix", b.SocketPath);
    if (!connection) return sys::Failf("readback socket unavailable");
    // Checked before a byte is sent. The path alone does not show who listens there; the peer must
    // have the PID of the child found through the host, which ties the answer to the proved
    // process.
    auto peer = ops.peer(connection->get());
    if (!peer || peer->PID != before.Child.PID || peer->UID != b.RuntimeUID) {
      return sys::Failf("readback peer credentials mismatch");
    }
    report_line = HX_TRY(readbackExchange(connection->get(), linuxPolicyReadbackRequest(nonce)));
  }

  // Runs on the raw line before decoding, because a decoded record has one place per field and no
  // longer shows that a member came twice.
  if (!readbackRequiredFields(report_line)) {
    return sys::Failf("readback response has duplicate or missing fields");
  }
  auto report = decodeLinuxPolicyReadbackReport(report_line);
  if (!report) return sys::Failf("readback response is malformed");
  sys::TimePoint observed_at{};
  const linuxPolicyReadbackReportContext context{&b, nonce, before.Child.PID, ops.now};
  if (!validLinuxPolicyReadbackReportContent(*report, context, &observed_at)) {
    return sys::Failf("readback is stale, unsafe, or not the expected implicit policy");
  }

  // Everything again: a report is evidence only of a runtime that did not move meanwhile.
  auto after = linuxPolicyReadbackBoundService(ops, b);
  if (!after || !sameReadbackService(before, *after)) {
    return sys::Failf("service changed during readback");
  }
  HX_TRY(expectHash(ops, places, b.UnitPath, b.UnitSHA256, "service unit changed during readback"));
  HX_TRY(expectHash(ops, places, b.DropInPath, b.DropInSHA256,
                    "activation drop-in changed during readback"));
  auto socket_after = linuxPolicyReadbackSocketIdentityIn(socket_dir, socket_name, runtime_uid);
  if (!socket_after || *socket_after != socket) {
    return sys::Failf("readback socket identity changed during readback");
  }
  auto control_after = ops.control(control_dir, control_name);
  // The second read must have the same bytes as the first, whose content was already judged
  // against the binding, so that judgement is not repeated.
  if (!control_after || control_after->sha256 != b.ControlSHA256 ||
      control_after->bytes != control->bytes) {
    return sys::Failf("activation control changed during readback");
  }
  HX_TRY(expectHash(ops, places, b.HostPath, b.HostSHA256,
                    "service executable changed during readback"));
  HX_TRY(expectHash(ops, places, b.NodePath, b.NodeSHA256,
                    "runtime executable changed during readback"));
  HX_TRY(expectHash(ops, places, b.ReleaseEntry, b.ReleaseSHA256,
                    "runtime release changed during readback"));
  if (!ops.currentLink(link_dir, b))
    return sys::Failf("current release link changed during readback");

  return observationOf(*report, observed_at, *after, b, report_line);
}

}  // namespace harbex::host::readback
