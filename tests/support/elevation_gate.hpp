#pragma once
// The moment elevation starts, for a test that acts then (a same-user program replacing a file
// while the authorisation dialog is up). The stand-in pkexec, given PEXIL_SIM_PKEXEC_GATE,
// opens this FIFO for reading before it runs anything and goes on once a line arrives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "waits.hpp"

namespace pexil::test {

class ElevationGate {
 public:
  explicit ElevationGate(std::filesystem::path fifo) : fifo_(std::move(fifo)) { made_ = ::mkfifo(fifo_.c_str(), 0600) == 0; }
  const std::filesystem::path& path() const { return fifo_; }
  // Waits until the stand-in holds the gate open (a FIFO opens for writing only once a reader
  // has it), runs `meanwhile`, then lets the stand-in go on. False when it never came.
  bool at_elevation(const std::function<void()>& meanwhile) const {
    int fd = -1;
    if (!made_ || !eventually([&] { return (fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
      return false;
    meanwhile();
    const bool told = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
    return told;
  }

 private:
  std::filesystem::path fifo_;
  bool made_ = false;
};

}  // namespace pexil::test
