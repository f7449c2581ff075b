/*
 * Runs the whole enrollment in one process: options are checked, a start request is sent, the
 * verification lines are printed, the service is polled, and on approval the configuration and
 * identity files are written. A scripted service replaces the network and records the traffic,
 * while the fixture points the path variables at a temporary directory. Tests can thus compare the
 * result, the requests sent and the files left behind. Replies have to be scripted before the run,
 * since a path without a script answers 404. Tests about timing replace the clock, so they need
 * not wait in real time.
 */
#include "host/enrollment/enroll.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/config/version.hpp"
#include "sys/fs.hpp"

// The exchange through a scripted client; tests/cli/test_fresh_enroll.py runs the same flow
// through the binary against a real local HTTPS server.

namespace harbex::host {
namespace {

namespace fs = std::filesystem;
using sys::http::Response;

// Without an explicit status line it becomes "200 OK" or, for example, "500 Err". Failure rows
// pass their own line because it ends up in the error message when the body offers no usable text.
Response reply(int status, std::string body, std::string status_line = "") {
  if (status_line.empty()) status_line = std::to_string(status) + (status == 200 ? " OK" : " Err");
  return Response{status, status_line, std::move(body)};
}

// Takes an offset from the real clock; a negative one gives a time already past, which the
// expiration rows use.
std::string stamp(std::chrono::seconds from_now) {
  return sys::FormatRFC3339Nano(std::chrono::system_clock::now() + from_now);
}

// A start reply that is accepted as it stands: ten minutes lies within the permitted lifetime,
// whereas 32 minutes is refused below. An empty expiry stands for this default and is worked out
// at the call, so it is always fresh. The extra "unknown" member shows that fields the client does
// not know are ignored.
std::string startBody(std::string url = "https://verify.example/x", std::string code = "ABCD-1234",
                      std::string expires = "") {
  if (expires.empty()) expires = stamp(std::chrono::minutes(10));
  sys::Json doc = {{"enrollment_id", "enr-1"},  {"poll_token", "poll-secret"},
                   {"verification_code", code}, {"verification_url", url},
                   {"expires_at", expires},     {"unknown", {1, 2}}};
  return sys::EncodeCompact(doc);
}

#if defined(__aarch64__)
// The request names the architecture as arm64 or amd64, not by the compiler's aarch64 or x86_64.
// Any other target would be expected to report amd64.
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "amd64";
#endif

// The length matters: this token is accepted, while its first 23 characters are refused as
// incomplete. Shortening it would turn the approvals below into failures.
const std::string kToken = "tok-0123456789abcdefghijk";  // 25 characters

// The default capabilities are untidy on purpose: one has blanks around it, that same one comes
// twice, and windows_admin is not kept on this platform. The written configuration must hold just
// "search" and "files".
std::string approvedBody(std::string token = kToken, std::string broker = "wss://broker.example/ws",
                         sys::Json caps = sys::Json::array({"search", " files ", "files",
                                                            "windows_admin"})) {
  sys::Json doc = {{"status", "approved"},  {"device_id", "dev-42"},
                   {"device_token", token}, {"device_name", "served-name"},
                   {"broker_ws", broker},   {"remote_capabilities", caps}};
  return sys::EncodeCompact(doc);
}

// A scripted enrollment service: replies per path, the last one repeating.
struct FakeService {
  std::map<std::string, std::deque<sys::Result<Response>>> scripts;
  std::vector<sys::http::Request> requests;
  std::vector<sys::http::ClientOptions> options;

