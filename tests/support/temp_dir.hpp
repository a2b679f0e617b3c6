#pragma once
// A fresh data directory per test (PEXIL_DATA_DIR), removed afterwards, with the machine
// store and the API service made on it (backbone.hpp) and the log's file in it, as the
// client's entry point puts it (logs/pexil.log).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "pexil/base/log.hpp"
#include "backbone.hpp"

namespace pexil::test {

class DataDir {
 public:
  explicit DataDir(api::Settings settings = api::build_settings()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pexil-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    ::setenv("PEXIL_DATA_DIR", path_.c_str(), 1);
    std::filesystem::create_directories(path_ / "logs");
    log::set_file(path_ / "logs" / "pexil.log");
    log::ring().clear();
    backbone_.emplace(std::move(settings));
  }
  ~DataDir() {
    backbone_.reset();
    log::set_file({});
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    ::unsetenv("PEXIL_DATA_DIR");
  }
  const std::filesystem::path& path() const { return path_; }
  app::Store& store() { return backbone_->store; }
  api::Service& api() { return backbone_->api; }

 private:
  std::filesystem::path path_;
  std::optional<Backbone> backbone_;
};

}  // namespace pexil::test
