// The test program's own rename(2): the client's code calls this one, which a definition in
// the program takes over from the C library's.
#include "faults.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>

namespace {
std::atomic<bool> g_fail_file_replace{false};

// The temporary file of fs::write_atomic: ".<name>.tmp-XXXXXX" beside the file it replaces.
bool is_replacement(std::string_view from) {
  const auto name = from.substr(from.rfind('/') + 1);
  return name.starts_with('.') && name.find(".tmp-") != std::string_view::npos;
}
}  // namespace

namespace pexil::test {
void fail_file_replace(bool on) { g_fail_file_replace.store(on); }
}  // namespace pexil::test

extern "C" int rename(const char* from, const char* to) noexcept {
  if (g_fail_file_replace.load() && is_replacement(from)) {
    errno = EIO;
    return -1;
  }
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}