  // Replaces the whole queue of a path, so a later call for the same path wins over an earlier
  // one.
  void script(const std::string& path, std::vector<sys::Result<Response>> replies) {
    scripts[path] = {replies.begin(), replies.end()};
  }
  enrollment::EnrollmentHTTPClient client() {
    enrollment::EnrollmentHTTPClient c;
    // The client keeps a pointer to this object, which must outlive it and stay at its address.
    // Assigning a fresh FakeService to the fixture's member keeps the address, so clients made
    // before or after it both work. Requests are recorded before a reply is chosen, so unexpected
    // ones are counted too.
    c.Do = [this](const sys::http::Request& r, const sys::http::ClientOptions& o) {
      requests.push_back(r);
      options.push_back(o);
      std::string path = r.url.substr(r.url.find('/', std::string("https://").size()));
      auto& q = scripts[path];
      if (q.empty()) return sys::Result<Response>(reply(404, "", "404 Not Found"));
      // Copied before the pop below, which destroys the queue's front element.
      sys::Result<Response> next = q.front();
      // The last reply stays in the queue, so a client that keeps asking gets it again rather than
      // a 404, and the test notices extra requests by their number.
      if (q.size() > 1) q.pop_front();
      return next;
    };
    return c;
  }
  // Returns the complete URLs in the order sent, so the origin is checked along with the path.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.url);
    return out;
  }
};

class Enrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters, so it needs a writable string and not
    // a literal.
    std::string pattern = (fs::temp_directory_path() / "harbex-enroll-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    home_ = dir_ + "/home";
    fs::create_directories(home_);
    // Only the home directory is created in advance. The parents of the configuration and identity
    // files do not exist yet, so a successful enrollment has to create them.
    config_ = dir_ + "/etc/agent.json";
    identity_ = dir_ + "/state/Secrets/device-identity.json";
    ::setenv("HARBEX_CONFIG", config_.c_str(), 1);
    ::setenv("HARBEX_IDENTITY_FILE", identity_.c_str(), 1);
    ::unsetenv("TOVREL_CONFIG");
    ::setenv("HARBEX_STATE_ROOT", (dir_ + "/state").c_str(), 1);
  }
  void TearDown() override {
    // The variables belong to the process, so leaving them set would point later tests at the
    // directory removed below.
    for (const char* name : {"HARBEX_CONFIG", "HARBEX_IDENTITY_FILE", "HARBEX_STATE_ROOT"}) {
      ::unsetenv(name);
    }
    fs::remove_all(dir_);
  }

  enrollment::FreshEnrollmentOptions options() {
    enrollment::FreshEnrollmentOptions o;
    o.HTTPClient = service_.client();
    o.BaseURL = "https://enroll.example:8443/some/path?q=1#frag";
    o.DeviceName = " bench-1 ";
    o.AgentUser = " nobody ";
    o.AgentHome = home_;
    o.InstallProfile = "standard";
    // Text is appended and never cleared within a test, so a loop that expects no output also
    // proves it for the rows before.
    o.Output = [this](std::string_view text) { output_ += text; };
    o.PollInterval = std::chrono::milliseconds(1);
    return o;
  }

  // A file that cannot be opened reads as an empty string, so comparing with expected content also
  // covers its absence.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Checks both files, because one written without the other would also be a trace of a failed
  // enrollment.
  bool nothingWritten() const { return !fs::exists(config_) && !fs::exists(identity_); }

  std::string dir_, home_, config_, identity_, output_;
  FakeService service_;
};

