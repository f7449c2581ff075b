// The collector with its nine operations faked around a real Unix socket: the socket identity,
// the connect, the peer credentials and the exchange are the real ones, served by a thread of
// this process (so the peer, and the runtime child the fakes describe, is this process).
#include "host/readback/collector.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "readback/readback_binding.hpp"
#include "support/temp_env_fixture.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"
#include "sys/time.hpp"

namespace harbex::host {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// The frozen clock of the fakes. The world's report is observed at 03:04:04.5, half a second
// before it, and passes; the row observed at 03:04:00 is five seconds before it and is refused as
// stale.
const sys::TimePoint kReadbackNow = sys::ParseRFC3339("2030-01-02T03:04:05Z").value();

// The caller owns the returned descriptor. A failed bind or listen is recorded as a non-fatal
// failure and the descriptor is still returned, so the test goes on and is marked as failed. The
// mode is set after bind because bind creates the file; 0600 matters, since a socket of mode 0660
// is refused as not private.
int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // Bounds the copy to sun_path and terminates it.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    ADD_FAILURE() << "listen at " << path;
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

// A send may take only part of the data, so the loop drops what was taken and sends the rest.
// MSG_NOSIGNAL turns a connection closed by the collector, for instance on an oversized reply,
// into an error here instead of a SIGPIPE that would end the test process.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The runtime's side of the socket: accepts, reads one request line and hands it to `respond`,
// which writes what it likes and says whether the connection is to be closed now (false keeps
// it open until the server stops).
class RuntimeSocket {
 public:
  using Respond = std::function<bool(int connection, const std::string& request)>;

  // The socket listens before the thread starts, so a connect succeeds as soon as the constructor
  // returns. The thread is started in the body, not in the initialiser list, because the mutex,
  // the handler and the vectors it uses are declared after thread_ and would not be constructed
  // yet.
  explicit RuntimeSocket(std::string path) : path_(std::move(path)) {
    listen_fd_ = listenAt(path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RuntimeSocket() {
    // The serving loop sees the flag after at most one 20 ms poll, or after the connection in
    // progress. The descriptors are closed after the join because the thread uses listen_fd_ and
    // kept_ without the lock.
    stop_ = true;
    thread_.join();
    for (int fd : kept_) ::close(fd);
    ::close(listen_fd_);
  }
  // Takes effect from the next request on: serve() copies the handler before it calls it, so an
  // exchange already being answered finishes with the former one.
  void respond(Respond r) {
    std::lock_guard<std::mutex> lock(mutex_);
    respond_ = std::move(r);
  }
  // Binds a new socket at the same path (another inode), as a runtime restarted in between.
  void rebind() {
    ::unlink(path_.c_str());
    // The name had to be unlinked first, or bind would fail with the address in use. The old
    // listener is closed only after the new one is bound, so the old inode is still held and its
    // number cannot be given to the new file. This writes listen_fd_ without the lock and
    // therefore belongs on the serving thread, inside a handler.
    const int fresh = listenAt(path_);
    ::close(std::exchange(listen_fd_, fresh));
  }
  // Returns a copy taken under the lock, each request with its line feed put back.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time, from accept to the end of its handler.
  void serve() {
    while (!stop_) {
      struct pollfd p {
        listen_fd_, POLLIN, 0
      };
      // The timeout is what lets the loop look at stop_ while no one connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      // After the read loop this holds the last byte received, and so tells a complete line from
      // an early end. It starts at 0 for each connection, so one closed without a byte does not
      // look like a finished line.
      char c = 0;
      while (::recv(connection, &c, 1, 0) == 1 && c != '\n') request.push_back(c);
      // A collector that gave up before its request (a refused peer) is not answered.
      if (c != '\n') {
        ::close(connection);
        continue;
      }
      Respond respond;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the handler runs, so a test that has received its answer finds the
        // request in requests().
        requests_.push_back(request + "\n");
        // Copied so that the handler runs without the lock; it may send a long reply or call
        // rebind() while the test's thread can still use respond() and requests().
        respond = respond_;
      }
      // Without a handler the connection is closed unanswered.
      if (!respond || respond(connection, request)) {
        ::close(connection);
      } else {
        // Left open so that the collector sees no end of stream; the destructor closes it.
        kept_.push_back(connection);
      }
    }
  }

  std::string path_;
  // Used by the serving thread while that runs, and by the constructor and destructor before its
  // start and after its join; hence no lock.
  int listen_fd_ = -1;
  // Atomic because the destroying thread writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards respond_ and requests_, which the test's thread and the serving thread share.
  std::mutex mutex_;
  Respond respond_;
  std::vector<std::string> requests_;
  std::vector<int> kept_;
};

// The state the fakes answer from; each case starts from a fresh one.
struct World {
  // Both the argument of the collector and what the fakes compare against, so an edit here can
  // move both sides at once.
  readback::linuxPolicyReadbackBinding binding;
  systemd::UnitProperties props;
  readback::linuxPolicyReadbackProcess host;
  readback::linuxPolicyReadbackProcess child;
  // What the host's child listing returns. Each PID should also be found as child or in extra, or
  // its identity lookup fails.
  std::vector<long long> children;
  std::map<long long, readback::linuxPolicyReadbackProcess> extra;  // further children of the host
  // Digest by full path. A path that is not in the map reads as a missing file.
  std::map<std::string, std::string> digests;
  // The bytes and their digest are set separately and no fake recomputes the digest, so a case can
  // alter one and leave the other.
  readback::linuxPolicyProtectedBytes control;
  // The nonce in it stays empty; answer() fills it into a copy for each request.
  sys::Json report;
};

// One string of space-separated assignments, as the Environment property of a unit is shown. HOME
// stands first so that the collector has an unrelated variable to pass over.
std::string environmentOf(const readback::linuxPolicyReadbackBinding& b) {
  return "HOME=/root HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=" + b.ControlPath +
         " HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=" + b.SocketPath;
}

// The fakes refer to world_ and do not copy it, so an edit made after reset() is what the next
// collect() meets. Replaced operations in ops_ last until the next reset().
class Collector : public testing::TempEnvTest {
 protected:
  Collector() : TempEnvTest({}) {}

