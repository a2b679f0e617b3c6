#pragma once
// One log call serves the whole native side: the entry is redacted, kept in a ring of
// the newest 500, appended to logs/pexil.log and sent to the page as a "log" event.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/json_fwd.hpp"

namespace pexil::app {
class AppHandle;
}

namespace pexil::logbuf {

struct LogEntry {
  std::string ts;     // "%H:%M:%S", local time
  std::string level;  // "INFO", "WARN", "ERROR", "DEBUG"
  std::string tag;
  std::string msg;    // normalised and redacted
};

inline constexpr std::size_t kRingSize = 500;
inline constexpr std::string_view kMarker = "[已隐藏]";

// Never fails toward the caller.
void log(std::string_view level, std::string_view tag, std::string_view msg);
inline void info(std::string_view tag, std::string_view msg) { log("INFO", tag, msg); }
inline void warn(std::string_view tag, std::string_view msg) { log("WARN", tag, msg); }
inline void error(std::string_view tag, std::string_view msg) { log("ERROR", tag, msg); }

// Only the first call has an effect (until the handle is dropped).
void set_app_handle(app::AppHandle* handle);
// Entries stop reaching the page; returns once no entry is on its way to the old handle.
// Called before the handle is destroyed.
void drop_app_handle();
app::AppHandle* app_handle();

std::vector<LogEntry> recent_entries(std::size_t limit);
std::filesystem::path log_file_path();

// Redaction of one word, and the whole-message normalisation (split at white space,
// redact each word, join with single spaces).
std::string redact(std::string_view word);
std::string normalize(std::string_view msg);
// "2026-12-14 09:30:00 INFO  app    message" (no line feed).
std::string file_line(std::string_view datetime, const LogEntry& e);
json::Value to_json(const LogEntry& e);

// Rotates logs/pexil.log to pexil.old when it is larger than 2 MiB (at start, and by the
// logger itself while running).
void rotate_if_large();
inline constexpr std::uintmax_t kRotateAbove = 2u * 1024u * 1024u;

// A descriptor on the log file, kept open for the fatal-signal report, which may neither
// allocate nor open files. It follows the log through rotation; open_report_descriptor
// points it at the current log file (-1 when that cannot be opened, as before the setup
// step has made the `logs` folder).
int open_report_descriptor();
int report_descriptor();

// For tests: empties the ring.
void clear_for_tests();
// For tests: holds the ring's lock, as a thread in the middle of a log call does.
std::unique_lock<std::mutex> hold_for_tests();

}  // namespace pexil::logbuf
