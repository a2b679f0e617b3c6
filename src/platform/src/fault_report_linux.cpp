/*
 * Reports a crash in one line before the process dies, by two routes: a terminate handler, which
 * may still allocate and format, and a signal handler, which fills a stack buffer from text
 * prepared at install. One shared flag lets only the first arrival report, so the SIGABRT that
 * ends a terminate adds no second line. Both then hand over to whatever handler was there before.
 */
#include "pexil/platform/fault_report.hpp"

#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "pexil/base/log.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::platform {

namespace {

std::terminate_handler g_prev_terminate = nullptr;
std::atomic<bool> g_reported{false};
std::function<void(const std::string&)> g_uncaught;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Slot i belongs to kFatalSignals[i], here and in g_signal_texts; the handler finds both by one
// index.
struct sigaction g_prev_actions[std::size(kFatalSignals)];

std::string demangle(const char* name) {
  int status = 0;
  // The demangled name comes from malloc and must be freed; on failure it is null, which free
  // accepts, and the raw name is used.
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
  if (!g_reported.exchange(true) && g_uncaught) g_uncaught(current_exception_info());
  if (g_prev_terminate) g_prev_terminate();
  // A terminate handler must not return, so this covers a missing previous handler and one that
  // comes back.
  std::abort();
}

struct SignalText {
  char text[96] = {};  // "11 (SIGSEGV) at address "
  std::size_t len = 0;
};
SignalText g_signal_texts[std::size(kFatalSignals)];
char g_line_head[160] = {};
std::size_t g_line_head_len = 0;
// localtime_r may take locks or allocate, so the signal handler adds this number to UTC seconds
// instead.
long g_utc_offset = 0;  // of local time, at install

void copy_text(char* dst, std::size_t cap, std::size_t& len, std::string_view src) {
  // Text beyond the capacity is cut and no NUL is written, so `len` alone marks the end.
  len = std::min(src.size(), cap);
  std::memcpy(dst, src.data(), len);
}

// A fixed buffer filled without allocation.
struct Line {
  char buf[512];
  std::size_t n = 0;
  void put(const char* p, std::size_t len) {
    // Bytes past the end are dropped. A report with a four-digit year needs at most 19 + 160 + 96
    // + 18 + 1 = 294, so it fits.
    for (std::size_t i = 0; i < len && n < sizeof buf; ++i) buf[n++] = p[i];
  }
  void digits(unsigned long v, int width) {
    char tmp[24];
    int k = 0;
    // Runs at least once so that 0 still gives a digit. Digits come out lowest first and are put
    // in reverse: 7 at width 2 is stored as "70" and written as "07".
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && k < 24);
    while (k < width) tmp[k++] = '0';
    while (k) put(&tmp[--k], 1);
  }
  void hex(std::uintptr_t v) {
    put("0x", 2);
    char tmp[2 * sizeof v];
    int k = 0;
    do {
      tmp[k++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v);
    while (k) put(&tmp[--k], 1);
  }
  // "YYYY-MM-DD HH:MM:SS" of local time, by arithmetic (days to civil date).
  void datetime(long secs) {
    long days = secs / 86400, rem = secs % 86400;
    // Division truncates toward zero, so a time before 1970 needs a shift: -1 becomes day -1,
    // second 86399.
    if (rem < 0) {
      rem += 86400;
      --days;
    }
    // Counts days from 1 March of year 0, so a leap day falls at the end of a year. For secs = 0:
    // z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, which gives d = 1, m = 1
    // and y = 369 + 1600 + 1 = 1970.
    long z = days + 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long d = doy - (153 * mp + 2) / 5 + 1;
    const long m = mp < 10 ? mp + 3 : mp - 9;
    const long y = yoe + era * 400 + (m <= 2);
    digits(static_cast<unsigned long>(y), 4);
    put("-", 1);
    digits(static_cast<unsigned long>(m), 2);
    put("-", 1);
    digits(static_cast<unsigned long>(d), 2);
    put(" ", 1);
    digits(static_cast<unsigned long>(rem / 3600), 2);
    put(":", 1);
    digits(static_cast<unsigned long>(rem / 60 % 60), 2);
    put(":", 1);
    digits(static_cast<unsigned long>(rem % 60), 2);
  }
};

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    // An interrupted write is tried again; any other failure drops the rest, as there is nowhere
    // left to report it.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Does the formatting, time zone lookup and descriptor opening ahead of time, because none of that
// belongs in a signal handler. It must run before the handlers are installed.
void prepare_signal_report(std::string_view head) {
  copy_text(g_line_head, sizeof g_line_head, g_line_head_len, head);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    const char* name = sigabbrev_np(kFatalSignals[i]);
    auto t = fmt::format("{} (SIG{}) at address ", kFatalSignals[i], name ? name : "?");
    copy_text(g_signal_texts[i].text, sizeof g_signal_texts[i].text, g_signal_texts[i].len, t);
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  g_utc_offset = tm.tm_gmtoff;
  (void)log::open_report_descriptor();
}

void on_fatal_signal(int sig, siginfo_t* info, void* uctx) {
  // The calls below may change errno, which the previous handler or the interrupted code may still
  // read.
  const int saved_errno = errno;
  std::size_t idx = std::size(kFatalSignals);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == sig) idx = i;
  if (!g_reported.exchange(true) && idx < std::size(kFatalSignals)) {
    Line line;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    line.datetime(static_cast<long>(ts.tv_sec) + g_utc_offset);
    line.put(g_line_head, g_line_head_len);
    line.put(g_signal_texts[idx].text, g_signal_texts[idx].len);
    line.hex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
    line.put("\n", 1);
    if (int fd = log::report_descriptor(); fd >= 0) write_all(fd, line.buf, line.n);
    write_all(STDERR_FILENO, line.buf, line.n);
  }
  errno = saved_errno;
  if (idx < std::size(kFatalSignals)) {
    const auto& prev = g_prev_actions[idx];
    sigaction(sig, &prev, nullptr);
    // A previous three-argument handler is called directly to keep the original siginfo and
    // context. For the others the signal is raised again; it is blocked while this handler runs,
    // so it arrives once this one returns.
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
      prev.sa_sigaction(sig, info, uctx);
      return;
    }
  }
  // Raised again with the previous (normally default) disposition, so the standard report follows.
  raise(sig);
}

}  // namespace

void install_fault_report(FaultReport report) {
  g_uncaught = std::move(report.uncaught);
  g_prev_terminate = std::set_terminate(on_terminate);
  prepare_signal_report(report.signal_line_head);

  // A stack overflow leaves no room on the normal stack, so SA_ONSTACK moves the handler here. The
  // buffer is static because the kernel keeps its address, and sigaltstack covers only the calling
  // thread.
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
}

}  // namespace pexil::platform
