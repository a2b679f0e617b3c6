// Error mapping of refused replies, and the URL rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "pexil/api/service.hpp"
#include "pexil/app/store.hpp"

#include "pexil/api/session.hpp"
#include "pexil/api/status.hpp"
#include "pexil/api/url.hpp"

using namespace pexil;
using namespace pexil::api;

namespace {
// Reduces a reply to one string for the tables: "passed", or the error's text, where a code and
// its message are joined by "|".
std::string mapped(int status, std::string body, std::vector<Header> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  auto st = check_status(r);
  return st ? std::string("passed") : st.error().text();
}
}  // namespace

// A string "error" in the body is used as it stands, even when empty, and needs no code beside it.
// A code without an error gets the status line as its message. With neither, 5xx gives
// SERVER_ERROR and the other refusals here HTTP_STATUS. An invalid UTF-8 byte becomes U+FFFD.
TEST(CheckStatus, MapsEveryKindOfRefusal) {
  struct Case {
    int status;
    std::string body;
    std::string out;
  } cases[] = {
      {200, "not even json", "passed"},
      {299, "", "passed"},
      {401, R"({"code":"C","error":"E"})", "C|E"},
      {400, R"({"error":"E"})", "E"},
      {400, R"({"error":""})", ""},
      {409, R"({"code":"C"})", "C|服务器返回 409 Conflict"},
      {502, "<html>bad</html>", "SERVER_ERROR|服务器返回 502 Bad Gateway"},
      {500, "", "SERVER_ERROR|服务器返回 500 Internal Server Error"},
      {302, "", "HTTP_STATUS|服务器返回 302 Found"},
      {404, R"({"code":"","error":5})", "HTTP_STATUS|服务器返回 404 Not Found"},
      {404, R"({"code":null,"error":"x"})", "x"},
      {418, R"(["error"])", "HTTP_STATUS|服务器返回 418 <unknown status code>"},
      {599, R"("text")", "SERVER_ERROR|服务器返回 599 <unknown status code>"},
      {403, R"({"code":"lower-case code","error":"e"})", "lower-case code|e"},
      {400, "{\"error\":\"bad \xff byte\"}", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(mapped(c.status, c.body), c.out) << c.status << " " << c.body;
}

// Surrounding blanks, one plus sign and leading zeros are accepted, so "007" reads as 7. The limit
// is the largest unsigned 64-bit number: 18446744073709551615 is shown, one more falls back to the
// text without a number, as do fractions, negatives and dates.
TEST(CheckStatus, TooManyRequestsReadsOnlyPlainIntegerRetryAfter) {
  struct Case {
    std::optional<std::string> retry_after;
    std::string out;
  } cases[] = {
      {"30", "TOO_MANY_REQUESTS|尝试太频繁，请 30 秒后再试"},
      {" 0 ", "TOO_MANY_REQUESTS|尝试太频繁，请 0 秒后再试"},
      {"+15", "TOO_MANY_REQUESTS|尝试太频繁，请 15 秒后再试"},
      {"007", "TOO_MANY_REQUESTS|尝试太频繁，请 7 秒后再试"},
      {"18446744073709551615", "TOO_MANY_REQUESTS|尝试太频繁，请 18446744073709551615 秒后再试"},
      {"18446744073709551616", "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {"1.5", "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {"-3", "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {"+", "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {"", "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {"Wed, 21 Oct 2026 07:28:00 GMT", "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {std::nullopt, "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
  };
  for (const auto& c : cases) {
    std::vector<Header> h;
    // No header at all and an empty header are separate cases. The lower-case name here and the
    // mixed case below show that the lookup ignores case.
    if (c.retry_after) h.push_back({"retry-after", *c.retry_after});
    // The body's own code and error never replace the rate-limit text.
    EXPECT_EQ(mapped(429, R"({"code":"X","error":"Y"})", h), c.out) << c.retry_after.value_or("(none)");
  }
  // Only the first Retry-After counts.
  EXPECT_EQ(mapped(429, "", {{"Retry-After", "soon"}, {"Retry-After", "5"}}), "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试");
}

TEST(ServerAddress, LocalPlainHttpIsDecidedOnTheParsedHost) {
  struct Case {
    const char* server;
    const char* base;  // nullptr: refused
  } cases[] = {
      {"  https://api.example.test//  ", "https://api.example.test"},
      {"https://api.example.test/prefix/", "https://api.example.test/prefix"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:3000/api", "http://localhost:3000/api"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"HTTPS://api.example.test", nullptr},
      {"http://192.168.1.2", nullptr},
      {"http://localhost.evil.example", nullptr},
      {"http://localhost.evil.example:80/", nullptr},
      {"http://127.0.0.1.evil.example", nullptr},
      {"http://127.0.0.1@evil.example", nullptr},
      {"http://127.0.0.1:80@evil.example/", nullptr},
      {"http://user:pw@localhost/", nullptr},
      {"http://localhost:/", nullptr},
      {"http://localhost:80x", nullptr},
      {"http://LOCALHOST", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  // Nothing is saved: the store's file is never written.
  app::Store store(std::filesystem::temp_directory_path() / "pexil-no-such-dir" / "state.json");
  api::Service service(store);
  for (const auto& c : cases) {
    auto s = service.session_client(c.server);
    if (c.base) {
      // ASSERT leaves the test here, since the next line dereferences the result.
      ASSERT_TRUE(s) << c.server;
      EXPECT_EQ(base_url(**s), c.base);
    } else {
      ASSERT_FALSE(s) << c.server;
      EXPECT_EQ(s.error().text(), kBadServerAddress);
    }
  }
}

// Dots are normally kept, as in "dev-1_a.b~", but a segment that is just "." or ".." is encoded
// because it would otherwise mean a step in the path. "%" becomes "%25", so text that looks
// encoded stays data. Other characters go byte by byte: each of the two Chinese characters gives
// three UTF-8 bytes.
TEST(PathSegments, DataNeverChangesThePath) {
  EXPECT_EQ(encode_segment("dev-1_a.b~"), "dev-1_a.b~");
  EXPECT_EQ(encode_segment("a/b?c#d"), "a%2Fb%3Fc%23d");
  EXPECT_EQ(encode_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_segment("."), "%2E");
  EXPECT_EQ(encode_segment("x y%"), "x%20y%25");
  EXPECT_EQ(encode_segment("设备"), "%E8%AE%BE%E5%A4%87");
}

TEST(TokensDue, RefreshesFromSixtySecondsBeforeExpiry) {
  Tokens t{"a", "r", 3600, 1000};
  // Taken at 1000 with a lifetime of 3600, the tokens expire at 4600. They are not yet due at 4539
  // and become due at 4540.
  EXPECT_FALSE(tokens_due(t, 1000 + 3600 - 61));
  EXPECT_TRUE(tokens_due(t, 1000 + 3600 - 60));
  // A zero lifetime or a zero start time gives no usable expiry, so the tokens are not due however
  // late it is.
  EXPECT_FALSE(tokens_due(Tokens{"a", "r", 0, 1000}, 1 << 30));
  EXPECT_FALSE(tokens_due(Tokens{"a", "r", 3600, 0}, 1 << 30));
  // UINT64_MAX doesn't fit a signed 64-bit time, and INT64_MAX plus 1000 would overflow one.
  // Neither may wrap round to an expiry in the past.
  EXPECT_FALSE(tokens_due(Tokens{"a", "r", UINT64_MAX, 1000}, INT64_MAX));
  EXPECT_FALSE(tokens_due(Tokens{"a", "r", static_cast<std::uint64_t>(INT64_MAX), 1000}, INT64_MAX));
}
