// HTTPS requests through libcurl, which is opened with dlopen on first use so that commands
// that never talk HTTPS do not pay for loading it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sys/cancel.hpp"
#include "sys/error.hpp"

namespace harbex::sys::http {

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string status_line;  // Go's resp.Status: "404 Not Found"
  std::string body;         // at most the client's body limit
};

struct ClientOptions {
  std::chrono::milliseconds timeout{10000};  // whole exchange
  size_t max_body = 1 << 20;                 // bytes of the body kept
  CancelToken cancel = CancelToken::Never();
};

// One exchange. Only https URLs are accepted; redirects are followed only to https URLs, and
// headers carrying credentials are never sent to another host.
Result<Response> Do(const Request& request, const ClientOptions& options);

}  // namespace harbex::sys::http
