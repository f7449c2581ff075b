/*
 * Sends one blocking HTTPS request through libcurl, which is opened with dlopen on first use
 * rather than linked. Do checks the URL, the cancel token and the headers before anything goes
 * out, then drives a single easy handle through a multi handle so that its wait can also watch the
 * cancel descriptor. While it runs, the callbacks fill an Exchange on Do's stack, and its flags
 * later decide how libcurl's result code is read. Handles releases the libcurl objects on every
 * return path. The table of function pointers is the state shared between calls, filled once under
 * a once_flag.
 */
#include "sys/http.hpp"

#include "sys/dl.hpp"

// Has to precede curl.h, where it turns off the type-checking macros that the header wraps around
// its variadic calls.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "sys/sigpipe_internal.hpp"
#include "sys/text.hpp"

namespace harbex::sys::http {

namespace {

// The few libcurl entry points the client uses, resolved from the shared library at first use.
struct Curl {
  // Each member has the exact signature of its libcurl function, since calls go straight through
  // these pointers and a mismatch would be undefined behaviour.
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
};

// Runs the load at most once per process and remembers the outcome: an empty failure string means
// the table is usable, and a failed load gives the same error on every later call without a retry.
// Concurrent first callers wait in call_once. The library is never closed, so the pointers stay
// valid until exit.
Result<const Curl*> loadCurl() {
  static Curl curl;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      failure = fmt::format("load libcurl: {}", why ? why : "not found");
      return;
    }
    bool ok = BindSymbol(lib, "curl_global_init", curl.global_init) &&
              BindSymbol(lib, "curl_easy_init", curl.easy_init) &&
              BindSymbol(lib, "curl_easy_setopt", curl.easy_setopt) &&
              BindSymbol(lib, "curl_easy_getinfo", curl.easy_getinfo) &&
              BindSymbol(lib, "curl_easy_cleanup", curl.easy_cleanup) &&
              BindSymbol(lib, "curl_easy_strerror", curl.easy_strerror) &&
              BindSymbol(lib, "curl_slist_append", curl.slist_append) &&
              BindSymbol(lib, "curl_slist_free_all", curl.slist_free_all) &&
              BindSymbol(lib, "curl_multi_init", curl.multi_init) &&
              BindSymbol(lib, "curl_multi_add_handle", curl.multi_add_handle) &&
              BindSymbol(lib, "curl_multi_remove_handle", curl.multi_remove_handle) &&
              BindSymbol(lib, "curl_multi_perform", curl.multi_perform) &&
              BindSymbol(lib, "curl_multi_poll", curl.multi_poll) &&
              BindSymbol(lib, "curl_multi_info_read", curl.multi_info_read) &&
              BindSymbol(lib, "curl_multi_cleanup", curl.multi_cleanup);
    if (!ok) {
      failure = "load libcurl: a required function is missing (libcurl 7.85 or later is needed)";
      return;
    }
    // Done inside call_once because global init has to finish before other libcurl calls and is
    // not thread-safe in every libcurl version.
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) failure = "libcurl: global init failed";
  });
  if (!failure.empty()) return Failf("{}", failure);
  return &curl;
}

