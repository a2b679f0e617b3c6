/*
 * Puts the texts the bridge generates through the programs that read them: sh, bash and ssh run on
 * files written to a test's own folder, and what they print is compared with what went in. The
 * string rules for paths, mount names and the agent's instructions are compared with literal
 * tables instead. One shared list of awkward texts feeds both the quoting test and the template
 * test, so an entry added there is tried in both.
 */
#include "pexil/hostx/config_texts.hpp"
#include "pexil/hostx/hostexec.hpp"
#include "pexil/platform/launch.hpp"

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

namespace pexil {
namespace {

using hostx::Placeholder;

// Runs a script with /bin/sh and returns what it printed.
std::string run_sh(const std::string& script) {
  test::DataDir dir;
  auto file = dir.path() / "s.sh";
  // The stream is a temporary that closes at the end of this statement, so the whole script is on
  // disk before sh opens it.
  std::ofstream(file) << script;
  // The path goes into the command unquoted and must hold no spaces or shell characters.
  std::string cmd = "sh " + file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  // Output is appended by byte count, so a trailing newline survives; the quoting tests compare
  // it.
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Each entry would change if the shell read it bare: an empty word vanishes, `$(id)` runs, `*`
// expands, a quote closes the one around it. None contains `|`, which the quoting test uses as its
// end mark, or a NUL byte, which a shell argument cannot carry.
const std::vector<std::string> kNastyTexts = {
    "",          "plain",           "two words", "it's",  "''",        "a'b'c",
    "$HOME",     "`id`",            "$(id)",     "a\nb",  "\\n\\",     "\"quoted\"",
    "trailing\n", "*?[x]; rm -rf ~", "tab\there", "我的 项目", "'; echo hi; '", "-n",
};

TEST(HostxShellQuote, ShellReadsEveryTextBackUnchanged) {
  EXPECT_EQ(hostx::shell_quote(""), "''");
  // Inside single quotes nothing can be escaped, so the quote is closed, an escaped one added and
  // a new quote opened: 'it' then \' then 's'.
  EXPECT_EQ(hostx::shell_quote("it's"), R"('it'\''s')");
  std::string script;
  // The bar marks where each argument ends. Left unquoted, "two words" would be two arguments and
  // print as `two|words|`, since printf repeats its format.
  for (const auto& t : kNastyTexts) script += "printf '%s|' " + hostx::shell_quote(t) + "\n";
  std::string want;
  for (const auto& t : kNastyTexts) want += t + "|";
  EXPECT_EQ(run_sh(script), want);
}

// The template is filled in one pass. Replacing one name after another over the whole text would
// turn `'__B__' 'b'` into `''b'' 'b'`, breaking the first value's quotes. Two adjacent
// placeholders with empty values give two pairs of quotes, hence four in a row.
TEST(HostxFillTemplate, ValuesAreQuotedCodeIsInsertedAndNothingIsSearchedTwice) {
  struct Case {
    std::string tmpl;
    std::vector<Placeholder> values;
    std::string want;
  } cases[] = {
      {"a=__A__; b=__A__", {{"__A__", "x y"}}, "a='x y'; b='x y'"},
      {"__F__\nv=__V__", {{"__F__", "f() { :; }", Placeholder::Kind::Code}, {"__V__", "$x"}},
       "f() { :; }\nv='$x'"},
      // a value that looks like a later placeholder stays as it is
      {"__A__ __B__", {{"__A__", "__B__"}, {"__B__", "b"}}, "'__B__' 'b'"},
      {"no placeholders", {{"__A__", "x"}}, "no placeholders"},
      {"__A____A__", {{"__A__", ""}}, "''''"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostx::fill_template(c.tmpl, c.values), c.want) << c.tmpl;

  // Filled into a real script, every text arrives byte for byte.
  for (const auto& t : kNastyTexts) {
    std::vector<Placeholder> v = {{"__CLI__", t}};
    // The placeholder stands bare because its value brings its own quotes. `"$cli"` is quoted so
    // that sh does not split it again, and the angle brackets make blanks at either end visible.
    auto script = hostx::fill_template("cli=__CLI__\nprintf '<%s>' \"$cli\"\n", v);
    EXPECT_EQ(run_sh(script), "<" + t + ">") << t;
  }
}

// A letter with a colon gets a leading slash, and backslashes turn into slashes. `\\?\D:\x` first
// loses its `\\?\` prefix, leaving `D:\x`, and then becomes `/D:/x`. A lone `C` is no drive and
// stays as it is, and a network share only has its slashes turned.
TEST(HostxVmPath, DrivePathsGetTheSftpForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(C:\Users\me\proj)", "/C:/Users/me/proj"},
      {R"(C:\)", "/C:/"},
      {"C:", "/C:/"},
      {R"(\\?\D:\x)", "/D:/x"},
      {"", ""},
      {"C", "C"},
      {R"(\\server\share\x)", "//server/share/x"},
      {"relative/dir", "relative/dir"},
      {R"(\\?\)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostx::to_vm_path(c.in), c.want) << c.in;
}

// Quotes and control characters become underscores, while spaces and Chinese characters stay. The
// bytes c2 85 are one control character in UTF-8, so they give one underscore, not two. A path
// with no usable last component falls back to `project`.
TEST(HostxMountName, LastComponentMadeSafe) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(C:\Users\me\proj)", "proj"},
      {R"(C:\Users\me\proj\)", "proj"},
      {R"(C:\)", "project"},
      {"", "project"},
      {R"(D:\work\it's)", "it_s"},
      {"D:\\a\\x\ty\x7fz\xc2\x85w", "x_y_z_w"},
      {R"(D:\我的 项目)", "我的 项目"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostx::mount_name(c.in), c.want) << c.in;
}

TEST(HostxDocBlock, PlainAndMountedVariants) {
  const auto& host = hostx::host_texts();
  auto plain = hostx::doc_block("/home/me/my proj", hostx::to_vm_path("/home/me/my proj"), "", host);
  auto mounted = hostx::doc_block("/home/me/my proj", "/home/me/my proj", hostx::mount_sentence("my proj"), host);
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    // `at` moves past each newline, so it equals the size only if the text ends with one; an
    // unfinished last line would be left out of the result.
    for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(s.substr(at, nl - at));
    EXPECT_EQ(at, s.size()) << "ends with a newline";
    return out;
  };
  auto p = lines(plain), m = lines(mounted);
  // The sizes are asserted, not just expected, because the fixed indexes below would read past the
  // end of a shorter block.
  ASSERT_EQ(p.size(), 13u);
  ASSERT_EQ(m.size(), 14u);
  EXPECT_EQ(p.front(), "<!-- pexil-hostx:start -->");
  EXPECT_EQ(p.back(), "<!-- pexil-hostx:end -->");
  EXPECT_EQ(p[2], "");
  EXPECT_NE(p[4].find("otherwise `/home/me/my proj`."), std::string::npos);
  EXPECT_EQ(p[7], "  `ssh -F ~/.pexil/host/config host-script <<'SH'` ... `SH` (for example: "
                  "ls; git status; npm test). Each call starts in the host working "
                  "directory.");
  EXPECT_NE(p[9].find("(absolute host paths look like `/home/me/my proj/...`)"), std::string::npos);
  EXPECT_TRUE(p[10].starts_with("- If the host is unreachable"));
  EXPECT_EQ(m[10], "- The host working directory is also mounted in this VM at `~/Host/my proj` "
                   "(live, same files). You may read and edit files there with your own tools, "
                   "but run commands on the host.");
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(p[i], m[i]);
  for (size_t i = 10; i < p.size(); ++i) EXPECT_EQ(p[i], m[i + 1]);
}

// What the machine's agent is told about the host names the shell that really runs its host
// commands: the user's login shell, taking POSIX sh.
TEST(HostxHostTexts, NameTheShellThatRunsHostCommands) {
  // No host texts are passed here, yet the block has to name Linux and POSIX sh.
  const std::string doc = hostx::doc_block("/home/me/proj", "/home/me/proj", "");
  const std::vector<std::string> names = {"claude"};
  const std::string session = hostx::session_script(names);
  EXPECT_NE(doc.find("(the host, Linux)"), std::string::npos) << doc;
  EXPECT_NE(doc.find("written in POSIX sh (run by the login shell of the host user):"), std::string::npos) << doc;
  EXPECT_NE(doc.find("host-script <<'SH'` ... `SH` (for example: ls; git status; npm test)"), std::string::npos) << doc;
  EXPECT_NE(session.find("'POSIX sh (run by the login shell of the host user)'"), std::string::npos);
  for (const auto* text : {&doc, &session}) {
    EXPECT_EQ(text->find("PowerShell"), std::string::npos) << *text;
    EXPECT_EQ(text->find("Windows"), std::string::npos) << *text;
  }
  // Set-Clipboard is a PowerShell command, so it has no place in this host's clipboard text.
  EXPECT_EQ(hostx::host_texts().clip_cmd.find("Set-Clipboard"), std::string::npos);
}

TEST(HostxSshConfig, PortAndHostKeyPinned) {
  auto c = hostx::ssh_config_text(22024);
  // ssh keeps the first value it finds for an option, so the block for host-script alone comes
  // before the one both aliases share.
  EXPECT_TRUE(c.starts_with("# PEXIL 本机执行（客户端生成，关闭时删除）\nHost host-script\n"
                            "  RemoteCommand pexil-script\n  RequestTTY no\nHost host host-script\n"
                            "  HostName 127.0.0.1\n  Port 22024\n"));
  EXPECT_NE(c.find("  StrictHostKeyChecking yes\n"), std::string::npos);
  EXPECT_NE(c.find("  UserKnownHostsFile ~/.pexil/host/known_hosts\n"), std::string::npos);
  EXPECT_TRUE(c.ends_with("  ControlPersist 600\n"));
  // known_hosts needs the bracketed form with the port for any port other than 22; with strict
  // checking on, ssh would otherwise find no key and refuse to connect.
  EXPECT_EQ(hostx::known_hosts_line(22024, "ssh-ed25519 AAAAC3"), "[127.0.0.1]:22024 ssh-ed25519 AAAAC3\n");
}

// OpenSSH itself reads the configuration: host-script takes its own remote command, host does
// not, and both share the port and the pinned host key.
TEST(HostxSshConfig, OpenSshResolvesBothAliases) {
  if (std::system("command -v ssh >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ssh client";
  test::DataDir dir;
  auto file = dir.path() / "config";
  std::ofstream(file) << hostx::ssh_config_text(22024);
  auto resolve = [&](const std::string& alias) {
    // `-G` prints the resolved settings, with option names in lower case, and makes no connection,
    // so nothing has to listen on the port.
    std::string cmd = "ssh -G -F " + file.string() + " " + alias;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    return out;
  };
  auto script = resolve("host-script"), host = resolve("host");
  for (const auto* out : {&script, &host}) {
    // The newlines on both sides tie the match to a whole line, so an option whose name merely
    // ends in `port` cannot satisfy it.
    EXPECT_NE(out->find("\nport 22024\n"), std::string::npos);
    EXPECT_NE(out->find("\nstricthostkeychecking true\n"), std::string::npos);
    EXPECT_NE(out->find("\nhostname 127.0.0.1\n"), std::string::npos);
    EXPECT_NE(out->find("\nuser host\n"), std::string::npos);
  }
  EXPECT_NE(script.find("\nremotecommand pexil-script\n"), std::string::npos);
  EXPECT_NE(script.find("\nrequesttty false\n"), std::string::npos);
  // ssh refuses a command given on its command line when RemoteCommand is set, so plain `host`
  // must stay without one.
  EXPECT_EQ(host.find("remotecommand"), std::string::npos);
}

TEST(HostxBashrcLine, AddsLocalBinOnce) {
  std::string line(hostx::bashrc_path_line());
  EXPECT_TRUE(line.ends_with(hostx::kBashrcTag));
  // The line runs twice, as when a shell startup file is read again; the second run must see the
  // folder already in PATH and add nothing.
  auto out = run_sh("HOME=/h; PATH=/usr/bin\n" + line + "\n" + line + "\nprintf %s \"$PATH\"\n");
  EXPECT_EQ(out, "/h/.local/bin:/usr/bin");
  // The key has to agree with the one the session tips name, Alt+V.
  EXPECT_EQ(hostx::keybindings_json(),
            R"({"bindings":[{"context":"Chat","bindings":{"alt+v":"chat:imagePaste"}}]})");
}

}  // namespace
}  // namespace pexil

namespace pexil {
namespace {

// Runs bash on a script with arguments; returns (exit status, stderr+stdout).
std::pair<int, std::string> run_bash(const std::string& opts, const std::string& script,
                                     const std::string& args) {
  test::DataDir dir;
  auto file = dir.path() / "s.sh";
  std::ofstream(file) << script;
  // HOME is the test's folder, so what a script writes under `~` stays out of the real one. `args`
  // is left unquoted on purpose of use: the outer sh splits it into words and expands any `$(...)`
  // in it.
  std::string cmd = "HOME=" + dir.path().string() + " bash " + opts + " " + file.string() + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {WEXITSTATUS(st), out};
}

TEST(HostxVmScripts, FilledScriptsAreCompleteAndParse) {
  std::vector<std::string> names = {"claude", "it's $x"};
  const std::pair<std::string, std::string> scripts[] = {
      {"session", hostx::session_script(names)}, {"prepare", hostx::prepare_script()},
      {"teardown", hostx::teardown_script()},    {"clip", hostx::clip_script()},
      {"hostx", hostx::hostx_script()},
  };
  for (const auto& [name, text] : scripts) {
    // An unknown template name yields an empty text, as the last check shows, and an empty text
    // would pass both checks below.
    ASSERT_FALSE(text.empty()) << name;
    // A placeholder added to a template has to be added here too, or leaving it unfilled goes
    // unnoticed.
    for (auto ph : {"__CLI__", "__PASTE__", "__FIX_CLAUDE__", "__VIA_HOST__", "__OS__",
                    "__HERE__", "__LANG__", "__RELEASES__", "__STRIP_BLOCK__",
                    "__PROC_STAMP__"})
      EXPECT_EQ(text.find(ph), std::string::npos) << name << " keeps " << ph;
    // `-n` makes bash parse the script without running it. The second name holds a quote and a
    // dollar sign, so broken quoting would show up here as a syntax error.
    EXPECT_EQ(run_bash("-n", text, "").first, 0) << name;
  }
  EXPECT_NE(scripts[0].second.find(std::string(hostx::kReleaseBase)), std::string::npos);
  EXPECT_EQ(hostx::vm_template("nope.sh"), "");
}

TEST(HostxVmScripts, SessionTipsShowTheNamesAsGiven) {
  std::vector<std::string> names = {"claude", "it's $x `id`"};
  // The outer sh expands the substitution, so the third argument reaches the script as an `x`
  // followed directly by the base64 of `--pexil-tips`. `printf %s` keeps a newline out of the
  // encoded text.
  auto [st, out] = run_bash("", hostx::session_script(names), "x x x$(printf %s --pexil-tips | base64)");
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("这台电脑上注册了 claude / it's $x `id`，"), std::string::npos) << out;
  EXPECT_NE(out.find("图片按 Alt+V"), std::string::npos);
}

}  // namespace
}  // namespace pexil
