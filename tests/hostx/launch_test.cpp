// Quoting and the PowerShell wrapper's pure parts.
#include <gtest/gtest.h>

#include "pexil/hostx/hostexec.hpp"

using namespace pexil::hostexec;

TEST(Quoting, PowerShellSingleQuotesOfEveryKindAreDoubled) {
  struct Case { std::string in, out; };
  for (const auto& c : std::vector<Case>{
           {"plain", "plain"}, {"it's", "it''s"}, {"a\u2018b\u2019c", "a\u2018\u2018b\u2019\u2019c"},
           {"\u201A\u201B", "\u201A\u201A\u201B\u201B"}, {"\u201C\"$x", "\u201C\"$x"}, {"", ""}})
    EXPECT_EQ(ps_quote_body(c.in), c.out) << c.in;
}

TEST(Quoting, CmdKeepsMetacharactersLiteral) {
  struct Case { std::string in, out; };
  for (const auto& c : std::vector<Case>{
           {"C:\\dir", "C:\\dir"},
           {"%PATH%", "^%PATH^%"},
           {"a b", "^\"a b^\""},
           {"x&calc|y", "x^&calc^|y"},
           {"say \"hi\"", "^\"say \\^\"hi\\^\"^\""},
           {"!v! ^ <>", "^\"^!v^! ^^ ^<^>^\""}})
    EXPECT_EQ(cmd_quote(c.in), c.out) << c.in;
}

TEST(Wrapper, InputScan) {
  struct Case { std::string text; bool uses; };
  for (const auto& c : std::vector<Case>{
           {"$input | sort", true}, {"${INPUT}", true}, {"$Input|x", true}, {"foreach($l in $input){}", true},
           {"$inputs", false}, {"$input_x", false}, {"$input1", false}, {"'$input'", false},
           {"# $input", false}, {"<# $input #> 1", false}, {"\"$input\"", true}, {"\"`$input\"", false},
           {"`$input", false}, {"@'\n$input\n'@", false}, {"@\"\n$input\n\"@", true}, {"'it''s' $input", true},
           {"$input\u00e9", false}, {"$input]", true}})
    EXPECT_EQ(uses_input(c.text), c.uses) << c.text;
}

TEST(Wrapper, LinesAndPlaceholders) {
  EXPECT_EQ(count_lines(""), 1u);
  EXPECT_EQ(count_lines("a"), 1u);
  EXPECT_EQ(count_lines("a\n"), 1u);
  EXPECT_EQ(count_lines("a\nb"), 2u);
  auto w = wrapper_text("/tmp/o'k/u.ps1", 7, true);
  EXPECT_NE(w.find("ParseFile('/tmp/o''k/u.ps1'"), std::string::npos);
  EXPECT_NE(w.find("StartLineNumber, 7))"), std::string::npos);
  EXPECT_NE(w.find("try { $input | & '/tmp/o''k/u.ps1' }"), std::string::npos);
  EXPECT_EQ(w.find("{1}"), std::string::npos);
  EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 35);
  EXPECT_EQ(wrapper_text("/u.ps1", 1, false).find("$input | "), std::string::npos);
  EXPECT_EQ(user_file_text("x"), "x\n$global:pexilOk = $?\n");
}
