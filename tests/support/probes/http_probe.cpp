// Makes one HTTPS exchange through sys::http and prints its outcome as one JSON line, for the
// command-line tests of the client against a local server.
//   harbex_http_probe URL [--method M] [--header "Name: value"]... [--body TEXT]
//                         [--timeout-ms N] [--max-body N] [--cancel-after-ms N]
// Output: {"status":503,"status_line":"503 Service Unavailable","body":"..."} or
//         {"error":"...","canceled":false,"deadline":true}
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sys/crypto.hpp"
#include "sys/http.hpp"
#include "sys/json.hpp"

using namespace harbex::sys;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  http::Request request;
  request.url = argv[1];
  http::ClientOptions options;
  long cancel_after_ms = -1;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--method") {
      request.method = value;
    } else if (flag == "--header") {
      size_t colon = value.find(": ");
      if (colon == std::string::npos) return 2;
      request.headers.emplace_back(value.substr(0, colon), value.substr(colon + 2));
    } else if (flag == "--body") {
      request.body = value;
    } else if (flag == "--timeout-ms") {
      options.timeout = std::chrono::milliseconds(std::atol(value.c_str()));
    } else if (flag == "--max-body") {
      options.max_body = static_cast<size_t>(std::atol(value.c_str()));
    } else if (flag == "--cancel-after-ms") {
      cancel_after_ms = std::atol(value.c_str());
    } else {
      return 2;
    }
  }
  std::thread canceller;
  if (cancel_after_ms >= 0) {
    options.cancel = CancelToken::Make();
    canceller = std::thread([token = options.cancel, cancel_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(cancel_after_ms));
      token.Cancel();
    });
  }
  auto response = http::Do(request, options);
  if (canceller.joinable()) canceller.join();
  Json out = Json::object();
  if (response) {
    out["status"] = response->status;
    out["status_line"] = response->status_line;
    out["body"] = response->body;
    // Hashing here too runs the agent's own mix: static libcrypto beside the loaded libcurl.
    out["body_sha256"] = SHA256Hex(response->body);
  } else {
    out["error"] = response.error().Message();
    out["canceled"] = response.error().IsCanceled();
    out["deadline"] = response.error().Is(kDeadlineExceeded);
  }
  std::fputs((EncodeCompact(out) + "\n").c_str(), stdout);
  return response ? 0 : 1;
}