TEST_F(Enrollment, ApprovedAfterPendingWritesConfigurationAndIdentity) {
  service_.script("/api/enroll/start", {reply(200, startBody())});
  // Two pending replies and the approval make three polls, which with the start request gives the
  // four requests expected below.
  service_.script("/api/enroll/poll",
                  {reply(200, R"({"status":"pending"})"), reply(200, R"({"status":"pending"})"),
                   reply(200, approvedBody())});
  enrollment::FreshEnrollmentOptions o = options();
  o.ClaimToken = "  claim-xyz ";
  auto result = enrollment::EnrollFresh(o);
  ASSERT_TRUE(result.has_value()) << result.error().Message();

  EXPECT_EQ(output_, "HARBEX_VERIFY=https://verify.example/x\nHARBEX_CODE=ABCD-1234\n");
  ASSERT_EQ(service_.requests.size(), 4u);
  EXPECT_EQ(service_.paths(),
            (std::vector<std::string>{"https://enroll.example:8443/api/enroll/start",
                                      "https://enroll.example:8443/api/enroll/poll",
                                      "https://enroll.example:8443/api/enroll/poll",
                                      "https://enroll.example:8443/api/enroll/poll"}));
  // The last byte is held back and the buffer starts zeroed, so the name stays terminated even if
  // gethostname cuts it off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The body is compared as text, which also fixes the compact form and the alphabetical order of
  // keys. The options leave the agent version unset, so the literal here is the built-in default
  // and must change with it. Blanks around the device name and claim token are gone.
  EXPECT_EQ(service_.requests[0].body, std::string(R"({"agent_version":"0.2.45-beta","arch":")") +
                                           kArch + R"(","claim_token":"claim-xyz",)" +
                                           R"("device_name":"bench-1","hostname":")" + host +
                                           R"(","install_profile":"standard","platform":"linux"})");
  // Both values come from the start reply and are handed back unchanged with each poll.
  EXPECT_EQ(service_.requests[1].body, R"({"enrollment_id":"enr-1","poll_token":"poll-secret"})");
  for (const auto& r : service_.requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Accept", "application/json"}, {"Content-Type", "application/json"}}));
  }
  EXPECT_EQ(service_.options[0].timeout, std::chrono::milliseconds(15000));

  // Shows where the values come from: the name served with the approval replaces the requested
  // "bench-1", the control URL is the bare origin, and the user's home becomes the only allowed
  // directory.
  EXPECT_EQ(read(config_),
            "{\n"
            "  \"allowed_directories\": [\n    \"" +
                home_ +
                "\"\n  ],\n"
                "  \"authority_profile\": \"standard_user\",\n"
                "  \"broker_url\": \"wss://broker.example/ws\",\n"
                "  \"control_url\": \"https://enroll.example:8443\",\n"
                "  \"device_id\": \"dev-42\",\n"
                "  \"device_name\": \"served-name\",\n"
                "  \"device_token\": \"" +
                kToken +
                "\",\n"
                "  \"execution_user\": \"nobody\",\n"
                "  \"install_profile\": \"standard\",\n"
                "  \"max_concurrent\": 8,\n"
                "  \"remote_capabilities\": [\n    \"search\",\n    \"files\"\n  ]\n"
                "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the comparison fails if
  // any of them is set. The file holds the device token, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A count of one means that no second name, such as a temporary hard link, still refers to the
  // file.
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(::stat(identity_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> beside;  // no staging or temporary file is left
  for (const auto& entry : fs::directory_iterator(fs::path(config_).parent_path())) {
    beside.push_back(entry.path().filename());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"agent.json"});

  // The summary repeats the paths and the verification values, but the device token is not among
  // its fields.
  EXPECT_EQ(sys::EncodeIndent(result->ToJson()),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"status\": \"enrolled\",\n"
            "  \"device_id\": \"dev-42\",\n"
            "  \"device_name\": \"served-name\",\n"
            "  \"config_path\": \"" +
                config_ +
                "\",\n"
                "  \"identity_path\": \"" +
                identity_ +
                "\",\n"
                "  \"verification_code\": \"ABCD-1234\",\n"
                "  \"verification_url\": \"https://verify.example/x\",\n"
                "  \"install_profile\": \"standard\"\n"
                "}\n");
}

TEST_F(Enrollment, EmptyNamesFallBackToTheHostName) {
  service_.script("/api/enroll/start", {reply(200, startBody())});
  // The approval is decoded, stripped of one field and encoded again, so everything but the served
  // name stays valid.
  sys::Json approved = sys::Decode(approvedBody()).value();
  approved.erase("device_name");
  service_.script("/api/enroll/poll", {reply(200, sys::EncodeCompact(approved))});
  enrollment::FreshEnrollmentOptions o = options();
  o.DeviceName = "  ";
  o.AgentVersion = " 1.2.3 ";
  auto result = enrollment::EnrollFresh(o);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Decoded rather than compared as text, since only a few fields matter here.
  sys::Json sent = sys::Decode(service_.requests[0].body).value();
  EXPECT_EQ(sent["device_name"], host);
  EXPECT_EQ(sent["agent_version"], "1.2.3");
  // An unset claim token leaves the key out altogether instead of sending an empty string.
  EXPECT_FALSE(sent.contains("claim_token"));
  EXPECT_EQ(result->DeviceName, host);
}

// The replies are those that follow a first pending poll, and the error is the complete message,
// not a fragment.
struct Ending {
  std::string name;
  std::vector<sys::Result<Response>> polls;
  std::string error;
};

TEST_F(Enrollment, EveryOtherEndingWritesNothing) {
  // The padding alone is 1048576 bytes, exactly the limit, and the JSON around it adds 29 more.
  // The text is otherwise a valid pending reply, so its size is the only ground for refusing it.
  std::string big = R"({"status":"pending","pad":")" + std::string(1 << 20, 'x') + "\"}";
  // For an HTTP failure the message takes a non-empty "error" string first, then "status", then
  // the status line. An "error" that is a number is passed over instead of becoming a decoding
  // failure. With status 200 a wrong type is an error that names the field.
  const Ending cases[] = {
      {"expired", {reply(200, R"({"status":"expired"})")}, "enrollment expired"},
      {"denied", {reply(200, R"({"status":"denied"})")}, "enrollment ended with status denied"},
      {"no status",
       {reply(200, R"({"device_id":"d"})")},
       "enrollment poll returned an invalid status"},
      {"error text",
       {reply(500, R"({"error":"approval backend down","status":"x"})",
              "500 Internal Server Error")},
       "enrollment HTTP 500: approval backend down"},
      {"status text",
       {reply(502, R"({"error":"","status":"gateway"})", "502 Bad Gateway")},
       "enrollment HTTP 502: gateway"},
      {"empty body",
       {reply(500, "", "500 Internal Server Error")},
       "enrollment HTTP 500: 500 Internal Server Error"},
      {"error of wrong type",
       {reply(503, R"({"error":7})", "503 Service Unavailable")},
       "enrollment HTTP 503: 503 Service Unavailable"},
      {"malformed",
       {reply(200, R"({"status":)")},
       "decode enrollment response: unexpected end of JSON input"},
      {"wrong type",
       {reply(200, R"({"status":"approved","device_token":12})")},
       "decode enrollment response: json: cannot unmarshal number into Go struct field "
       "enrollmentPollResponse.device_token of type string"},
      {"not an object",
       {reply(200, R"(["approved"])")},
       "decode enrollment response: json: cannot unmarshal array into Go value of type "
       "host.enrollmentPollResponse"},
      {"capability of wrong type",
       {reply(200, approvedBody(kToken, "wss://b", sys::Json::array({1})))},
       "decode enrollment response: json: cannot unmarshal number into Go struct field "
       "enrollmentPollResponse.remote_capabilities of type string"},
      {"oversized", {reply(200, big)}, "decode enrollment response: body exceeds 1048576 bytes"},
      {"transport",
       {sys::Result<Response>(std::unexpected(sys::Error("Post \"x\": EOF")))},
       "Post \"x\": EOF"},
      {"token of 23 characters",
       {reply(200, approvedBody(kToken.substr(0, 23)))},
       "approved enrollment response is incomplete"},
      {"no device id",
       {reply(200,
              R"({"status":"approved","device_token":")" + kToken + R"(","broker_ws":"wss://b"})")},
       "approved enrollment response is incomplete"},
      {"ws broker",
       {reply(200, approvedBody(kToken, "ws://broker.example/ws"))},
       "approved enrollment broker URL is invalid"},
      {"broker without host",
       {reply(200, approvedBody(kToken, "wss:///ws"))},
       "approved enrollment broker URL is invalid"},
      {"broker with a line break",
       {reply(200, approvedBody(kToken, "wss://b/\n"))},
       "approved enrollment broker URL is invalid"},
      {"unknown capability",
       {reply(200, approvedBody(kToken, "wss://b", sys::Json::array({"teleport"})))},
       "unknown Harbex remote capability \"teleport\""},
  };
  for (const Ending& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous row's requests and scripts, so the count of three below applies to this
    // row alone.
    service_ = FakeService{};
    service_.script("/api/enroll/start", {reply(200, startBody())});
    // Starting with a pending reply shows that the ending is recognised in the middle of polling
    // and not just on the first answer.
    std::vector<sys::Result<Response>> polls = {reply(200, R"({"status":"pending"})")};
    polls.insert(polls.end(), c.polls.begin(), c.polls.end());
    service_.script("/api/enroll/poll", polls);
    auto result = enrollment::EnrollFresh(options());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.error);
    EXPECT_EQ(service_.requests.size(), 3u);  // start, pending, the ending: no retry
    EXPECT_TRUE(nothingWritten());
    // Several rows carry the full token in a refused body; the message must not repeat it, since
    // errors tend to be printed or logged.
    EXPECT_EQ(result.error().Message().find(kToken), std::string::npos);
  }
}

// A start reply is judged completely before the first line is printed. Anything refused here
// therefore leaves no output, no poll and no file.
TEST_F(Enrollment, BadStartRepliesPrintNothing) {
  struct Case {
    std::string name;
    Response start;
    std::string error;
  };
  auto in = [](auto d) { return stamp(std::chrono::duration_cast<std::chrono::seconds>(d)); };
  // A JSON null decodes to an empty reply and fails as incomplete, not as a wrong type. An
  // expiration is refused when it is past, too far ahead or not a timestamp, all with the same
  // message.
  const Case cases[] = {
      {"no code", reply(200, startBody("https://v", "")),
       "enrollment service returned an incomplete start response"},
      {"null", reply(200, "null"), "enrollment service returned an incomplete start response"},
      {"32 minutes", reply(200, startBody("https://v", "C", in(std::chrono::minutes(32)))),
       "enrollment service returned an invalid expiration"},
      {"past", reply(200, startBody("https://v", "C", in(-std::chrono::seconds(5)))),
       "enrollment service returned an invalid expiration"},
      {"unparsable", reply(200, startBody("https://v", "C", "tomorrow")),
       "enrollment service returned an invalid expiration"},
      {"start refused", reply(403, R"({"error":"claim token rejected"})", "403 Forbidden"),
       "enrollment HTTP 403: claim token rejected"},
      {"start not found", reply(404, "", "404 Not Found"), "enrollment HTTP 404: 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = FakeService{};
    // Only the start path is scripted. A poll sent by mistake would be answered with 404 and
    // counted as a second request.
    service_.script("/api/enroll/start", {c.start});
    auto result = enrollment::EnrollFresh(options());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.error);
    EXPECT_EQ(output_, "");
    EXPECT_EQ(service_.requests.size(), 1u);
    EXPECT_TRUE(nothingWritten());
  }
}

// The installer reads the verification lines one by one: no reply may end a line early or
// smuggle in a line of its own.
TEST_F(Enrollment, ControlCharactersInVerificationValuesAreRefusedBeforePrinting) {
  // The NUL is built by length, because a string made from the literal "\0" would be empty and
  // test nothing. The encoder escapes these characters in the JSON, so the check has to look at
  // the decoded values.
  const std::string bad[] = {"\n", "\r", std::string(1, '\0'), "\x1b[2J", "\x7f", "\t", "\x01"};
  for (const std::string& b : bad) {
    for (bool in_url : {true, false}) {
      SCOPED_TRACE(::testing::PrintToString(b) + (in_url ? " url" : " code"));
      service_ = FakeService{};
      // If it were printed, "x", a line feed and the rest would give the installer a second
      // HARBEX_VERIFY line with an address of the service's choosing.
      std::string forged = "x" + b + "HARBEX_VERIFY=https://evil";
      service_.script("/api/enroll/start",
                      {reply(200, in_url ? startBody(forged) : startBody("https://v", forged))});
      auto result = enrollment::EnrollFresh(options());
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(),
                "enrollment service returned a verification URL or code with a control character");
      EXPECT_EQ(output_, "");
      EXPECT_EQ(service_.requests.size(), 1u);
    }
  }
}

