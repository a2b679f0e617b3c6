// The texts in Windows forms kept for a port: PowerShell and console quoting, and the wrapper
// that gives a bridged command a shell's exit status in PowerShell.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pexil/platform/windows_text.hpp"

namespace {

using namespace pexil::platform;

// PowerShell reads U+2018, U+2019, U+201A and U+201B as single quotes just like the ASCII one, so
// each is doubled with a copy of itself. Double quotes and the dollar sign pass unchanged, since
// nothing expands between single quotes. The result carries no surrounding quotes; the caller adds
// them.
TEST(Quoting, PowerShellSingleQuotesOfEveryKindAreDoubled) {
  struct Case { std::string in, out; };
  for (const auto& c : std::vector<Case>{
           {"plain", "plain"}, {"it's", "it''s"}, {"a\u2018b\u2019c", "a\u2018\u2018b\u2019\u2019c"},
           {"\u201A\u201B", "\u201A\u201A\u201B\u201B"}, {"\u201C\"$x", "\u201C\"$x"}, {"", ""}})
    EXPECT_EQ(ps_quote(c.in), c.out) << c.in;
}

TEST(Quoting, WindowsArgumentsAsTheProgramsParserReadsThem) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "a\\\\\\\"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_arg(c.in), c.out) << c.in;
}

// The quotes get carets too, so cmd never enters its quoted state, in which a caret would be an
// ordinary character.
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

// The variable counts in any letter case, but not as the start of a longer name; é continues a
// name, a bracket ends it. Double-quoted text and here-strings expand it, while single quotes,
// comments and a backtick hide it.
TEST(Wrapper, InputScan) {
  struct Case { std::string text; bool uses; };
  for (const auto& c : std::vector<Case>{
           {"$input | sort", true}, {"${INPUT}", true}, {"$Input|x", true}, {"foreach($l in $input){}", true},
           {"$inputs", false}, {"$input_x", false}, {"$input1", false}, {"'$input'", false},
           {"# $input", false}, {"<# $input #> 1", false}, {"\"$input\"", true}, {"\"`$input\"", false},
           {"`$input", false}, {"@'\n$input\n'@", false}, {"@\"\n$input\n\"@", true}, {"'it''s' $input", true},
           {"$input\u00e9", false}, {"$input]", true}})
    EXPECT_EQ(ps_uses_input(c.text), c.uses) << c.text;
}

TEST(Wrapper, LinesAndPlaceholders) {
  EXPECT_EQ(ps_line_count(""), 1u);
  EXPECT_EQ(ps_line_count("a"), 1u);
  EXPECT_EQ(ps_line_count("a\n"), 1u);
  EXPECT_EQ(ps_line_count("a\nb"), 2u);
  auto w = ps_host_wrapper("/tmp/o'k/u.ps1", 7, true);
  EXPECT_NE(w.find("ParseFile('/tmp/o''k/u.ps1'"), std::string::npos);
  EXPECT_NE(w.find("StartLineNumber, 7))"), std::string::npos);
  EXPECT_NE(w.find("try { $input | & '/tmp/o''k/u.ps1' }"), std::string::npos);
  EXPECT_EQ(w.find("{1}"), std::string::npos);
  EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 35);
  EXPECT_EQ(ps_host_wrapper("/u.ps1", 1, false).find("$input | "), std::string::npos);
  // The status is saved on a line of its own, before another statement can overwrite $?.
  EXPECT_EQ(ps_host_user_file("x"), "x\n$global:pexilOk = $?\n");
  // The whole text, against the copy kept beside this test.
  std::ifstream golden(std::string(PEXIL_SOURCE_DIR) + "/tests/platform/golden/ps_host_wrapper.ps1", std::ios::binary);
  EXPECT_EQ(ps_host_wrapper("C:\\Users\\O'Neil\\AppData\\Local\\Temp\\pexil-hostx\\00ff.ps1", 3, true),
            std::string(std::istreambuf_iterator<char>(golden), {}));
}

TEST(BatchLauncher, RunsTheScriptBesideWithEveryArgument) {
  EXPECT_EQ(ps_batch_launcher("PEXIL: open Claude Code from the VM in the current folder (files and commands stay on "
                              "this computer)",
                              "%~dp0..\\hostx\\pexil-claude.ps1"),
            "@echo off\r\nrem PEXIL: open Claude Code from the VM in the current folder (files and commands stay on "
            "this computer)\r\npowershell.exe -NoProfile -ExecutionPolicy Bypass -File "
            "\"%~dp0..\\hostx\\pexil-claude.ps1\" %*\r\nexit /b %ERRORLEVEL%\r\n");
  EXPECT_EQ(elevated_powershell_script("dir").find("'-NoProfile','-NonInteractive','-EncodedCommand','ZABpAHIA'"), 64u);
}

TEST(Quoting, EncodedCommandIsUtf16LittleEndianInBase64) {
  EXPECT_EQ(ps_encode("dir"), "ZABpAHIA");
  // The emoji becomes the surrogate pair D83D DE00, so the bytes are E9 00 3D D8 00 DE.
  EXPECT_EQ(ps_encode("é😀"), "6QA92ADe");
}

}  // namespace
