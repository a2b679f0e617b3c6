// The log's texts: what is hidden, how a message is normalised, how a file line is laid out.
#include <gtest/gtest.h>

#include <string>

#include "pexil/base/log.hpp"

using namespace pexil;

namespace {
const std::string kHex64(64, 'a');
const std::string kB64 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=";  // 44 characters
// The third group starts with 1, so this is not a version 4 UUID; redaction must go by shape
// alone.
const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";
}  // namespace

// A hex run is hidden from 64 digits up, even after `abc=`, while 63 stay readable. The base64
// shape must fill the whole word once the punctuation around it is set aside.
TEST(LogText, RedactionOfKeyAndIdentifierShapes) {
  ASSERT_EQ(kB64.size(), 44u);
  struct {
    std::string in, out;
  } cases[] = {
      {kHex64, "[已隐藏]"},
      {std::string(63, 'F'), std::string(63, 'F')},
      {"abc=" + std::string(70, '0'), "abc=[已隐藏]"},
      {"\"" + kB64 + "\",", "\"[已隐藏]\","},
      {"key=" + kB64, "key=" + kB64},  // the core then holds the name: 48 characters
      {"id=" + kUuid + ",", "id=[已隐藏],"},
      {kUuid + "/" + kUuid, "[已隐藏]/[已隐藏]"},
      {"\xE4\xB8\xAD" + kUuid, "\xE4\xB8\xAD[已隐藏]"},
      {"123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-42661417400"},  // 35 characters
  };
  for (const auto& c : cases) EXPECT_EQ(log::redact(c.in), c.out) << c.in;
}

TEST(LogText, MessagesAreNormalisedAtWhiteSpace) {
  EXPECT_EQ(log::normalize("  one \r\n\t two  "), "one two");
  EXPECT_EQ(log::normalize("   "), "");
  // The bytes are U+3000 and U+00A0. The literals are split because `b` and `c` are hex digits and
  // would extend the escape before them.
  EXPECT_EQ(log::normalize("a\xE3\x80\x80" "b\xC2\xA0" "c"), "a b c");
  EXPECT_EQ(log::normalize("token " + kHex64 + " ok"), "token [已隐藏] ok");
}

TEST(LogText, FileLinePadding) {
  log::Entry e{"10:00:00", "WARN", "vm", "hello"};
  // The level is padded to 5 characters and the next field to 6; a longer one such as `netcheck`
  // is not cut. The entry's own time is not printed.
  EXPECT_EQ(log::file_line("2026-01-02 10:00:00", e), "2026-01-02 10:00:00 WARN  vm     hello");
  log::Entry wide{"10:00:00", "ERROR", "netcheck", "x"};
  EXPECT_EQ(log::file_line("2026-01-02 10:00:00", wide), "2026-01-02 10:00:00 ERROR netcheck x");
}
