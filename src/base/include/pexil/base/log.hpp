#pragma once
// One log call serves the whole native side: the entry is redacted, kept in a ring of the
// newest 500, appended to the log file and handed to the page's sink. Every layer logs, from
// any thread and also while the process ends, so the log is the process's own: the entry
// point names its file, the composition root its sink.
//
//   log::info("vm", "虚拟机已启动");
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/json_fwd.hpp"

namespace pexil::log {

struct Entry {
  std::string ts;     // "%H:%M:%S", local time
  std::string level;  // "INFO", "WARN", "ERROR", "DEBUG"
  std::string tag;
  std::string msg;    // normalised and redacted
};

inline constexpr std::size_t kRingSize = 500;
inline constexpr std::string_view kMarker = "[已隐藏]";

// Never fails toward the caller.
void write(std::string_view level, std::string_view tag, std::string_view msg);
inline void info(std::string_view tag, std::string_view msg) { write("INFO", tag, msg); }
inline void warn(std::string_view tag, std::string_view msg) { write("WARN", tag, msg); }
inline void error(std::string_view tag, std::string_view msg) { write("ERROR", tag, msg); }

// Lines that tell of a change, kept until the change holds: gathered where the words are
// known (inside a store update, which may still fail to land), written in order by whoever
// makes the change hold, or dropped with the change.
//
//   store.update([&](app::State& s, log::Pending& told) { ...; told.info("lan", "添加…"); return Status{}; });
class Pending {
 public:
  void info(std::string_view tag, std::string_view msg) { add("INFO", tag, msg); }
  void warn(std::string_view tag, std::string_view msg) { add("WARN", tag, msg); }
  // Writes the lines, oldest first, and forgets them.
  void write();

 private:
  struct Line {
    std::string level, tag, msg;
  };
  void add(std::string_view level, std::string_view tag, std::string_view msg) {
    lines_.push_back(Line{std::string(level), std::string(tag), std::string(msg)});
  }
  std::vector<Line> lines_;
};

// The newest entries, oldest first.
class Ring {
 public:
  void push(Entry e);
  std::vector<Entry> recent(std::size_t limit) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
};
// The process's ring (never destroyed: threads may log while the process ends).
Ring& ring();
inline std::vector<Entry> recent(std::size_t limit) { return ring().recent(limit); }

// Where entries are appended from now on (the logger makes no folder: a file whose folder is
// missing is skipped); empty: no file, as before the entry point names one.
void set_file(std::filesystem::path file);
std::filesystem::path file();

// Every entry from here on also goes to `sink` (the page's "log" event). Only the first call
// has an effect until the sink is dropped.
using Sink = std::function<void(const Entry&)>;
void set_sink(Sink sink);
// Entries stop reaching the sink; returns once no entry is on its way to it.
void drop_sink();

// Redaction of one word, and the whole-message normalisation (split at white space,
// redact each word, join with single spaces).
std::string redact(std::string_view word);
std::string normalize(std::string_view msg);
// "2026-12-14 09:30:00 INFO  app    message" (no line feed).
std::string file_line(std::string_view datetime, const Entry& e);
json::Value to_json(const Entry& e);

// Rotates the file to <name>.old when it is larger than 2 MiB (at start, and by the logger
// itself while running).
void rotate_if_large();
inline constexpr std::uintmax_t kRotateAbove = 2u * 1024u * 1024u;

// A descriptor on the log file, kept open for the fatal-signal report, which may neither
// allocate nor open files. It follows the log through rotation; open_report_descriptor
// points it at the current file (-1 when that cannot be opened, as before the setup step
// has made its folder).
int open_report_descriptor();
int report_descriptor();

}  // namespace pexil::log