  void SetUp() override {
    // First, because dir_ comes from the base fixture.
    TempEnvTest::SetUp();
    const std::string socket_dir = dir_ + "/sock";
    ASSERT_EQ(::mkdir(socket_dir.c_str(), 0700), 0);
    socket_path_ = socket_dir + "/readback.sock";
    socket_ = std::make_unique<RuntimeSocket>(socket_path_);
    socket_->respond([this](int connection, const std::string& request) {
      return answer(connection, request, "\n");
    });
    reset();
  }
  void TearDown() override {
    // The handlers capture this fixture and read world_ on the serving thread, so that thread is
    // joined before anything else is taken down.
    socket_.reset();
    TempEnvTest::TearDown();
  }

  // A world in which everything is as bound.
  void reset() {
    World& w = world_;
    // Assigned in place: the object stays the same one, and references to world_ held by the fakes
    // and by a test remain valid.
    w = World{};
    w.binding = testing::validBinding();
    w.binding.SocketPath = socket_path_;
    // The peer credentials come from the kernel and name this process, so the bound uid has to be
    // its effective uid.
    w.binding.RuntimeUID = ::geteuid();
    const long long uid = w.binding.RuntimeUID;
    const std::string cgroup = "0::/system.slice/harbex-agent.service\n";
    // In order: the bound main PID, parent 1, the bound start, real and effective uid, executable,
    // arguments and cgroup. The rows on the host process each break one of these.
    w.host = {w.binding.MainPID,           1,     w.binding.MainStart, uid, uid, w.binding.HostPath,
              {w.binding.HostPath, "run"}, cgroup};
    // The PID is the real one of this process because the kernel reports it for the socket's peer.
    // The parent is the faked host, the start value is made up, and the cgroup is the host's, as
    // the collector requires.
    w.child = {::getpid(),
               w.binding.MainPID,
               "800",
               uid,
               uid,
               w.binding.NodePath,
               {w.binding.NodePath, w.binding.EntryArg},
               cgroup};
    w.children = {w.child.PID};
    // Property values are text, so the main PID is written as a string here; the rows put values
    // such as 41x in its place.
    w.props = {{"LoadState", "loaded"},
               {"ActiveState", "active"},
               {"MainPID", std::to_string(w.binding.MainPID)},
               {"FragmentPath", w.binding.UnitPath},
               {"Environment", environmentOf(w.binding)}};
    const readback::linuxPolicyReadbackBinding& b = w.binding;
    // Filled from the binding as it is now. A row that edits a digest in the binding later leaves
    // this map behind, and the two then differ.
    w.digests = {{b.UnitPath, b.UnitSHA256},
                 {b.DropInPath, b.DropInSHA256},
                 {b.HostPath, b.HostSHA256},
                 {b.NodePath, b.NodeSHA256},
                 {b.ReleaseEntry, b.ReleaseSHA256}};
    w.control = {testing::controlDocument(), b.ControlSHA256};
    w.report = sys::Json::parse(R"({
      "schema": "harbex.native-file-policy-runtime.v1", "nonce": "", "pid": 0,
      "deviceId": "dev-1", "deviceEpoch": "epoch-1", "runtimeSessionId": "session-1",
      "observedAt": "2030-01-02T03:04:04.5Z", "available": true,
      "nativeConfigPath": "/var/lib/harbex/native-file-policy.json", "connected": true,
      "remoteAccessPaused": false, "deviceSecurityState": "healthy", "inFlightCalls": 0,
      "activeOwnedSessions": 0, "activeWorkerLanes": 0,
      "policyHold": {"state": "held", "leaseId": "", "sessionsRevoked": true,
                     "reason": "owner_file_policy_recovery"},
      "policy": {"allowedDirectories": ["/srv/a"], "allowedFiles": [], "blockedCommands": [],
                 "filePolicy": {"persistence": "implicit", "revision": 0, "configSha256": null,
                                "scopeFingerprint": null}}})");
    // The PID and the lease id are filled in afterwards because the literal cannot hold values
    // known only at run time or in the support code.
    w.report["pid"] = ::getpid();
    w.report["policyHold"]["leaseId"] = testing::kLeaseID;
    // The socket outlives the reset, so a handler installed by an earlier row has to be replaced
    // here.
    socket_->respond([this](int connection, const std::string& request) {
      return answer(connection, request, "\n");
    });
    ops_ = fakeOps();
  }

