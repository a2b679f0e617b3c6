/*
 * Carries each log message along one path: it is cut into words and redacted, kept in an in-memory
 * ring, appended to the log file, then handed to the sink if one is set. The file is opened anew
 * for each line and renamed to ".old" once it grows too large. A separate report descriptor stays
 * open on the log and keeps its number across such renames. Where both are needed, the rotation
 * lock is taken before the file path lock.
 */
#include "pexil/base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"

// The page's form of an entry ("log" events, get_logs).
PEXIL_JSON_RECORD(pexil::log::Entry, "LogEntry", required("ts", &pexil::log::Entry::ts),
                  required("level", &pexil::log::Entry::level), required("tag", &pexil::log::Entry::tag),
                  required("msg", &pexil::log::Entry::msg));

namespace pexil::log {

namespace {

// Held shared while an entry goes to the sink, so dropping the sink waits for those.
std::shared_mutex g_sink_mu;
// Read under a shared lock and changed under an exclusive one.
Sink g_sink;
std::mutex g_file_mu;
std::filesystem::path g_file;
// Keeps renaming the log and opening the report descriptor from overlapping.
std::mutex g_rotate_mu;
// -1 until the log has been opened for it; after that the number stays fixed and only the file
// behind it changes.
std::atomic<int> g_report_fd{-1};
// Set when the log file was rotated away and no new one existed yet: the next line's
// file takes the report descriptor over.
std::atomic<bool> g_report_stale{false};

// Points the report descriptor at the open log file `fd`, keeping its number.
void point_report_descriptor(int fd) {
  int cur = g_report_fd.load();
  // dup3 swaps the file behind the existing number in one step, so holders of that number need not
  // be told.
  if (cur >= 0) {
    ::dup3(fd, cur, O_CLOEXEC);
    return;
  }
  // A copy is needed because the caller closes its own fd. If another thread has stored a
  // descriptor first, the exchange fails and this copy stays with its UniqueFd.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (copy && g_report_fd.compare_exchange_strong(cur, copy.get())) (void)copy.release();
}

void reopen_report_descriptor(const std::filesystem::path& path, bool create) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
  if (!fd) {
    // After a rotation this is the usual case, as the new file does not exist until the next line
    // creates it.
    g_report_stale = true;
    return;
  }
  point_report_descriptor(fd.get());
}

std::string local_time(const char* fmt) {
  auto secs = std::chrono::system_clock::to_time_t(clock().wall());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the result does not fit, which gives an empty string.
  auto n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

bool is_b64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Checks the 8-4-4-4-12 layout of hex digits and dashes; w must hold at least 36 bytes.
bool is_uuid_window(std::string_view w) {
  for (std::size_t k = 0; k < 36; ++k) {
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? w[k] != '-' : !text::is_hex_digit(w[k])) return false;
  }
  return true;
}

bool char_boundary(std::string_view s, std::size_t i) {
  // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
  return i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // An empty pattern matches at every position, so the loop would not end.
  if (what.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    // Steps over the inserted text, so a replacement that contains the pattern is not replaced
    // again.
    pos += with.size();
  }
}

void append_line(const std::string& line) {
  auto path = file();
  if (path.empty()) return;
  // The log names accounts and routes: for this user only.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  // With O_APPEND each write goes to the current end of the file, so other writers' lines are not
  // overwritten. The result is ignored: a lost log line must not disturb the program.
  ssize_t w = ::write(fd.get(), line.data(), line.size());
  (void)w;
  // The exchange lets just one thread see the flag and move the descriptor to the file this line
  // may have just created.
  if (g_report_stale.exchange(false)) point_report_descriptor(fd.get());
  struct stat st{};
  const bool got = ::fstat(fd.get(), &st) == 0;
  if (got && (st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);  // a log from an older version
  bool large = got && static_cast<std::uintmax_t>(st.st_size) > kRotateAbove;
  fd.reset();
  if (large) rotate_if_large();
}

}  // namespace

// Applies three patterns in turn, each to the result of the one before; a match on the second
// returns early.
std::string redact(std::string_view word) {
  // 1. Runs of 64 or more hexadecimal digits.
  std::string s;
  s.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    if (!text::is_hex_digit(word[i])) {
      s.push_back(word[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < word.size() && text::is_hex_digit(word[j])) ++j;
    // Shorter runs are kept: 63 digits stay as they are, while 64 or more become a single marker.
    if (j - i >= 64) s += kMarker;
    else s.append(word.substr(i, j - i));
    i = j;
  }
  // 2. A 44-character base64 token ending in "=", once stripped of surrounding characters.
  std::size_t b = 0, e = s.size();
  while (b < e && !is_b64(s[b])) ++b;
  while (e > b && !is_b64(s[e - 1])) --e;
  std::string_view core = std::string_view(s).substr(b, e - b);
  bool all_b64 = true;
  for (char c : core) all_b64 = all_b64 && is_b64(c);
  // The size test comes first, so back() is not called on an empty view.
  if (core.size() == 44 && core.back() == '=' && all_b64) {
    // core is a view into s, which replace_all modifies, so the pattern has to be a copy.
    std::string c(core);
    replace_all(s, c, kMarker);
    return s;
  }
  // 3. UUID-shaped text anywhere in the word.
  std::vector<std::string> found;
  for (std::size_t i = 0; i + 36 <= s.size();) {
    if (char_boundary(s, i) && char_boundary(s, i + 36) && is_uuid_window(std::string_view(s).substr(i, 36))) {
      // Matches are only collected here and replaced after the scan, which keeps the indexes into
      // s valid.
      found.emplace_back(s.substr(i, 36));
      i += 36;
    } else {
      ++i;
    }
  }
  for (const auto& u : found) replace_all(s, u, kMarker);
  return s;
}

// Redacts word by word, because the base64 rule needs a token on its own, and joins the words with
// single spaces.
std::string normalize(std::string_view msg) {
  std::string out;
  for (auto w : text::split_whitespace(msg)) {
    if (!out.empty()) out.push_back(' ');
    out += redact(w);
  }
  return out;
}

std::string file_line(std::string_view datetime, const Entry& e) {
  std::string line(datetime);
  line.push_back(' ');
  line += e.level;
  // Pads the level to 5 and the tag to 6 characters so that messages line up; longer ones are not
  // cut.
  if (e.level.size() < 5) line.append(5 - e.level.size(), ' ');
  line.push_back(' ');
  line += e.tag;
  if (e.tag.size() < 6) line.append(6 - e.tag.size(), ' ');
  line.push_back(' ');
  line += e.msg;
  return line;
}

json::Value to_json(const Entry& e) { return json::to_value(e); }

void Ring::push(Entry e) {
  std::lock_guard<std::mutex> l(mu_);
  // The oldest entry makes room for the new one.
  if (entries_.size() >= kRingSize) entries_.pop_front();
  entries_.push_back(std::move(e));
}

std::vector<Entry> Ring::recent(std::size_t limit) const {
  std::lock_guard<std::mutex> l(mu_);
  // Picks the newest entries, oldest first: with 10 stored and a limit of 3, 7 are skipped.
  std::size_t skip = entries_.size() > limit ? entries_.size() - limit : 0;
  return std::vector<Entry>(entries_.begin() + static_cast<std::ptrdiff_t>(skip), entries_.end());
}

void Ring::clear() {
  std::lock_guard<std::mutex> l(mu_);
  entries_.clear();
}

Ring& ring() {
  static Ring* r = new Ring();  // never destroyed: threads may log during exit
  return *r;
}

void write(std::string_view level, std::string_view tag, std::string_view msg) {
  try {
    Entry e{local_time("%H:%M:%S"), std::string(level), std::string(tag), normalize(msg)};
    // The ring, the file and the sink all receive the same entry, already redacted.
    ring().push(e);
    append_line(file_line(local_time("%Y-%m-%d %H:%M:%S"), e) + "\n");
    // Held while the sink runs, so a sink must not call set_sink or drop_sink, whose exclusive
    // lock would wait for this one, nor write a log entry itself.
    std::shared_lock<std::shared_mutex> sl(g_sink_mu);
    if (g_sink) g_sink(e);
  } catch (...) {
    // Logging never fails toward its caller.
  }
}

void Pending::write() {
  // Takes the lines out first, so a second call does not write them again.
  auto lines = std::exchange(lines_, {});
  for (const auto& l : lines) log::write(l.level, l.tag, l.msg);
}

void set_sink(Sink sink) {
  std::unique_lock<std::shared_mutex> l(g_sink_mu);
  // The first sink stays; later ones are ignored until drop_sink is called.
  if (!g_sink) g_sink = std::move(sink);
}

// Waits for sink calls in progress. Once it returns, what the old sink used can be torn down.
void drop_sink() {
  std::unique_lock<std::shared_mutex> l(g_sink_mu);
  g_sink = nullptr;
}

void set_file(std::filesystem::path path) {
  std::lock_guard<std::mutex> l(g_file_mu);
  g_file = std::move(path);
}

std::filesystem::path file() {
  std::lock_guard<std::mutex> l(g_file_mu);
  return g_file;
}

void rotate_if_large() {
  std::lock_guard<std::mutex> l(g_rotate_mu);
  auto path = file();
  if (path.empty()) return;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // Checks the size again under the lock: several threads may have seen the same large file, and
  // after the first has renamed it the others find it small or gone.
  if (ec || size <= kRotateAbove) return;
  auto old = path;
  // "app.log" becomes "app.old", replacing the previous one, so a single older file is kept.
  old.replace_extension("old");
  std::filesystem::rename(path, old, ec);
  if (!ec && g_report_fd.load() >= 0) reopen_report_descriptor(path, false);
}

int open_report_descriptor() {
  std::lock_guard<std::mutex> l(g_rotate_mu);
  auto path = file();
  if (path.empty()) return g_report_fd.load();
  reopen_report_descriptor(path, true);  // the logger creates no folder: -1 until the setup step
  return g_report_fd.load();
}

int report_descriptor() { return g_report_fd.load(); }

}  // namespace pexil::log
