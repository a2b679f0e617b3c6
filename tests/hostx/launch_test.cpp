// Host processes as the bridge starts them: in the user's login shell.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/private_x.hpp"
#include "pexil/hostx/config_texts.hpp"
#include "pexil/hostx/hostexec.hpp"
#include "pexil/platform/launch.hpp"

using namespace pexil::hostx;

// ---- host processes on this platform ----

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the life of the object (none: unset), then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path private_temp(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Ran {
  int exit_code = -1;
  std::string out, err;
};

// One host command as the bridge starts it, fed `input`, run to its end.
Ran run_host(Mode mode, std::string_view text, std::string_view input = {}) {
  auto l = launch(HostExecHandler{}, mode, text);
  if (!l) return {-1, "", l.error().chain()};
  if (mode != Mode::Script) (void)l->child.write_stdin(input);
  l->child.close_stdin();
  Ran r;
  r.out = read_all(l->child.stdout_fd());
  r.err = read_all(l->child.stderr_fd());
  auto o = l->child.wait();
  r.exit_code = o ? o->exit_code : -1;
  for (const auto& f : l->temp_files) fs::remove(f);
  return r;
}

}  // namespace

// The scripts the bridge writes before it runs them live in this user's private runtime
// folder: a "pexil-hostx" that another account made (or linked) first in the shared temporary
// folder is never written into; without a private folder nothing is written at all.
TEST(HostScripts, GoToThePrivateRuntimeFolderOnly) {
  const auto shared = private_temp("pexil-shared");
  const auto planted = private_temp("pexil-planted");
  fs::create_directory_symlink(planted, shared / "pexil-hostx");
  const auto run = private_temp("pexil-run");
  ScopedEnv tmp("TMPDIR", shared.string());
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", run.string());
    auto r = run_host(Mode::Script, "echo ran");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ran\n");
    const auto dir = wrapper_dir();
    ASSERT_TRUE(dir) << dir.error().chain();
    EXPECT_EQ(*dir, run / "pexil-hostx");
    EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  {
    // No private runtime folder: the fallback in the shared folder is someone else's link.
    ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    fs::create_directory_symlink(planted, shared / ("pexil-" + std::to_string(::geteuid())));
    auto r = run_host(Mode::Script, "echo ran");
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.err, "找不到只属于这个用户的临时文件夹");
  }
  EXPECT_TRUE(fs::is_empty(planted));
  for (const auto& d : {shared, planted, run}) fs::remove_all(d);
}

// The host clipboard commands the machine's clipboard bridge sends run in this computer's
// shell: text on standard input reaches the clipboard, the clipboard's image comes back as
// base64 PNG, and a clipboard without an image ends with 1. On a private X server.
TEST(HostClipboard, CommandsWorkThroughTheHostShell) {
  const bool strict = std::getenv("PEXIL_TESTS_STRICT") != nullptr;
  if (!pexil::proc::which("Xvfb") || !pexil::proc::which("xclip")) {
    if (strict) FAIL() << "Xvfb or xclip missing";
    GTEST_SKIP() << "Xvfb or xclip missing";
  }
  auto x = pexil::test::start_private_x();
  ASSERT_TRUE(x) << x.error().chain();
  ScopedEnv display("DISPLAY", x->display);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  const auto& host = pexil::hostx::host_texts();
  auto xclip = [](std::vector<std::string> args, std::string input = {}) {
    return pexil::proc::run({.program = "xclip", .args = std::move(args), .stdin_data = std::move(input)});
  };

  const std::string text = "第一行 it's \"$x\"\nsecond line\n";
  auto copied = run_host(Mode::Command, host.clip_cmd, text);
  EXPECT_EQ(copied.exit_code, 0) << copied.err;
  auto pasted = xclip({"-selection", "clipboard", "-o"});
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->out, text);

  // The image command answers with the clipboard's PNG (any bytes offered as image/png).
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR pixels", 15);
  const auto file = private_temp("pexil-png") / "x.png";
  std::ofstream(file, std::ios::binary) << png;
  // xclip stays behind to serve the selection: its output goes nowhere, or the wait would last.
  auto offer = pexil::proc::Child::start(
      {.program = "xclip", .args = {"-selection", "clipboard", "-t", "image/png", "-i", file.string()}}, {});
  ASSERT_TRUE(offer) << offer.error().chain();
  auto offered = offer->wait();
  ASSERT_TRUE(offered && offered->exit_code == 0);
  auto image = run_host(Mode::Command, host.img_cmd);
  EXPECT_EQ(image.exit_code, 0) << image.err;
  auto decoded = pexil::proc::run({.program = "base64", .args = {"-d"}, .stdin_data = image.out});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->out, png);

  // Text only on the clipboard: no image, exit 1.
  ASSERT_EQ(run_host(Mode::Command, host.clip_cmd, "just text").exit_code, 0);
  auto none = run_host(Mode::Command, host.img_cmd);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");

  x->server.kill_tree();
  (void)x->server.wait();
  fs::remove_all(file.parent_path());
}