// Go's http.StatusText, for replies whose status line carries no reason (HTTP/2).
const char* statusText(int code) {
  // A code outside the list gives an empty string, not null, so the caller can test the first
  // character.
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Go prints the method as "Post", "Get".
std::string methodWord(std::string_view method) {
  // ASCII letters only, whatever the locale: "POST" becomes "Post" and "dELETE" becomes "Delete".
  // An empty method stays empty.
  std::string word(method);
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (i == 0 && c >= 'a' && c <= 'z') word[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') word[i] = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

// The URL as error texts show it: any user information is dropped, since it is a credential.
std::string urlForErrors(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t host = scheme + 3;
  // The authority ends at the first slash, question mark or hash, so an "@" in the path or query
  // is not taken for the end of user information.
  size_t end = url.find_first_of("/?#", host);
  std::string_view authority =
      url.substr(host, end == std::string_view::npos ? url.npos : end - host);
  // The last "@" counts: the authority "a@b@host" is cut to "host", leaving no part of the user
  // information behind.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, host));
  out += authority.substr(at + 1);
  if (end != std::string_view::npos) out += url.substr(end);
  return out;
}

bool hasHttpsScheme(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// Needs a URL that contains "://", which Do ensures by calling hasHttpsScheme first; otherwise
// npos + 3 would wrap round to 2. For https the host starts at index 8, and the URL is refused if
// it ends there or if a slash, question mark or hash stands there.
bool hasHost(std::string_view url) {
  size_t start = url.find("://") + 3;
  return start < url.size() && url.find_first_of("/?#", start) != start;
}

// CR or LF would end the header line early and let the rest pass as another header; a NUL would
// cut the text short once it is handed over as a C string. Do applies the same test to the URL.
bool headerSafe(std::string_view text) {
  return text.find_first_of("\r\n", 0) == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

// What the callbacks collect during one exchange.
struct Exchange {
  size_t max_body = 0;
  std::string body;
  // Set only when onBody stops the transfer on purpose, so that Do can tell this from a real write
  // error.
  bool capped = false;
  // True once the blank line after the latest header block has arrived; Do uses it to word a
  // timeout.
  bool headers_done = false;
  std::string status_line;
};

// Returning n tells libcurl to go on; the error value ends the transfer with CURLE_WRITE_ERROR,
// which Do turns back into success when capped is set.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // The min keeps the unsigned subtraction from wrapping. With max_body 10 and 8 bytes stored,
  // room is 2: a chunk of 5 adds 2 bytes and sets capped, while a chunk of 2 fits exactly and does
  // not.
  size_t room = ex->max_body - std::min(ex->max_body, ex->body.size());
  if (n > room) {
    // Keep the first max_body bytes and stop reading: the rest is never wanted.
    ex->body.append(data, room);
    ex->capped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  ex->body.append(data, n);
  return n;
}

// libcurl passes one complete header line per call, line ending included and without a terminating
// NUL, hence the string_view with an explicit length.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 100): its status line replaces the last.
    size_t space = line.find(' ');
    // Drops the protocol version: "HTTP/1.1 404 Not Found" leaves "404 Not Found". A line with no
    // space leaves an empty string.
    std::string_view rest = space == line.npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    ex->status_line = std::string(rest);
    ex->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    ex->headers_done = true;
  }
  // Any other value would make libcurl abort the transfer, so a header never stops the exchange.
  return n;
}

// libcurl writes to sockets that the peer may have closed; the agent must not die of SIGPIPE
// meanwhile, whatever its own disposition.
using detail::SigpipeBlock;

// Owns the libcurl objects of one call. The destructor's order matters: the easy handle leaves the
// multi handle before either is cleaned up, and the header list goes last because libcurl keeps
// only a pointer to it.
struct Handles {
  const Curl* curl;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  // Set after multi_add_handle succeeds, so an early return does not remove a handle that was
  // never added.
  bool added = false;
  ~Handles() {
    if (added) curl->multi_remove_handle(multi, easy);
    if (multi) curl->multi_cleanup(multi);
    if (easy) curl->easy_cleanup(easy);
    if (headers) curl->slist_free_all(headers);
  }
};

}  // namespace

// Blocks until the exchange ends, times out or is cancelled. An error means that no usable reply
// came back; an HTTP status such as 404 or 500 is a normal Response for the caller to judge.
Result<Response> Do(const Request& request, const ClientOptions& options) {
  const std::string shown_url = urlForErrors(request.url);
  const std::string prefix = fmt::format("{} {}", methodWord(request.method), Quote(shown_url));
  // Puts the method and the URL without its user information in front of each message. The text
  // goes in as a format argument, so braces in a libcurl message are harmless.
  auto fail = [&](std::string text, int code = 0) {
    return std::unexpected(Error(fmt::format("{}: {}", prefix, text), code));
  };
  // Comes before hasHost, which relies on "://" being there.
  if (!hasHttpsScheme(request.url)) {
    size_t colon = request.url.find("://");
    std::string scheme = colon == std::string::npos ? "" : request.url.substr(0, colon);
    return fail(fmt::format("unsupported protocol scheme \"{}\" (only https is allowed)", scheme));
  }
  if (!hasHost(request.url)) return fail("http: no Host in request URL");
  if (!headerSafe(request.url)) return fail("invalid URL");
  // A token cancelled beforehand ends the call before libcurl is even loaded.
  if (options.cancel.Cancelled()) {
    return std::unexpected(Error::Wrap(prefix, CancelToken::CanceledError()));
  }
  const Curl* curl = HX_TRY(loadCurl());

  // Declared before the handles: their cleanup may still write to a closed connection.
  SigpipeBlock sigpipe;
  Handles h{curl};
  h.easy = curl->easy_init();
  h.multi = curl->multi_init();
  // If just one of the two was created, h still releases it.
  if (h.easy == nullptr || h.multi == nullptr) return fail("libcurl: out of memory");

  // A colon inside a name would move the border between name and value. The error quotes the name
  // but not the value, which may be a credential.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !headerSafe(name) || !headerSafe(value) ||
        name.find(':') != std::string::npos) {
      return fail(fmt::format("invalid header field name or value for {}", Quote(name)));
    }
    h.headers = curl->slist_append(h.headers, fmt::format("{}: {}", name, value).c_str());
  }
  // No "Expect: 100-continue" round trip before a larger body.
  h.headers = curl->slist_append(h.headers, "Expect:");

  Exchange ex;
  ex.max_body = options.max_body;
  // Starts zeroed, so an empty first byte later means that libcurl left no detailed message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.easy;
  curl->easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // Holds redirects to https as well; a redirect to another scheme ends in
  // CURLE_UNSUPPORTED_PROTOCOL, handled below.
  curl->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  // The redirect error text below repeats this number, so change both together.
  curl->easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Credentials stay with the host they were meant for (libcurl drops a custom Authorization
  // and Cookie on a redirect to another host or port unless this is set).
  curl->easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; VERIFYPEER alone checks only the
  // chain of issuers.
  curl->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in threaded programs.
  // It also stops libcurl from ignoring SIGPIPE itself, hence the block above.
  curl->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole exchange, redirects included. Zero means no limit.
  curl->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl->easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl->easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl->easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl->easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl->easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl->easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  if (request.method == "POST") {
    // POST itself (not a custom method) so that a 301/302/303 turns into a GET as in Go.
    curl->easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so request.body must stay unchanged until the transfer
    // ends. The explicit size below lets the body contain NUL bytes.
    curl->easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "GET" || request.method.empty()) {
    // An empty method counts as GET, and request.body is not sent on this path.
    curl->easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Only replaces the method word in the request. The match above is case-sensitive, so "post"
    // lands here too; the POSTFIELDS options are what attach a body.
    curl->easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl->easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      curl->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                        static_cast<curl_off_t>(request.body.size()));
    }
  }

  if (curl->multi_add_handle(h.multi, e) != CURLM_OK) return fail("libcurl: cannot start");
  h.added = true;

  // The cancellation descriptor is polled together with libcurl's sockets, so a cancel
  // ends the exchange at once rather than at the next progress tick.
  bool canceled = false;
  int running = 1;
  while (running > 0) {
    if (curl->multi_perform(h.multi, &running) != CURLM_OK) return fail("libcurl: transfer failed");
    // Without this break a finished transfer would still wait in multi_poll. It also means that a
    // transfer completing here wins over a cancel arriving at the same moment.
    if (running == 0) break;
    curl_waitfd extra = {options.cancel.Fd(), CURL_WAIT_POLLIN, 0};
    // A negative descriptor is left out of the poll; a cancel is then noticed by the check after
    // the poll, which waits at most 1000 ms.
    unsigned int n_extra = options.cancel.Fd() >= 0 ? 1 : 0;
    if (curl->multi_poll(h.multi, n_extra ? &extra : nullptr, n_extra, 1000, nullptr) != CURLM_OK) {
      return fail("libcurl: poll failed");
    }
    if (options.cancel.Cancelled()) {
      canceled = true;
      break;
    }
  }
  if (canceled) return std::unexpected(Error::Wrap(prefix, CancelToken::CanceledError()));

  CURLcode result = CURLE_OK;
  int queued = 0;
  // Errors of the transfer itself, such as a refused connection, show up here and not in
  // multi_perform's return value.
  while (CURLMsg* msg = curl->multi_info_read(h.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }

  // Must be a long, because the variadic easy_getinfo writes through the pointer unchecked. It
  // stays 0 when no response arrived.
  long status = 0;
  curl->easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Reaching max_body is a success with a shortened body. A write error without capped remains a
  // failure.
  if (result == CURLE_WRITE_ERROR && ex.capped) result = CURLE_OK;
  switch (result) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // A timeout after the blank line that ends the headers is reported as reading the body; one
      // before it, or after a redirect's new status line, as awaiting headers.
      return fail(status > 0 && ex.headers_done
                      ? "context deadline exceeded (Client.Timeout or context cancellation "
                        "while reading body)"
                      : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                        "headers)",
                  kDeadlineExceeded);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fail("redirect to a non-https URL refused");
    case CURLE_TOO_MANY_REDIRECTS:
      return fail("stopped after 10 redirects");
    default:
      // Prefers the specific message in errbuf and falls back to libcurl's general text for the
      // code.
      return fail(errbuf[0] != '\0' ? std::string(errbuf) : curl->easy_strerror(result));
  }

  Response response;
  response.status = static_cast<int>(status);
  response.status_line = ex.status_line;
  if (response.status_line.find(' ') == std::string::npos) {
    const char* text = statusText(response.status);
    response.status_line =
        *text ? fmt::format("{} {}", response.status, text) : fmt::format("{}", response.status);
  }
  response.body = std::move(ex.body);
  return response;
}

}  // namespace harbex::sys::http
