// A stand-in for a host release, installed by the lifecycle tests as `--source`. It is a compiled
// program so that /proc/<pid>/exe of the service is the staged file itself, as for the real host
// (an interpreted script would show its interpreter there).
//
// Under `run [--wait-for-pid=N]` it first waits for N to exit, then does what the device runtime
// does for the readiness wait: writes the agent health file named by HARBEX_HEALTH_PATH (schema
// 1, the device id of the configuration named by HARBEX_CONFIG, its own pid, connected, a fresh
// "at"), rewrites it every second and stays up until it is signalled. Any other command fails.
//
// Its behaviour is carried by its own bytes, so that every release copy a test makes behaves as
// that release should: a copy with "\n#harbex-standin mode=<mode>\n" appended (the last such
// line wins; any other appended bytes only change the digest) runs in that mode:
//   ready           the default, as above
//   never-connected "connected": false
//   stale           "at" an hour old
//   other-device    a device id that is not the configuration's
//   exit            exits with status 3 at once
//   silent          writes no health file at all (whatever lies at its path stays) and stays up
//
// Any other command is the agent's: with HARBEX_STANDIN_AGENT naming the built agent, the stand-in
// executes it with the same arguments, so that a unit running the staged release with a lifecycle
// command (the updater's update-transaction) runs the real one. Variables named
// HARBEX_STANDIN_EXEC_<NAME> reach the agent as <NAME> (and not the stand-in itself): that is how
// a test hands the agent an LD_PRELOAD that must not be spent on the stand-in. Without the
// variable any other command fails.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string mode() {
  const std::string self = readFile("/proc/self/exe");
  const std::string marker = "\n#harbex-standin mode=";
  size_t at = self.rfind(marker);
  if (at == std::string::npos) return "ready";
  size_t begin = at + marker.size();
  size_t end = self.find('\n', begin);
  return self.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lldZ", static_cast<long long>(ns % 1000000000));
  return std::string(buf) + frac;
}

// The report goes through a temporary and a rename, as the runtime writes it, so that a reader
// never sees half of it.
bool writeHealth(const std::string& path, const nlohmann::json& report) {
  std::string tmp = path + ".standin.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << report.dump() << "\n";
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int run(int argc, char** argv) {
  const std::string m = mode();
  if (m == "exit") return 3;
  long wait_pid = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--wait-for-pid=", 0) == 0) wait_pid = std::strtol(a.c_str() + 15, nullptr, 10);
  }
  while (wait_pid > 0 && (::kill(static_cast<pid_t>(wait_pid), 0) == 0 || errno == EPERM)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const char* health = std::getenv("HARBEX_HEALTH_PATH");
  const char* config = std::getenv("HARBEX_CONFIG");
  if (health == nullptr || config == nullptr) {
    std::fprintf(stderr, "standin: HARBEX_HEALTH_PATH and HARBEX_CONFIG must be set\n");
    return 4;
  }
  std::string device;
  try {
    device = nlohmann::json::parse(readFile(config)).at("device_id").get<std::string>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin: reading %s: %s\n", config, e.what());
    return 4;
  }
  if (m == "other-device") device = "another-" + device;
  if (m == "silent") {
    for (;;) ::pause();
  }
  while (true) {
    auto at = std::chrono::system_clock::now();
    if (m == "stale") at -= std::chrono::hours(1);
    nlohmann::json report = {{"schema", 1},         {"device_id", device},
                             {"pid", ::getpid()},   {"connected", m != "never-connected"},
                             {"at", rfc3339(at)},   {"inflight", 0},
                             {"active_sessions", 0}};
    if (!writeHealth(health, report)) {
      std::fprintf(stderr, "standin: cannot write %s\n", health);
      return 5;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// Runs the agent in this process's place, with HARBEX_STANDIN_EXEC_<NAME> renamed <NAME>.
int delegate(const char* agent, char** argv) {
  const std::string prefix = "HARBEX_STANDIN_EXEC_";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("HARBEX_STANDIN_AGENT=", 0) == 0) continue;
    if (entry.rfind(prefix, 0) == 0) entry = entry.substr(prefix.size());
    env.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  ::execve(agent, argv, envp.data());
  std::fprintf(stderr, "standin: exec %s: %s\n", agent, std::strerror(errno));
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "run") return run(argc, argv);
  if (const char* agent = std::getenv("HARBEX_STANDIN_AGENT"); agent != nullptr && *agent) {
    return delegate(agent, argv);
  }
  std::fprintf(stderr, "standin: only `run` is served\n");
  return 1;
}
