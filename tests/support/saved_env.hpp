#pragma once
// Environment variables a test changes, put back as they were (or unset) when it ends.
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pexil::test {

class SavedEnv {
 public:
  SavedEnv(std::initializer_list<const char*> names) {
    for (const char* n : names)
      saved_.emplace_back(n, std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
  }
  ~SavedEnv() {
    for (const auto& [n, v] : saved_)
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
  }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pexil::test
