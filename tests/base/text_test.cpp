/*
 * Checks the texts an Error gives out and the string helpers that work on raw UTF-8 bytes. One
 * Error is read through wire(), code(), message() and logged(), which treat its code differently.
 * The helpers run mostly over tables of input and wanted result.
 */
#include <gtest/gtest.h>

#include "pexil/base/error.hpp"
#include "pexil/base/text.hpp"

using namespace pexil;

TEST(Error, WireTextsAndChains) {
  auto coded = Error::coded("UNAUTHORIZED", "未登录");
  EXPECT_EQ(coded.wire(), "UNAUTHORIZED|未登录");
  EXPECT_EQ(coded.code().value(), "UNAUTHORIZED");
  EXPECT_EQ(coded.message(), "未登录");
  auto wrapped = coded.context("登录失败");
  EXPECT_EQ(wrapped.wire(), "登录失败: UNAUTHORIZED|未登录");
  // Context put in front hides the code from code(), though wire() still carries it in the middle
  // of the text.
  EXPECT_FALSE(wrapped.code().has_value());
  EXPECT_EQ(Error("写入状态文件失败", Error("No space left on device (os error 28)")).wire(),
            "写入状态文件失败: No space left on device (os error 28)");
  // The log says every link without the codes.
  EXPECT_EQ(Error("HP_OLD|后台还不支持代理服务", Error::coded("HTTP_STATUS", "服务器返回 404 Not Found")).logged(),
            "后台还不支持代理服务: 服务器返回 404 Not Found");
  EXPECT_EQ(wrapped.logged(), "登录失败: 未登录");
  EXPECT_FALSE(has_error_code("Bad|x"));
  EXPECT_FALSE(has_error_code("|x"));
  // The first bar ends the code, so later bars belong to the text; lower-case letters or nothing
  // before the bar make no code.
  EXPECT_TRUE(has_error_code("RUN_LIMIT|x|y"));
}

TEST(Text, UnicodeWhitespaceAndLossyUtf8) {
  auto words = text::split_whitespace("\xE3\x80\x80 a\r\n\tb\xC2\xA0");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b");
  EXPECT_EQ(text::trim_unicode("\xE2\x80\x83x y\xE3\x80\x80"), "x y");
  // Each broken sequence becomes one U+FFFD; what is valid around it stays byte for byte.
  struct {
    std::string_view in, want;
  } lossy[] = {{"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
               {"\xFF" "密", "\xEF\xBF\xBD" "密"},
               {"密\xE5\xAF", "密\xEF\xBF\xBD"},
               {"\xC0\xAF" "x\xED\xA0\x80", "\xEF\xBF\xBD" "x\xEF\xBF\xBD"},
               {"é\x80\x80码\xF4\x90\x80\x80", "é\xEF\xBF\xBD" "码\xEF\xBF\xBD"},
               {"", ""}};
  // Neighbouring broken bytes share one mark: the two stray 80 bytes between é and 码 give a single
  // U+FFFD, and so does the surrogate ED A0 80.
  for (const auto& c : lossy) EXPECT_EQ(text::to_utf8_lossy(c.in), c.want) << c.in;
  EXPECT_EQ(text::count_code_points("密码ab"), 4u);
}

TEST(Text, Ports) {
  struct {
    const char* in;
    std::optional<std::uint16_t> want;
  } cases[] = {{"0", 0}, {"22", 22}, {"65535", 65535}, {"65536", std::nullopt}, {"", std::nullopt},
               {"+80", std::nullopt}, {"8 0", std::nullopt}, {"000080", std::nullopt}, {"99999", std::nullopt}};
  // Length counts as well as value: "000080" is refused although it would read as 80, while 0 is a
  // valid result and not a failure.
  for (const auto& c : cases) EXPECT_EQ(text::parse_port(c.in), c.want) << c.in;
}
