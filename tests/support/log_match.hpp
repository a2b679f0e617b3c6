#pragma once
// Looks for lines in the client's in-memory log (log::recent), for any test:
//   EXPECT_TRUE(logged({.level = "WARN", .tag = "vm", .text = "gave up"}));
// A failed look lists the log's last lines.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "pexil/base/log.hpp"

namespace pexil::test {

// A line the log should hold: its level and tag (empty: any) and its message, which contains
// `text` (LogText::part), starts with it (start) or is it (whole).
enum class LogText { part, start, whole };
struct LogLine {
  std::string_view level;
  std::string_view tag;
  std::string_view text;
  LogText match = LogText::part;
};

inline bool log_line_matches(const log::Entry& e, const LogLine& want) {
  if (!want.level.empty() && e.level != want.level) return false;
  if (!want.tag.empty() && e.tag != want.tag) return false;
  switch (want.match) {
    case LogText::part: return e.msg.find(want.text) != std::string::npos;
    case LogText::start: return std::string_view(e.msg).substr(0, want.text.size()) == want.text;
    case LogText::whole: return e.msg == want.text;
  }
  return false;
}

inline std::size_t count_logged(const LogLine& want) {
  std::size_t n = 0;
  for (const auto& e : log::recent(log::kRingSize)) n += log_line_matches(e, want);
  return n;
}

inline ::testing::AssertionResult logged(const LogLine& want) {
  const auto entries = log::recent(log::kRingSize);
  for (const auto& e : entries)
    if (log_line_matches(e, want)) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "no log line [" << (want.level.empty() ? "*" : want.level) << "] ["
          << (want.tag.empty() ? "*" : want.tag) << "] "
          << (want.match == LogText::part ? "with" : want.match == LogText::start ? "starting" : "being")
          << ": " << want.text << "\nthe last lines:";
  const std::size_t shown = 20;
  for (std::size_t i = entries.size() > shown ? entries.size() - shown : 0; i < entries.size(); ++i)
    failure << "\n  " << entries[i].level << " " << entries[i].tag << " " << entries[i].msg;
  return failure;
}

}  // namespace pexil::test