  // The report of the world for this request's nonce, then `tail`; the connection is closed.
  bool answer(int connection, const std::string& request, const std::string& tail) {
    // A copy, so that the nonce of one request is not left in the world for the next.
    sys::Json report = world_.report;
    auto doc = sys::Decode(request);
    if (doc && doc->is_object() && doc->contains("nonce")) report["nonce"] = (*doc)["nonce"];
    sendAll(connection, sys::EncodeCompact(report) + tail);
    return true;
  }

  // Seven operations are faked; the dial and the peer lookup are the real functions and go through
  // the real socket.
  readback::linuxPolicyReadbackOps fakeOps() {
    readback::linuxPolicyReadbackOps ops;
    World& w = world_;
    ops.now = [] { return kReadbackNow; };
    ops.serviceState = [&w](const std::string& unit) -> sys::Result<systemd::UnitProperties> {
      // A query for a unit other than the bound one fails, so the collector cannot pass by asking
      // about the wrong service.
      if (unit != w.binding.Service) return sys::Failf("unknown unit {}", unit);
      return w.props;
    };
    ops.processFor = [&w](long long pid) -> sys::Result<readback::linuxPolicyReadbackProcess> {
      // Compared with the PIDs held at the time of the call. Setting host.PID to 4199 therefore
      // makes the bound main PID unknown, which is how a row gets an unreadable host.
      if (pid == w.host.PID) return w.host;
      if (pid == w.child.PID) return w.child;
      if (auto it = w.extra.find(pid); it != w.extra.end()) return it->second;
      return sys::Failf("open /proc/{}/stat: no such file or directory", pid);
    };
    ops.childPIDs = [&w](long long pid) -> sys::Result<std::vector<long long>> {
      // Another process has no children, which is an empty list and not an error.
      if (pid != w.host.PID) return std::vector<long long>{};
      return w.children;
    };
    ops.control = [&w](
                      const sys::fs::PlanDirectory& dir,
                      const std::string& name) -> sys::Result<readback::linuxPolicyProtectedBytes> {
      // The fake joins the directory and the name back to a full path, and only the bound control
      // path exists.
      const std::string p = dir.EntryPath(name);
      if (p != w.binding.ControlPath) return sys::Failf("open {}: no such file or directory", p);
      return w.control;
    };
    ops.hash = [&w](const sys::fs::PlanDirectory& dir,
                    const std::string& name) -> sys::Result<std::string> {
      const std::string p = dir.EntryPath(name);
      auto it = w.digests.find(p);
      if (it == w.digests.end()) return sys::Failf("open {}: no such file or directory", p);
      return it->second;
    };
    ops.dial = readback::linuxPolicyDial;
    ops.peer = readback::linuxPolicyReadbackPeer;
    ops.currentLink = [](const sys::fs::PlanDirectory&,
                         const readback::linuxPolicyReadbackBinding&) { return sys::Ok(); };
    return ops;
  }

  // Gives either ok or the error's text, so that a table row can state its outcome as one string.
  std::string collect() {
    auto got = readback::collectLinuxPolicyReadbackWithOps(sys::fs::PlanDirectories(), ops_,
                                                           world_.binding);
    return got ? "ok" : got.error().Message();
  }

  // Makes `op` answer as it does once, and from its second call on as `later` does.
  template <typename F>
  static F fromSecondCall(F op, F later) {
    // The count is shared through a pointer because std::function copies its callable, and the
    // copies must go on counting together. Both callables are captured by value, so the result may
    // be assigned over the very operation that was passed in.
    auto calls = std::make_shared<int>(0);
    return [=](auto&&... args) { return ++*calls == 1 ? op(args...) : later(args...); };
  }

  // The same for one path of `hash`: from its second hash on, a digest of other bytes.
  void hashChangesOnSecondCall(const std::string& path) {
    // Only hashes of the given path are counted, since the count comes after the path comparison.
    // The collector may hash the other files in between without bringing the change forward.
    auto calls = std::make_shared<int>(0);
    auto inner = ops_.hash;
    ops_.hash = [=](const sys::fs::PlanDirectory& dir,
                    const std::string& name) -> sys::Result<std::string> {
      if (dir.EntryPath(name) == path && ++*calls > 1) return sys::SHA256Hex("changed");
      return inner(dir, name);
    };
  }