TEST_F(Enrollment, ExpiryWhilePendingTimesOut) {
  service_.script("/api/enroll/start", {reply(200, startBody())});
  service_.script("/api/enroll/poll", {reply(200, R"({"status":"pending"})")});
  // Each reading of the clock is six seconds after the last; the enrollment lasts ten.
  auto base = std::chrono::system_clock::now();
  // The count rises after use, so the readings are base, base plus 6 and base plus 12 seconds. The
  // third lies beyond the ten-second expiry.
  int readings = 0;
  enrollment::FreshEnrollmentOptions o = options();
  // The wait returns true at once without sleeping, so the enrollment goes on as if the interval
  // had passed.
  o.Clock = sys::Clock{[&] { return base + std::chrono::seconds(6) * readings++; },
                       [] { return std::chrono::steady_clock::now(); },
                       [](sys::Duration, const sys::CancelToken&) { return true; }};
  // Replaces the start script set at the top: the expiry must be measured from the same base as
  // the scripted clock for the readings to cross it.
  service_.script("/api/enroll/start",
                  {reply(200, startBody("https://v", "C",
                                        sys::FormatRFC3339Nano(base + std::chrono::seconds(10))))});
  auto result = enrollment::EnrollFresh(o);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "enrollment timed out");
  EXPECT_EQ(service_.requests.size(), 2u);  // start and one pending poll
  EXPECT_TRUE(nothingWritten());
}

