#pragma once
// The desktop's opener played by its stand-in (sim/bin/xdg-open): every call is written down
// and nothing opens, and there is no session bus to show a file through, so a file the client
// shows goes to the opener as its folder. The client hands a file to the desktop from a thread
// of its own; a test that makes it show one waits here for the call, so that the thread has
// read the environment before the test changes it again.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/saved_env.hpp"
#include "support/waits.hpp"

namespace pexil::test {

class RecordedOpener {
 public:
  // `log`: where the calls are written, in a folder of the test's own.
  explicit RecordedOpener(std::filesystem::path log) : log_(std::move(log)) {
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string(PEXIL_SOURCE_DIR) + "/sim/bin:" + (path ? path : "")).c_str(), 1);
    ::setenv("PEXIL_SIM_CALL_LOG", log_.c_str(), 1);
    ::setenv("PEXIL_SIM_NO_OPEN", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (log_.parent_path() / "no-bus").string()).c_str(), 1);
  }
  const std::filesystem::path& log() const { return log_; }
  // The opener's arguments, call by call, once `n` calls are written down (fewer if they
  // never come).
  std::vector<std::vector<std::string>> opened(std::size_t n) const {
    std::vector<std::vector<std::string>> out;
    eventually([&] {
      out.clear();
      std::ifstream f(log_);
      for (std::string l; std::getline(f, l) && !f.eof();)
        out.push_back(nlohmann::json::parse(l)["args"].get<std::vector<std::string>>());
      return out.size() >= n;
    });
    return out;
  }

 private:
  SavedEnv env_{"PATH", "PEXIL_SIM_CALL_LOG", "PEXIL_SIM_NO_OPEN", "DBUS_SESSION_BUS_ADDRESS"};
  std::filesystem::path log_;
};

}  // namespace pexil::test
