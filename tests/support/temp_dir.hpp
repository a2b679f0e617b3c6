#pragma once
// A fresh data directory per test (PEXIL_DATA_DIR), removed afterwards.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pexil/app/logbuf.hpp"

namespace pexil::test {

class DataDir {
 public:
  DataDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pexil-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    ::setenv("PEXIL_DATA_DIR", path_.c_str(), 1);
    std::filesystem::create_directories(path_ / "logs");
    logbuf::clear_for_tests();
  }
  ~DataDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    ::unsetenv("PEXIL_DATA_DIR");
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pexil::test