TEST_F(Enrollment, DefaultPollIntervalIsTwoAndAHalfSecondsBeforeEveryPoll) {
  service_.script("/api/enroll/start", {reply(200, startBody())});
  service_.script("/api/enroll/poll",
                  {reply(200, R"({"status":"pending"})"), reply(200, approvedBody())});
  // A clock that moves only when the enrollment waits on it: each wait is recorded with the
  // number of requests made before it, and each request with the time it was made at.
  auto base = std::chrono::system_clock::now();
  // Changed only by the wait function below, so it equals the sum of all waits so far.
  sys::Duration elapsed{0};
  std::vector<std::pair<sys::Duration, size_t>> waits;
  std::vector<sys::Duration> sent_at;
  enrollment::FreshEnrollmentOptions o = options();
  o.PollInterval = sys::Duration::zero();  // as the command line leaves it
  o.Clock =
      sys::Clock{[&] { return base + elapsed; }, [] { return std::chrono::steady_clock::now(); },
                 [&](sys::Duration d, const sys::CancelToken&) {
                   // Storing the number of requests with each wait proves the order: the pair of
                   // 2500 ms and 1 means that the wait came after the start request and before the
                   // first poll.
                   waits.emplace_back(d, service_.requests.size());
                   elapsed += d;
                   return true;
                 }};
  enrollment::EnrollmentHTTPClient client = service_.client();
  // Wraps the scripted client to note the time of each request. The inner function is a copy but
  // still refers to the fixture's service, so replies and request counts work as before.
  o.HTTPClient = enrollment::EnrollmentHTTPClient{
      client.timeout, [&, inner = client.Do](const auto& request, const auto& options) {
        sent_at.push_back(elapsed);
        return inner(request, options);
      }};
  auto result = enrollment::EnrollFresh(o);
  ASSERT_TRUE(result.has_value()) << result.error().Message();

  using std::chrono::milliseconds;
  // Traced through: start at 0, wait 2500 ms, pending poll at 2500, wait again, approval at 5000.
  // There is no wait after the approval.
  EXPECT_EQ(waits, (std::vector<std::pair<sys::Duration, size_t>>{{milliseconds(2500), 1},
                                                                  {milliseconds(2500), 2}}));
  EXPECT_EQ(sent_at,
            (std::vector<sys::Duration>{milliseconds(0), milliseconds(2500), milliseconds(5000)}));
}

