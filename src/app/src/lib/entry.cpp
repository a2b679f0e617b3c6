// Process entry: the mode switch, the TUN helper's command-line checks, the fault hook
// and the removal of proxy variables that point at the client's own proxy.
#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <fmt/format.h>

#include "pexil/account/account.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/commands.hpp"
#include "pexil/app/lib.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostproxy/runtime.hpp"
#include "pexil/ui/look.hpp"
#include "pexil/virtualbox/commands.hpp"
#include "pexil/hostx/commands.hpp"

namespace pexil::lib {

// args[0] is the program itself, so the switch counts in the first place after it and nowhere
// else.
bool is_tun_helper(const std::vector<std::string>& args) { return args.size() >= 2 && args[1] == "--tun-helper"; }

// Reads an optional "+" and decimal digits: "+443" gives 443, while "", "+" and "44a" give
// nothing. The limit is tested after each digit, so "65536" is refused at its last digit and a
// long run of digits cannot overflow v. "0" is accepted here.
std::optional<std::uint16_t> parse_helper_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(ch - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Requires an absolute path to an existing file with exactly this name. With the error code passed
// in, a path that cannot be examined counts as not existing instead of throwing.
bool core_path_ok(std::string_view path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return false;
  auto name = p.filename().string();
  if (!text::valid_utf8(name) || name != "pexil-core.exe") return false;
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Exit code 2 means a malformed command line, 1 that the helper cannot run. The size test comes
// first because args[2] and args[4] are read below.
int run_tun_helper(const std::vector<std::string>& args) {
  if (args.size() < 5) return 2;
  if (!parse_helper_port(args[2])) return 2;
  if (!core_path_ok(args[4])) return 1;
  // The helper's connection and core control come with the host proxy service.
  std::fputs("pexil: the TUN helper is not part of this build\n", stderr);
  return 1;
}

// ------------------------------------------------------------------------------------

std::string panic_text(std::string_view info) { return fmt::format("程序内部错误（panic）：{}", info); }

namespace {

std::terminate_handler g_prev_terminate = nullptr;
// Shared by the terminate and signal handlers: an uncaught exception is logged by on_terminate,
// and the SIGABRT that follows finds the flag set and logs nothing more.
std::atomic<bool> g_reported{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Entry i belongs to kFatalSignals[i]; both are walked with the same index.
struct sigaction g_prev_actions[std::size(kFatalSignals)];

// Turns "St13runtime_error" into "std::runtime_error", or keeps the raw name when that fails. The
// demangler returns malloc'ed memory, hence the free, which also accepts null.
std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

std::string current_exception_info() {
  auto ep = std::current_exception();
  if (!ep) return "terminate called without an active exception";
  const std::type_info* t = abi::__cxa_current_exception_type();
  std::string type = t ? demangle(t->name()) : "unknown";
  return fmt::format("terminate called after throwing an instance of '{}': {}", type, rt::describe_exception(ep));
}

void on_terminate() {
  if (!g_reported.exchange(true)) logbuf::error("app", panic_text(current_exception_info()));
  if (g_prev_terminate) g_prev_terminate();
  // Reached when there is no earlier handler or it returned; a terminate handler must not return.
  std::abort();
}

void on_fatal_signal(int sig, siginfo_t* info, void* uctx) {
  // Best effort: the log may take a lock the faulting thread holds; one report only.
  if (!g_reported.exchange(true)) {
    const char* name = sigabbrev_np(sig);
    logbuf::error("app", panic_text(fmt::format("signal {} (SIG{}) at address {}", sig, name ? name : "?",
                                                info ? info->si_addr : nullptr)));
  }
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] != sig) continue;
    const auto& prev = g_prev_actions[i];
    // An earlier handler of the three-argument kind is put back and then called directly, so it
    // receives the original fault address and context, which a re-raised signal would not carry.
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
      sigaction(sig, &prev, nullptr);
      prev.sa_sigaction(sig, info, uctx);
      return;
    }
    sigaction(sig, &prev, nullptr);
  }
  // Re-raised with the previous (normally default) disposition, so the standard report follows.
  raise(sig);
}

}  // namespace

// Call it once: a second call would record these handlers as the previous ones, and they would
// then hand each fault back to themselves.
void install_panic_hook() {
  g_prev_terminate = std::set_terminate(on_terminate);

  // A stack overflow leaves no room for a handler on the normal stack. The buffer is static
  // because the kernel goes on using it after this function returns.
  static std::vector<char> alt(64 * 1024);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  sigaltstack(&ss, nullptr);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction sa{};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(kFatalSignals[i], &sa, &g_prev_actions[i]);
  }
  // A task that ends with an exception ends alone; the fault is logged.
  rt::set_fault_handler([](const std::string& what) { logbuf::error("app", panic_text(what)); });
}

void clean_own_proxy_env(std::uint16_t stored_port) {
  const std::string own = fmt::format("http://127.0.0.1:{}", stored_port ? stored_port : 7899);
  for (auto name : kProxyVars) {
    std::string key(name);
    const char* raw = std::getenv(key.c_str());
    if (!raw) continue;
    std::string_view v(raw);
    if (!text::valid_utf8(v)) continue;
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (v == own) ::unsetenv(key.c_str());
  }
}

std::unique_ptr<AppState> make_app_state() {
  auto st = std::make_unique<AppState>();
  st->host_proxy = hostproxy::make_runtime();
  return st;
}

// Each subsystem registers the bodies it has built; the rest answer NOT_BUILT.
void register_all_commands() {
  app::register_commands();
  lib::register_commands();
  virtualbox::register_commands();
  hostx::register_commands();
  ui::register_look_commands();
  account::register_commands();
}

}  // namespace pexil::lib
