/*
 * Checks the HTTP rules of the local server as pure functions, with no socket opened. Raw text
 * goes through parse_head, and the parsed request then feeds the header, length and token checks.
 * Small helpers for hosts, queries, cookies and asset paths are tried on their own, and the last
 * test runs them together through gate, whose answer is a status, a proof of identity and a body
 * size.
 */
#include <gtest/gtest.h>

#include "pexil/shell/http.hpp"

namespace pexil::test {
namespace {

TEST(Http, ParsesTheHead) {
  // The mixed letter case and the extra spaces around the bearer value are deliberate: lookups
  // ignore case, and the padding must not spoil the token comparison.
  auto r = shell::http::parse_head("POST /invoke?x=1 HTTP/1.1\r\nHost: 127.0.0.1:5\r\ncontent-length: 12\r\n"
                            "Authorization:  Bearer abc \r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/invoke");
  EXPECT_EQ(r->query, "x=1");
  EXPECT_EQ(r->header("HOST"), "127.0.0.1:5");
  EXPECT_EQ(shell::http::content_length(*r).value(), 12u);
  EXPECT_TRUE(shell::http::bearer_matches(r->header("authorization"), "abc"));
  EXPECT_FALSE(shell::http::bearer_matches(r->header("authorization"), "abd"));
  EXPECT_FALSE(shell::http::bearer_matches(std::nullopt, "abc"));
  // An empty expected token matches nothing, not even an equally empty one, so an unset token
  // cannot let a request in.
  EXPECT_FALSE(shell::http::bearer_matches("Bearer ", ""));
  EXPECT_TRUE(r->keep_alive());

  for (std::string bad : {"GET\r\n\r\n", "GET invoke HTTP/1.1\r\n\r\n", "GET / HTTP/2\r\n\r\n",
                          "GET / HTTP/1.1\r\nNo colon\r\n\r\n", "G@T / HTTP/1.1\r\n\r\n"})
    EXPECT_FALSE(shell::http::parse_head(bad)) << bad;
  // The head itself still parses with two differing lengths; it is content_length that refuses to
  // choose between them.
  auto two = shell::http::parse_head("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n");
  EXPECT_FALSE(shell::http::content_length(*two));
  auto huge = shell::http::parse_head("POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n");
  EXPECT_FALSE(shell::http::content_length(*huge));
  // HTTP/1.0 closes the connection by default, where 1.1 keeps it open.
  auto old = shell::http::parse_head("GET / HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(old->keep_alive());
}

TEST(Http, HostTokenAndAssetRules) {
  EXPECT_TRUE(shell::http::host_allowed("127.0.0.1:8080", 8080));
  EXPECT_TRUE(shell::http::host_allowed("localhost:8080", 8080));
  EXPECT_TRUE(shell::http::host_allowed("LocalHost:8080", 8080));
  for (auto h : {"127.0.0.1:8081", "127.0.0.1", "evil.example:8080", "127.0.0.1.evil:8080", "[::1]:8080", ":8080",
                 "x127.0.0.1:8080"})
    EXPECT_FALSE(shell::http::host_allowed(h, 8080)) << h;

  EXPECT_EQ(shell::http::query_param("a=1&token=ab%2Bc&b", "token"), "ab+c");
  // A name without an equals sign is present with an empty value, which differs from the nullopt
  // of an absent name.
  EXPECT_EQ(shell::http::query_param("b&token", "token"), "");
  EXPECT_EQ(shell::http::query_param("tokens=1", "token"), std::nullopt);
  EXPECT_EQ(shell::http::cookie_value("a=1; pexil_token=xyz; b=2", "pexil_token"), "xyz");
  EXPECT_EQ(shell::http::cookie_value("pexil_tokenx=1", "pexil_token"), std::nullopt);

  EXPECT_EQ(shell::http::asset_for_path("/"), "index.html");
  EXPECT_EQ(shell::http::asset_for_path("/fonts/a%20b.woff2"), "fonts/a b.woff2");
  // Escapes are decoded before the segments are checked, so %2e%2e is refused just as a plain
  // double dot is. Empty segments, backslashes, a zero byte and malformed escapes also give no
  // asset.
  for (auto p : {"/../etc/passwd", "/a/../../b", "/%2e%2e/x", "/a//b", "/a/", "/a\\b", "/%00", "/%zz", "/./a"})
    EXPECT_EQ(shell::http::asset_for_path(p), std::nullopt) << p;
}

// Each refusal is decided on the head alone, in this order: Host, method, token, framing.
TEST(Http, GateDecidesOnTheHead) {
  using shell::http::Proof;
  const std::string host = "Host: 127.0.0.1:8080\r\n";
  const std::string bearer = "Authorization: Bearer tok\r\n";
  struct Case {
    std::string head;
    // Zero means the request may go on; any other value is the HTTP status of the refusal.
    int status;
    Proof proof = Proof::None;
    std::size_t body = 0;
  } cases[] = {
      {"POST /invoke HTTP/1.1\r\n" + host + bearer + "Content-Length: 7\r\n", 0, Proof::Bearer, 7},
      {"POST /window HTTP/1.1\r\n" + host + bearer, 0, Proof::Bearer},
      {"GET /?token=tok HTTP/1.1\r\n" + host, 0, Proof::Query},
      {"GET /events HTTP/1.1\r\n" + host + "Cookie: a=1; pexil_token=tok\r\n", 0, Proof::Cookie},
      // A stranger's body is never wanted: its size does not matter before the token.
      {"POST /invoke HTTP/1.1\r\n" + host + "Content-Length: 67108864\r\n", 401},
      {"POST /invoke HTTP/1.1\r\n" + host + "Authorization: Bearer to\r\nContent-Length: 99999999999\r\n", 401},
      {"POST /invoke HTTP/1.1\r\nHost: evil.example:8080\r\n" + bearer, 403},
      {"POST /invoke HTTP/1.1\r\n" + bearer, 403},
      {"GET /invoke HTTP/1.1\r\n" + host + bearer, 405},
      {"POST /page.js?token=tok HTTP/1.1\r\n" + host, 405},
      {"GET /?token=bad HTTP/1.1\r\n" + host + "Cookie: pexil_token=bad\r\n", 401},
      {"GET /events HTTP/1.1\r\n" + host + "Cookie: other=tok\r\n", 401},
      {"POST /invoke HTTP/1.1\r\n" + host + bearer + "Transfer-Encoding: chunked\r\n", 411},
      {"POST /invoke HTTP/1.1\r\n" + host + bearer + "Content-Length: 67108865\r\n", 413},
      {"POST /invoke HTTP/1.1\r\n" + host + bearer + "Content-Length: 1\r\nContent-Length: 2\r\n", 413},
  };
  for (const auto& c : cases) {
    // The heads in the table end after their last header, so the blank line that closes a head is
    // added here.
    auto r = shell::http::parse_head(c.head + "\r\n");
    ASSERT_TRUE(r) << c.head;
    auto g = shell::http::gate(*r, 8080, "tok", "pexil_token");
    EXPECT_EQ(g.status, c.status) << c.head;
    EXPECT_EQ(g.proof, c.proof) << c.head;
    EXPECT_EQ(g.body, c.body) << c.head;
    // A refusal carries a text for the reply, and an accepted request carries none.
    EXPECT_EQ(g.text.empty(), c.status == 0) << c.head;
  }
  // 67108865 is 64 MiB plus one byte, the first size over the limit.
  EXPECT_EQ(shell::http::gate(*shell::http::parse_head("POST /invoke HTTP/1.1\r\n" + host + bearer +
                                                       "Content-Length: 67108865\r\n\r\n"),
                              8080, "tok", "pexil_token")
                .text,
            "body too large\n");
}

}  // namespace
}  // namespace pexil::test