TEST_F(Enrollment, CancellationEndsTheWaitBetweenPolls) {
  service_.script("/api/enroll/start", {reply(200, startBody())});
  service_.script("/api/enroll/poll", {reply(200, R"({"status":"pending"})")});
  enrollment::FreshEnrollmentOptions o = options();
  // An interval this long means that only the cancellation can end the wait while the test runs.
  o.PollInterval = std::chrono::hours(1);
  sys::CancelToken cancel = sys::CancelToken::Make();
  // Copies of a token share one state, so cancelling the local one reaches the copy held by the
  // options.
  o.Context = cancel;
  std::thread canceller([&] {
    // The delay leaves time for the start exchange to finish, which the expected single request
    // and the printed lines depend on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = enrollment::EnrollFresh(o);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // thread that can still be joined ends the process.
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().IsCanceled());
  EXPECT_EQ(result.error().Message(), "context canceled");
  // The bound is generous for slow machines yet far below the one-hour interval, so it tells a
  // cancelled wait from a completed one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(service_.requests.size(), 1u);  // the first poll waits one interval
  EXPECT_EQ(output_, "HARBEX_VERIFY=https://verify.example/x\nHARBEX_CODE=ABCD-1234\n");
  EXPECT_TRUE(nothingWritten());
}

TEST_F(Enrollment, OptionsAreCheckedInOrderBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::function<void(enrollment::FreshEnrollmentOptions&)> change;
    std::string expect;  // the origin when accepted, else the refusal
  };
  // In the accepted rows an empty or oddly cased profile becomes "standard", and the scheme is
  // lowered while the host keeps its spelling. The refused URLs share one message, so the row's
  // name is what tells them apart.
  const Case cases[] = {
      {"mixed-case profile", [](auto& o) { o.InstallProfile = " StanDard "; },
       "https://enroll.example:8443"},
      {"empty profile", [](auto& o) { o.InstallProfile = ""; }, "https://enroll.example:8443"},
      {"privileged profile", [](auto& o) { o.InstallProfile = "tallix"; },
       "native fresh enrollment currently admits Standard only; enroll Standard first, then use "
       "the reviewed Pro promotion flow"},
      {"upper-case scheme", [](auto& o) { o.BaseURL = " HTTPS://Enroll.Example "; },
       "https://Enroll.Example"},
      {"http", [](auto& o) { o.BaseURL = "http://enroll.example"; },
       "fresh enrollment base URL must be an absolute HTTPS origin"},
      {"user info", [](auto& o) { o.BaseURL = "https://u:p@enroll.example"; },
       "fresh enrollment base URL must be an absolute HTTPS origin"},
      {"no host", [](auto& o) { o.BaseURL = "https:///path"; },
       "fresh enrollment base URL must be an absolute HTTPS origin"},
      {"opaque", [](auto& o) { o.BaseURL = "https:enroll.example"; },
       "fresh enrollment base URL must be an absolute HTTPS origin"},
      {"no scheme", [](auto& o) { o.BaseURL = "enroll.example"; },
       "fresh enrollment base URL must be an absolute HTTPS origin"},
      {"bad port", [](auto& o) { o.BaseURL = "https://enroll.example:80x"; },
       "fresh enrollment base URL must be an absolute HTTPS origin"},
      {"control character", [](auto& o) { o.BaseURL = "https://enroll.example\r\n.x"; },
       "fresh enrollment base URL must be an absolute HTTPS origin"},
      {"default origin", [](auto& o) { o.BaseURL = " "; },
       std::string(config::kDefaultEnrollmentOrigin)},
      {"no user", [](auto& o) { o.AgentUser = "  "; },
       "fresh enrollment requires the agent execution user"},
      {"relative home", [](auto& o) { o.AgentHome = " home/x"; },
       "fresh enrollment requires an absolute execution user home"},
      {"missing home", [this](auto& o) { o.AgentHome = home_ + "/missing"; },
       "fresh enrollment user home is unavailable"},
      {"home is a file", [this](auto& o) { o.AgentHome = dir_ + "/file"; },
       "fresh enrollment user home is unavailable"},
      {"profile before origin",
       [](auto& o) {
         // Both options are wrong here and the profile's message is expected, which fixes that the
         // profile is checked before the URL.
         o.InstallProfile = "tallix";
         o.BaseURL = "http://x";
       },
       "native fresh enrollment currently admits Standard only; enroll Standard first, then use "
       "the reviewed Pro promotion flow"},
  };
  // Gives the "home is a file" row something that exists but is not a directory.
  std::ofstream(dir_ + "/file") << "x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enrollment::FreshEnrollmentOptions o = options();
    c.change(o);
    auto valid = enrollment::validateFreshEnrollmentOptions(o);
    if (c.expect.starts_with("https://")) {
      ASSERT_TRUE(valid.has_value()) << valid.error().Message();
      EXPECT_EQ(valid->origin, c.expect);
      EXPECT_EQ(valid->install_profile, "standard");
      EXPECT_EQ(valid->agent_user, "nobody");
      continue;
    }
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().Message(), c.expect);
    // Only a home that is not there says so down the chain; a file in its place does not.
    EXPECT_EQ(valid.error().IsNotExist(), c.name == "missing home");
    // Repeats refused options through the full enrollment, to show that the same message arrives
    // there. Accepted rows never get this far, so the service must have seen no request at the end
    // of the loop.
    auto result = enrollment::EnrollFresh(o);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.expect);
  }
  EXPECT_TRUE(service_.requests.empty());
}

