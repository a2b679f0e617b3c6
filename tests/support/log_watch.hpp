#pragma once
// A watcher of the log that reads a state the moment a line is written: `read` runs on the
// logging thread as the line goes out (the log's sink), so what it gives is what held when
// the line was announced. A line published before the state it announces shows the old one.
//
//   test::LogWatch<std::string> watch([](const log::Entry& e) { return e.tag == "core"; },
//                                     [&] { return status->copy().route; });
//   ... EXPECT_EQ(watch.at("外层连接换成"), std::optional<std::string>("reality-alt"));
// One at a time: the log has one sink.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/base/log.hpp"

namespace pexil::test {

template <class T>
class LogWatch {
 public:
  LogWatch(std::function<bool(const log::Entry&)> which, std::function<T()> read)
      : which_(std::move(which)), read_(std::move(read)) {
    log::set_sink([this](const log::Entry& e) {
      if (!which_(e)) return;
      T v = read_();
      std::lock_guard<std::mutex> l(mu_);
      seen_.emplace_back(e.msg, std::move(v));
    });
  }
  ~LogWatch() { log::drop_sink(); }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Every line watched so far with what was read at it, oldest first.
  std::vector<std::pair<std::string, T>> seen() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // What was read at the first line watched that contains `text`; none before such a line.
  std::optional<T> at(std::string_view text) const {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [msg, v] : seen_)
      if (msg.find(text) != std::string::npos) return v;
    return std::nullopt;
  }

 private:
  std::function<bool(const log::Entry&)> which_;
  std::function<T()> read_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, T>> seen_;
};

}  // namespace pexil::test
