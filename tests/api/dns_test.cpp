// DNS wire format of the TXT boot source.
#include <gtest/gtest.h>

#include "pexil/api/bootstrap.hpp"

using namespace pexil;

namespace {
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

// A reply with one question and the given answers (each: type and raw rdata).
std::string answer(std::vector<std::pair<int, std::string>> rrs) {
  std::string m = bytes({0, 0, 0x81, 0x80, 0, 1, 0, static_cast<int>(rrs.size()), 0, 0, 0, 0});
  m += bytes({4}) + "boot" + bytes({4}) + "test" + bytes({0, 0, 16, 0, 1});
  for (auto& [type, rdata] : rrs) {
    m += bytes({0xc0, 0x0c, 0, type, 0, 1, 0, 0, 0, 60, static_cast<int>(rdata.size() >> 8),
                static_cast<int>(rdata.size() & 0xff)});
    m += rdata;
  }
  return m;
}

std::string txt(std::vector<std::string> strings) {
  std::string r;
  for (auto& s : strings) r += static_cast<char>(s.size()) + s;
  return r;
}
}  // namespace

TEST(DnsQuery, WireFormatOfTheName) {
  EXPECT_EQ(api::bootstrap::build_txt_query("boot.example.test."),
            bytes({0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4}) + "boot" + bytes({7}) + "example" + bytes({4}) + "test" +
                bytes({0, 0, 16, 0, 1}));
  std::string long_label(70, 'a');
  auto q = api::bootstrap::build_txt_query(long_label + ".x");
  EXPECT_EQ(q.substr(12, 1), bytes({63}));
  EXPECT_EQ(q.substr(13, 63), std::string(63, 'a'));
  EXPECT_EQ(q.substr(76), bytes({1}) + "x" + bytes({0, 0, 16, 0, 1}));
  // Two dots in a row give an empty label.
  EXPECT_EQ(api::bootstrap::build_txt_query("a..b").substr(12), bytes({1}) + "a" + bytes({0, 1}) + "b" + bytes({0, 0, 16, 0, 1}));
  EXPECT_EQ(api::bootstrap::base64url_encode(bytes({0xfb, 0xff})), "-_8");
}

TEST(DnsAnswer, RecordsInOrderJoinedAndStoppingAtAFault) {
  std::string code(300, 'c');
  auto m = answer({{16, txt({"v=spf1"})},
                   {1, bytes({1, 2, 3, 4})},
                   {16, txt({"pexil1." + code.substr(0, 200), code.substr(200)})},
                   {16, txt({"second"})}});
  auto recs = api::bootstrap::parse_txt_records(m);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], "v=spf1");
  EXPECT_EQ(recs[1], "pexil1." + code);
  EXPECT_EQ(recs[2], "second");
  // Cut inside the third answer: the first two stand.
  EXPECT_EQ(api::bootstrap::parse_txt_records(m.substr(0, m.size() - 3)).size(), 2u);
  // A character-string running past its record adds nothing and ends the record.
  auto bad = answer({{16, bytes({3}) + "abc" + bytes({9}) + "xy"}});
  EXPECT_EQ(api::bootstrap::parse_txt_records(bad), std::vector<std::string>{"abc"});
  EXPECT_TRUE(api::bootstrap::parse_txt_records(bytes({0, 0, 0, 0, 0, 1, 0})).empty());
  EXPECT_TRUE(api::bootstrap::parse_txt_records("").empty());
}