// Existing files are looked for before the first request. No reply is scripted, and the empty
// request list at the end shows that none was asked for.
TEST_F(Enrollment, ExistingStateRefusesAndIsLeftAlone) {
  struct Case {
    std::string name;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"configuration", config_,
       "fresh enrollment refused because an existing Harbex configuration is present"},
      {"identity", identity_,
       "fresh enrollment refused because a protected Harbex identity is already present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(c.path).parent_path());
    std::ofstream(c.path) << "{\"keep\":true}";
    auto result = enrollment::EnrollFresh(options());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.error);
    EXPECT_EQ(read(c.path), "{\"keep\":true}");
    // Removed so that the next row meets only its own file, and so that the link below can be
    // created under the same name.
    fs::remove(c.path);
  }
  // A dangling link stands for a file as much as a file does.
  fs::create_directories(fs::path(config_).parent_path());
  // The target does not exist, so a check that follows links would report nothing there. The
  // refusal has to come from looking at the link itself.
  fs::create_symlink(dir_ + "/nowhere", config_);
  auto result = enrollment::EnrollFresh(options());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(),
            "fresh enrollment refused because an existing Harbex configuration is present");
  EXPECT_TRUE(service_.requests.empty());
}

// A configuration that appears while the operator approves is not replaced.
TEST_F(Enrollment, ConfigurationWrittenDuringTheWaitIsKept) {
  service_.script("/api/enroll/start", {reply(200, startBody())});
  service_.script("/api/enroll/poll", {reply(200, approvedBody())});
  enrollment::FreshEnrollmentOptions o = options();
  // Copied out before the function is replaced; calling through the options inside the new
  // function would make it call itself without end.
  enrollment::EnrollmentHTTPClient scripted = *o.HTTPClient;
  o.HTTPClient->Do = [&](const sys::http::Request& r, const sys::http::ClientOptions& opts) {
    // The file appears only during the poll, after the check made before the start request has
    // passed. The refusal must therefore come from a second look once the approval has arrived,
    // and before the identity is written.
    if (r.url.ends_with("/poll")) {
      fs::create_directories(fs::path(config_).parent_path());
      std::ofstream(config_) << "{\"other\":1}";
    }
    return scripted.Do(r, opts);
  };
  auto result = enrollment::EnrollFresh(o);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(),
            "fresh enrollment refused because an existing Harbex configuration is present");
  EXPECT_EQ(read(config_), "{\"other\":1}");
  EXPECT_FALSE(fs::exists(identity_));
}

