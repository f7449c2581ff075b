/*
 * Checks the errors Do returns for requests it has to turn down: a URL that is not https or has no
 * host, a header that could break the request's framing, and a token cancelled beforehand. The
 * tests go through refusal(), which fails the test when Do succeeds and otherwise hands back the
 * error so that its text can be compared.
 */
#include "sys/http.hpp"

#include <gtest/gtest.h>

#include <string>

// Exchanges with a real server are tested from tests/cli/test_http_client.py against a local
// HTTPS server; these are the refusals that happen before anything is sent.
namespace harbex::sys::http {
namespace {

Error refusal(Request request, ClientOptions options = {}) {
  auto r = Do(request, options);
  EXPECT_FALSE(r.has_value()) << request.url;
  // A wrongly successful Do has already been recorded by the EXPECT above; the empty Error keeps
  // error() from being called on a result that holds a value.
  return r ? Error() : r.error();
}

TEST(Http, OnlyHttpsUrlsAreAccepted) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/x",
       "Post \"http://127.0.0.1:9/x\": unsupported protocol scheme \"http\" (only https is "
       "allowed)"},
      {"HTTP://127.0.0.1:9/x",
       "Post \"HTTP://127.0.0.1:9/x\": unsupported protocol scheme \"HTTP\" (only https is "
       "allowed)"},
      {"127.0.0.1/x",
       "Post \"127.0.0.1/x\": unsupported protocol scheme \"\" (only https is allowed)"},
      {"https:///path", "Post \"https:///path\": http: no Host in request URL"},
      {"https://", "Post \"https://\": http: no Host in request URL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal({.method = "POST", .url = c.url, .headers = {}, .body = ""}).Message(),
              c.message);
  }
}

TEST(Http, HeadersThatWouldSplitTheRequestAreRefused) {
  for (auto header : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "v\r\nInjected: 1"}, {"X-B\nC", "v"}, {"", "v"}, {"A:B", "v"}}) {
    Error e = refusal(
        {.method = "POST", .url = "https://127.0.0.1:9/x", .headers = {header}, .body = ""});
    EXPECT_NE(e.Message().find("invalid header field name or value"), std::string::npos)
        << e.Message();
  }
}

TEST(Http, CancelledBeforeStartSendsNothing) {
  ClientOptions options;
  options.cancel = CancelToken::Make();
  options.cancel.Cancel();
  Error e =
      refusal({.method = "GET", .url = "https://user:pw@127.0.0.1:9/x", .headers = {}, .body = ""},
              options);
  // The user information in the URL has to be gone from the message, and the method appears as
  // "Get", not "GET".
  EXPECT_EQ(e.Message(), "Get \"https://127.0.0.1:9/x\": context canceled");
  EXPECT_TRUE(e.IsCanceled());
}

}  // namespace
}  // namespace harbex::sys::http