  World world_;
  readback::linuxPolicyReadbackOps ops_;
  std::string socket_path_;
  std::unique_ptr<RuntimeSocket> socket_;
};

TEST_F(Collector, ObservesTheReportedPolicyOfTheBoundRuntime) {
  World& w = world_;
  w.report["policy"]["filePolicy"]["scopeFingerprint"] = std::string(64, 'c');
  auto got =
      readback::collectLinuxPolicyReadbackWithOps(sys::fs::PlanDirectories(), ops_, w.binding);
  ASSERT_TRUE(got) << got.error().Message();

  const std::vector<std::string> requests = socket_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The raw string runs on into the next line, and that line break is the line feed the request
  // has to end with.
  EXPECT_TRUE(std::regex_match(
      requests[0],
      std::regex(R"(\{"nonce":"[0-9a-f]{64}","schema":"harbex\.native-file-policy-readback\.v1"\}
)"))) << requests[0];
  // Rebuilds what the server sent: the world's report with the nonce taken from the recorded
  // request. It is needed because the nonce is not known beforehand.
  sys::Json sent = w.report;
  sent["nonce"] = sys::Decode(requests[0]).value()["nonce"];

  readback::linuxPolicyReadbackObservation want;
  want.DeviceID = "dev-1";
  want.DeviceEpoch = "epoch-1";
  want.RuntimeSessionID = "session-1";
  want.NativeConfigPath = "/var/lib/harbex/native-file-policy.json";
  // 03:04:05 less 500 ms is 03:04:04.5, the time in the report.
  want.ObservedAt = kReadbackNow - std::chrono::milliseconds(500);
  want.Persistence = "implicit";
  want.Revision = 0;
  // The two digests are kept as JSON text: a null is the word null, and a string keeps its quotes,
  // as the fingerprint on the next line does.
  want.ConfigSHA256 = "null";
  want.ScopeFingerprint = "\"" + std::string(64, 'c') + "\"";
  want.AllowedDirectories = {"/srv/a"};
  want.HostPID = w.host.PID;
  want.NodePID = w.child.PID;
  want.HostStart = w.host.Start;
  want.NodeStart = w.child.Start;
  want.Cgroup = w.host.Cgroup;
  want.HostUID = want.HostEUID = want.NodeUID = want.NodeEUID = w.binding.RuntimeUID;
  want.HostSHA256 = w.binding.HostSHA256;
  want.NodeSHA256 = w.binding.NodeSHA256;
  want.ReleaseSHA256 = w.binding.ReleaseSHA256;
  want.UnitSHA256 = w.binding.UnitSHA256;
  want.DropInSHA256 = w.binding.DropInSHA256;
  want.ControlSHA256 = w.binding.ControlSHA256;
  // The digest covers the compact report without the line feed that ended it on the wire.
  want.ReportSHA256 = sys::SHA256Hex(sys::EncodeCompact(sent));
  EXPECT_EQ(*got, want);
}

TEST_F(Collector, ExplicitPolicyAsExpected) {
  World& w = world_;
  readback::linuxPolicyReadbackExpectedPolicy expected;
  expected.ConfigSHA256 = sys::SHA256Hex("policy");
  expected.Revision = 2;
  expected.AllowedDirectories = {"/srv/a"};
  w.binding.ExpectedPolicy = expected;
  // The path is changed in the binding and in the report together, so the explicit policy is the
  // only thing this case puts to the test.
  w.binding.NativeConfigPath = "/etc/harbex/policy.json";
  w.report["nativeConfigPath"] = "/etc/harbex/policy.json";
  w.report["policy"]["filePolicy"] = {{"persistence", "explicit"},
                                      {"revision", 2},
                                      {"configSha256", expected.ConfigSHA256},
                                      {"scopeFingerprint", nullptr}};
  EXPECT_EQ(collect(), "ok");
  // The same report where the implicit policy is expected: one message for every content rule.
  w.binding.ExpectedPolicy.reset();
  EXPECT_EQ(collect(), "readback is stale, unsafe, or not the expected implicit policy");
}

// Each operation, and each fact it reports, refused before anything is sent.
TEST_F(Collector, RefusalsBeforeAndAtTheExchange) {
  const std::string kBinding = "incomplete native runtime binding";
  const std::string kHost = "service host process identity mismatch";
  const std::string kChild = "runtime child identity mismatch";
  const std::string kUnbound = "readback activation is not unit-bound";
  const std::string kServiceIdentity = "service identity is not active and bound";
  const std::string kControl = "activation control mismatch";
  const std::string kPeer = "readback peer credentials mismatch";
  // The failure converts to the result type of whichever operation returns it, so one helper
  // serves them all.
  auto fail = [](const char* text) { return sys::Fail(sys::Error(text)); };
  // One departure from a world that is otherwise as bound. The change is made after reset() and
  // before the collection, and expected is either ok or the full error text.
  struct Row {
    std::string name;
    std::function<void(World&, readback::linuxPolicyReadbackOps&)> change;
    std::string expected;
  };
  std::vector<Row> rows = {
      {"as bound", [](World&, auto&) {}, "ok"},
      // The binding.
      {"upper-case lease id",
       [](World& w, auto&) { w.binding.LeaseID = "0B5C1F5E-8D4A-4C1E-9F2B-6A7D8E9F0A1B"; },
       kBinding},
      {"other reason", [](World& w, auto&) { w.binding.Reason = "owner_file_policy"; }, kBinding},
      {"main pid 1", [](World& w, auto&) { w.binding.MainPID = 1; }, kBinding},
      {"relative unit path", [](World& w, auto&) { w.binding.UnitPath = "harbex.service"; },
       kBinding},
      {"upper-case digest accepted as hex, then compared exactly",
       [](World& w, auto&) {
         // The digest map still holds the lower-case text from reset(), so the binding is accepted
         // and the refusal comes from the later comparison.
         for (char& c : w.binding.UnitSHA256) c = static_cast<char>(std::toupper(c));
       },
       "service unit hash mismatch"},
      {"no device", [](World& w, auto&) { w.binding.DeviceID.clear(); }, kBinding},
      {"epoch with a slash", [](World& w, auto&) { w.binding.DeviceEpoch = "a/b"; }, kBinding},
      {"negative runtime uid", [](World& w, auto&) { w.binding.RuntimeUID = -1; }, kBinding},
      // The files and executables.
      {"unit unreadable", [](World& w, auto&) { w.digests.erase(w.binding.UnitPath); },
       "service unit hash mismatch"},
      {"drop-in of other bytes",
       [](World& w, auto&) { w.digests[w.binding.DropInPath] = sys::SHA256Hex("x"); },
       "activation drop-in hash mismatch"},
      {"control unreadable",
       [&](World&, auto& ops) {
         ops.control = [&](const sys::fs::PlanDirectory&,
                           const std::string&) -> sys::Result<readback::linuxPolicyProtectedBytes> {
           return fail("not a bounded protected regular file");
         };
       },
       kControl},
      {"control of other bytes", [](World& w, auto&) { w.control.sha256 = sys::SHA256Hex("x"); },
       kControl},
      {"control of another lease, digest bound",
       [](World& w, auto&) {
         w.control.bytes = testing::controlDocument("0b5c1f5e-8d4a-4c1e-9f2b-6a7d8e9f0a1c");
         // Both digests follow the new bytes, so the hash matches and the refusal has to come from
         // the lease id inside the document.
         w.control.sha256 = w.binding.ControlSHA256 = sys::SHA256Hex(w.control.bytes);
       },
       kControl},
      {"host of other bytes",
       [](World& w, auto&) { w.digests[w.binding.HostPath] = sys::SHA256Hex("x"); },
       "service executable hash mismatch"},
      {"node of other bytes",
       [](World& w, auto&) { w.digests[w.binding.NodePath] = sys::SHA256Hex("x"); },
       "runtime executable hash mismatch"},
      {"entry of other bytes",
       [](World& w, auto&) { w.digests[w.binding.ReleaseEntry] = sys::SHA256Hex("x"); },
       "runtime release hash mismatch"},
      {"current link moved",
       [&](World&, auto& ops) {
         ops.currentLink = [&](const auto&, const auto&) {
           // This text reaches the caller unchanged, while a failing service query, child list or
           // dial is reported by a fixed message.
           return fail("current release link target mismatch");
         };
       },
       "current release link target mismatch"},
      // The service.
      {"service state unavailable",
       [&](World&, auto& ops) {
         ops.serviceState = [&](const std::string&) -> sys::Result<systemd::UnitProperties> {
           return fail("systemctl show harbex-agent.service: exit status 1");
         };
       },
       "service state unavailable"},
      {"main pid 1", [](World& w, auto&) { w.props["MainPID"] = "1"; }, kServiceIdentity},
      {"main pid not a number", [](World& w, auto&) { w.props["MainPID"] = "41x"; },
       kServiceIdentity},
      {"not found", [](World& w, auto&) { w.props["LoadState"] = "not-found"; }, kServiceIdentity},
      {"reloading", [](World& w, auto&) { w.props["ActiveState"] = "reloading"; },
       kServiceIdentity},
      {"another fragment",
       [](World& w, auto&) {
         w.props["FragmentPath"] = "/run/systemd/system/harbex-agent.service";
       },
       kServiceIdentity},
      {"the fragment spelled uncleanly",
       [](World& w, auto&) {
         // Accepted because the spelling is cleaned before the comparison: the double slash and
         // the dot component drop out and leave the bound unit path.
         w.props["FragmentPath"] = "/etc/systemd//system/./harbex-agent.service";
       },
       "ok"},
      {"no socket variable",
       [](World& w, auto&) {
         w.props["Environment"] = "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=" + w.binding.ControlPath;
       },
       kUnbound},
      {"another control file",
       [](World& w, auto&) {
         // The variable now occurs twice with different values. The bound value comes first and
         // the collection is still refused, so neither position wins.
         w.props["Environment"] = environmentOf(w.binding) +
                                  " HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=/var/lib/other.json";
       },
       kUnbound},
      // The host process.
      {"host unreadable", [](World& w, auto&) { w.host.PID = 4199; }, kHost},
      {"host restarted", [](World& w, auto&) { w.host.Start = "778"; }, kHost},
      {"host not a child of pid 1", [](World& w, auto&) { w.host.PPID = 2; }, kHost},
      {"host real uid other than effective", [](World& w, auto&) { w.host.UID += 1; }, kHost},
      {"host runs another image", [](World& w, auto&) { w.host.Executable = "/usr/bin/sleep"; },
       kHost},
      {"host without a cgroup", [](World& w, auto&) { w.host.Cgroup.clear(); }, kHost},
      // The runtime child.
      {"child list unavailable",
       [&](World&, auto& ops) {
         ops.childPIDs = [&](long long) -> sys::Result<std::vector<long long>> {
           return fail("open /proc/4100/task: no such file or directory");
         };
       },
       "service child list unavailable"},
      {"a child vanished", [](World& w, auto&) { w.children.push_back(4999); },
       "service child identity unavailable"},
      {"no runtime child", [](World& w, auto&) { w.children.clear(); }, kChild},
      {"two runtime children",
       [](World& w, auto&) {
         // A copy that differs only in its PID, so both children qualify as the runtime and the
         // choice is ambiguous.
         w.extra[5000] = w.child;
         w.extra[5000].PID = 5000;
         w.children.push_back(5000);
       },
       kChild},
      {"another child running something else is ignored",
       [](World& w, auto&) {
         w.extra[5000] = w.child;
         w.extra[5000].PID = 5000;
         // The other executable takes this child out of the candidates, and one runtime is left.
         w.extra[5000].Executable = "/usr/bin/sleep";
         w.children.push_back(5000);
       },
       "ok"},
      {"runtime without the entry argument",
       [](World& w, auto&) {
         // The executable still matches; only the entry argument is another.
         w.child.Args = {w.binding.NodePath, "other.js"};
       },
       kChild},
      {"runtime real uid other than effective", [](World& w, auto&) { w.child.UID += 1; }, kChild},
      {"runtime in another cgroup", [](World& w, auto&) { w.child.Cgroup = "0::/other\n"; },
       kChild},
      // The socket and its peer.
      {"socket of mode 0660", [&](World&, auto&) { ::chmod(socket_path_.c_str(), 0660); },
       "socket is not private"},
      {"socket unreachable",
       [&](World&, auto& ops) {
         ops.dial = [&](const std::string&, const std::string&) -> sys::Result<sys::UniqueFd> {
           return fail("dial unix: connection refused");
         };
       },
       "readback socket unavailable"},
      {"peer unknown",
       [&](World&, auto& ops) {
         ops.peer = [&](int) -> sys::Result<readback::linuxPolicyReadbackPeerID> {
           return fail("not a Unix socket");
         };
       },
       kPeer},
      {"peer another process",
       [](World& w, auto&) {
         // The child and the child list change together, so the runtime child is still found. The
         // kernel goes on reporting the real PID, and the mismatch appears at the peer check.
         w.child.PID = ::getpid() + 1;
         w.children = {w.child.PID};
       },
       kPeer},
      {"peer another user",
       [](World&, auto& ops) {
         // Taken by value before the operation is replaced; a reference would lead the new
         // function back into itself.
         auto real = ops.peer;
         ops.peer = [real](int fd) -> sys::Result<readback::linuxPolicyReadbackPeerID> {
           auto peer = real(fd);
           if (peer) peer->UID += 1;
           return peer;
         };
       },
       kPeer},
      // The report, once it came.
      {"a duplicate key",
       [&](World&, auto&) {
         socket_->respond([&](int connection, const std::string& request) {
           sys::Json report = world_.report;
           report["nonce"] = sys::Decode(request).value()["nonce"];
           // Put together as text, because a JSON object cannot hold a key twice: substr(1) drops
           // the opening brace and the prefix supplies another with a first pid. The report's own
           // pid follows it.
           sendAll(connection, R"({"pid":1,)" + sys::EncodeCompact(report).substr(1) + "\n");
           return true;
         });
       },
       "readback response has duplicate or missing fields"},
      {"a text where an integer belongs", [](World& w, auto&) { w.report["pid"] = "1"; },
       "readback response is malformed"},
      {"five seconds old", [](World& w, auto&) { w.report["observedAt"] = "2030-01-02T03:04:00Z"; },
       "readback is stale, unsafe, or not the expected implicit policy"},
  };
  for (const Row& row : rows) {
    // The rows share one fixture, so each starts from a full reset and does not see the changes of
    // the row before.
    reset();
    row.change(world_, ops_);
    // The mode of the socket file is not part of the world and reset() does not restore it, hence
    // the chmod after each row; without it the rows after the 0660 one would fail as not private.
    EXPECT_EQ(collect(), row.expected) << row.name;
    ::chmod(socket_path_.c_str(), 0600);
  }
}

TEST_F(Collector, EveryOperationIsRequired) {
  // One round for each operation, cases 0 to 8. An operation added to the collector needs a case
  // here and a higher bound.
  for (int missing = 0; missing < 9; ++missing) {
    reset();
    readback::linuxPolicyReadbackOps& o = ops_;
    switch (missing) {
      case 0:
        o.now = nullptr;
        break;
      case 1:
        o.serviceState = nullptr;
        break;
      case 2:
        o.processFor = nullptr;
        break;
      case 3:
        o.childPIDs = nullptr;
        break;
      case 4:
        o.control = nullptr;
        break;
      case 5:
        o.hash = nullptr;
        break;
      case 6:
        o.dial = nullptr;
        break;
      case 7:
        o.peer = nullptr;
        break;
      case 8:
        o.currentLink = nullptr;
        break;
    }
    // The message does not say which operation is absent, so the number is printed with a failure.
    EXPECT_EQ(collect(), "incomplete native runtime collector") << missing;
  }
}

// Whatever answers differently after the exchange than before it voids the report.
TEST_F(Collector, ChangedDuringReadback) {
  using Service = decltype(ops_.serviceState);
  using Process = decltype(ops_.processFor);
  // The change works on ops_ and not on world_: an altered world would already be seen by the
  // first reading, and nothing would differ between the two.
  struct Row {
    std::string name;
    std::function<void()> change;
    std::string expected;
  };
  const std::string kService = "service changed during readback";
  auto serviceLater = [&](const std::function<void(systemd::UnitProperties&)> edit) {
    // The first query is answered as before; later ones get an edited copy of the properties, and
    // world_ itself stays as it was. The edit is captured by value because the new operation
    // outlives this call.
    ops_.serviceState = fromSecondCall<Service>(ops_.serviceState, [&, edit](const std::string&) {
      systemd::UnitProperties props = world_.props;
      edit(props);
      return sys::Result<systemd::UnitProperties>(props);
    });
  };
  // The n-th identity taken of `pid` (the host's or the child's) and every later one differ.
  auto processLater = [&](long long pid,
                          const std::function<void(readback::linuxPolicyReadbackProcess&)> edit) {
    auto calls = std::make_shared<int>(0);
    Process inner = ops_.processFor;
    ops_.processFor = [=](long long p) {
      auto identity = inner(p);
      // Only lookups of the given PID are counted, so those of the other process neither advance
      // the count nor get edited. The edit is made on the returned copy, and a failed lookup is
      // passed on.
      if (p == pid && ++*calls > 1 && identity) edit(*identity);
      return identity;
    };
  };
  const std::vector<Row> rows = {
      {"the service's environment",
       [&] { serviceLater([](systemd::UnitProperties& p) { p["Environment"] += " OTHER=1"; }); },
       kService},
      {"a new main process",
       [&] { serviceLater([](systemd::UnitProperties& p) { p["MainPID"] = "4102"; }); }, kService},
      {"the host's arguments",
       [&] { processLater(world_.host.PID, [](auto& p) { p.Args.push_back("--x"); }); }, kService},
      {"the runtime restarted",
       [&] { processLater(world_.child.PID, [](auto& p) { p.Start = "801"; }); }, kService},
      {"the child list",
       [&] {
         // From the second call on the list cannot be read at all, and that counts as a change
         // like a different list would.
         ops_.childPIDs = fromSecondCall<decltype(ops_.childPIDs)>(
             ops_.childPIDs, [](long long) -> sys::Result<std::vector<long long>> {
               return sys::Failf("open /proc/4100/task: no such file or directory");
             });
       },
       kService},
      {"the unit", [&] { hashChangesOnSecondCall(world_.binding.UnitPath); },
       "service unit changed during readback"},
      {"the drop-in", [&] { hashChangesOnSecondCall(world_.binding.DropInPath); },
       "activation drop-in changed during readback"},
      {"the socket",
       [&] {
         socket_->respond([&](int connection, const std::string& request) {
           // Runs on the serving thread between the request and the reply, so the path already
           // names another inode when the collector looks again. The accepted connection outlives
           // its listener, and the answer still arrives.
           socket_->rebind();
           return answer(connection, request, "\n");
         });
       },
       "readback socket identity changed during readback"},
      {"the control file's bytes",
       [&] {
         ops_.control = fromSecondCall<decltype(ops_.control)>(
             ops_.control, [&](const sys::fs::PlanDirectory&, const std::string&) {
               // The digest is left as it was and only a line feed is added, so the change has to
               // be found in the bytes themselves.
               return sys::Result<readback::linuxPolicyProtectedBytes>(
                   readback::linuxPolicyProtectedBytes{world_.control.bytes + "\n",
                                                       world_.control.sha256});
             });
       },
       "activation control changed during readback"},
      {"the control file gone",
       [&] {
         ops_.control = fromSecondCall<decltype(ops_.control)>(
             ops_.control,
             [](const sys::fs::PlanDirectory& dir,
                const std::string& name) -> sys::Result<readback::linuxPolicyProtectedBytes> {
               // A file that can no longer be read gives the same message as one whose bytes
               // changed.
               return sys::Failf("open {}: no such file or directory", dir.EntryPath(name));
             });
       },
       "activation control changed during readback"},
      {"the host executable", [&] { hashChangesOnSecondCall(world_.binding.HostPath); },
       "service executable changed during readback"},
      {"the node executable", [&] { hashChangesOnSecondCall(world_.binding.NodePath); },
       "runtime executable changed during readback"},
      {"the entry", [&] { hashChangesOnSecondCall(world_.binding.ReleaseEntry); },
       "runtime release changed during readback"},
      {"the current link",
       [&] {
         // Before the exchange this failure keeps its own text; on the second check it is replaced
         // by the message for a change.
         ops_.currentLink = fromSecondCall<decltype(ops_.currentLink)>(
             ops_.currentLink,
             [](const sys::fs::PlanDirectory&, const readback::linuxPolicyReadbackBinding&)
                 -> sys::Status { return sys::Failf("current release link target mismatch"); });
       },
       "current release link changed during readback"},
  };
  for (const Row& row : rows) {
    reset();
    // After reset(), since the change wraps the operations that reset() has just rebuilt.
    row.change();
    EXPECT_EQ(collect(), row.expected) << row.name;
  }
}

TEST_F(Collector, ReplyBounds) {
  // A valid report padded by an extra member to `size` bytes with its line feed.
  auto padded = [&](size_t size) {
    // The size is captured by value because the returned handler outlives this call.
    return [this, size](int connection, const std::string& request) {
      sys::Json report = world_.report;
      report["nonce"] = sys::Decode(request).value()["nonce"];
      report["pad"] = "";
      const std::string bare = sys::EncodeCompact(report);
      // The report was measured with an empty pad, and one byte is kept for the line feed. If the
      // bare report took 900 bytes, a size of 131,072 would give 131,072 - 900 - 1 = 130,171
      // letters. The letter needs no escape, so each adds exactly one byte.
      report["pad"] = std::string(size - bare.size() - 1, 'p');
      sendAll(connection, sys::EncodeCompact(report) + "\n");
      return true;
    };
  };
  // Too long, unterminated, followed by more and empty all end in this one message: the reply has
  // to be a single line, and its line feed the last byte before the end of the stream.
  const std::string kTruncated = "readback response is truncated or unbounded";
  struct Row {
    std::string name;
    RuntimeSocket::Respond respond;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"exactly 131,072 bytes", padded(131072), "ok"},
      {"one byte more", padded(131073), kTruncated},
      {"two lines",
       [&](int c, const std::string& r) { return answer(c, r, "\n") && answer(c, r, "\n"); },
       kTruncated},
      {"no final line feed", [&](int c, const std::string& r) { return answer(c, r, ""); },
       kTruncated},
      {"a line feed and more", [&](int c, const std::string& r) { return answer(c, r, "\n "); },
       kTruncated},
      {"closed without an answer", [](int, const std::string&) { return true; }, kTruncated},
  };
  for (const Row& row : rows) {
    reset();
    // Has to follow reset(), which installs the ordinary handler.
    socket_->respond(row.respond);
    EXPECT_EQ(collect(), row.expected) << row.name;
  }
}

TEST_F(Collector, RequestRefusedByAClosedConnection) {
  // Replaces the connection only; the real socket still stands at the bound path for the identity
  // checks. Both ends of the pair belong to this process, so the peer check passes, and with the
  // other end closed the write of the request is what fails.
  ops_.dial = [](const std::string&, const std::string&) -> sys::Result<sys::UniqueFd> {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return sys::Failf("pair");
    ::close(pair[1]);
    // The returned descriptor is owned by the UniqueFd and closed with it.
    return sys::UniqueFd(pair[0]);
  };
  EXPECT_EQ(collect(), "readback request failed");
}

// The deadline is the monotonic clock's: with the test clock frozen, a runtime that reads the
// request and never answers is still given up on after about 3 s.
TEST_F(Collector, SilentRuntimeMeetsTheMonotonicDeadline) {
  // Returning false keeps the connection open. If it were closed, the collector would see the end
  // of the stream at once and give the same message, so the time taken is what shows that the
  // deadline was met.
  socket_->respond([](int, const std::string&) { return false; });
  const auto start = steady_clock::now();
  EXPECT_EQ(collect(), "readback response is truncated or unbounded");
  const auto took = steady_clock::now() - start;
  // 100 ms below the 3 s deadline allows for rounding; the upper bound is wide so that a slow
  // machine does not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, seconds(10));
}

TEST(ReadbackRequest, OneCompactLine) {
  const std::string nonce(64, 'e');
  // Pins the exact bytes: the nonce before the schema, no blanks, and one line feed at the end.
  EXPECT_EQ(readback::linuxPolicyReadbackRequest(nonce),
            R"({"nonce":")" + nonce +
                R"(","schema":"harbex.native-file-policy-readback.v1"})"
                "\n");
}

TEST(ReadbackDial, OnlyUnixStreams) {
  // A network other than unix is refused.
  EXPECT_FALSE(readback::linuxPolicyDial("tcp", "127.0.0.1:1"));
  auto missing = readback::linuxPolicyDial("unix", "/nonexistent/readback.sock");
  ASSERT_FALSE(missing);
  // The not-exist kind has to survive the dial, so that a caller can tell a missing socket from
  // other failures.
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();
  // A path of 201 bytes does not fit in sun_path, which holds 108 on Linux, and has to be refused
  // instead of being cut to another name.
  EXPECT_FALSE(readback::linuxPolicyDial("unix", "/" + std::string(200, 'x')));
}

}  // namespace
}  // namespace harbex::host