// A configuration that lands at the very last moment, between the written temporary and its
// move into place, is kept too: the move never replaces.
TEST_F(Enrollment, AConfigurationAppearingJustBeforeTheMoveIsKept) {
  service_.script("/api/enroll/start", {reply(200, startBody())});
  service_.script("/api/enroll/poll", {reply(200, approvedBody())});
  // The hook is process-wide and is given the path concerned, so the comparison limits the
  // interference to the configuration's own move.
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& p) {
    if (point == sys::fs::testing::Point::kBeforeRename && p == config_) {
      std::ofstream(config_) << "{\"other\":1}";
    }
  });
  auto result = enrollment::EnrollFresh(options());
  // Cleared before any assertion can return early, since the hook refers to this fixture and would
  // otherwise still be called by later tests.
  sys::fs::testing::SetHook(nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(),
            "fresh enrollment refused because an existing Harbex configuration is present");
  EXPECT_EQ(read(config_), "{\"other\":1}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/etc"), {}), 1);  // no temporary left
}

TEST_F(Enrollment, ConvergenceFailureKeepsTheApprovedConfiguration) {
  service_.script("/api/enroll/start", {reply(200, startBody())});
  service_.script("/api/enroll/poll", {reply(200, approvedBody())});
  // The identity is handed to the execution user, who does not exist.
  enrollment::FreshEnrollmentOptions o = options();
  // Options are refused only for a blank user, so this name passes validation and fails once the
  // identity is to be handed over, when the configuration is already in place.
  o.AgentUser = "harbex-no-such-user";
  auto result = enrollment::EnrollFresh(o);
  ASSERT_FALSE(result.has_value());
  // Only the beginning is fixed, as the rest of the message describes the underlying cause.
  EXPECT_TRUE(result.error().Message().starts_with(
      "enrollment was approved and retained, but local identity convergence failed: "))
      << result.error().Message();
  // Unlike the other failures, this one keeps its file: it holds the device token from the
  // approval, and deleting it would throw away an enrollment that the service has already granted.
  EXPECT_TRUE(fs::exists(config_));
}

}  // namespace
}  // namespace harbex::host
