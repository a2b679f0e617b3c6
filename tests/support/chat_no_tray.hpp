#pragma once
// A tray for chat tests that must never reach it: any badge or notification fails the test.
#include <gtest/gtest.h>

#include "pexil/chat/chat.hpp"

namespace pexil::test {
class NoTrayHere : public pexil::chat::Attention {
 public:
  void badge(pexil::app::AppHandle&, std::uint32_t, const std::vector<std::pair<std::string, std::string>>&) override {
    ADD_FAILURE() << "badge";
  }
  pexil::Status notify(pexil::app::AppHandle&, std::string_view, std::string_view, bool) override {
    ADD_FAILURE() << "notify";
    return {};
  }
};
}  // namespace pexil::test
