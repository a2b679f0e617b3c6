#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// test ends.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace pexil::test {

class TempFolder {
 public:
  explicit TempFolder(const std::string& stem) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pexil::test
