#pragma once
// The test machine: Debian's OpenSSH sshd run by sim/machine/sshd-rig on a loopback port, with
// vmuser's own home; and the small waits the tests against it share.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_match.hpp"
#include "loopback.hpp"
#include "waits.hpp"
#include "pexil/base/process.hpp"

namespace pexil::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pexil::proc::Output;
using pexil::proc::Spec;

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream all;
  if (f) all << f.rdbuf();
  return std::move(all).str();
}

// The machine: sshd in its own namespaces; stopping it ends every process of the machine.
class Rig {
 public:
  // The home's path is short, like a machine's: the ssh client's connection-sharing sockets
  // live under it and a socket path has at most 107 bytes.
  Rig(int port, std::string password) : port_(port), pw_(std::move(password)) {
    char tmpl[] = "/tmp/pm-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~Rig() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir() const { return dir_; }
  void start() {
    Spec s{std::string(PEXIL_SOURCE_DIR) + "/sim/machine/sshd-rig"};
    s.args = {dir_.string(), std::to_string(port_), pw_};
    auto c = pexil::proc::Child::start(s, {.err = pexil::proc::Stdio::Pipe});
    ASSERT_TRUE(c) << c.error().chain();
    child_ = std::move(*c);
    int fd = child_.release_stderr();
    log_.clear();
    ended_ = false;
    reader_ = std::thread([this, fd] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        std::lock_guard lk(mu_);
        if (n <= 0) {
          ended_ = true;
          cv_.notify_all();
          break;
        }
        log_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
    std::unique_lock lk(mu_);
    bool up = cv_.wait_for(lk, 30s, [&] { return ended_ || log_.find("Server listening on") != std::string::npos; });
    ASSERT_TRUE(up && !ended_) << log_;
    running_ = true;
  }
  void stop() {
    if (!running_) return;
    running_ = false;
    child_.kill_tree();
    (void)child_.wait();
    reader_.join();
  }
  // Gives the running machine vmuser's password ("-": none), as its agent does at boot.
  void set_password(const std::string& password) {
    Spec s{std::string(PEXIL_SOURCE_DIR) + "/sim/machine/sshd-rig"};
    s.args = {"--password", dir_.string(), password};
    auto r = pexil::proc::run(s);
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().chain());
  }
  fs::path home() const { return dir_ / "home"; }
  int port() const { return port_; }
  // Lines of sshd's own log holding `needle`.
  std::size_t count(std::string_view needle) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto at = log_.find(needle); at != std::string::npos; at = log_.find(needle, at + 1)) ++n;
    return n;
  }
  // Logs in as the host launcher does, with its key.
  Output login(const fs::path& key, const std::vector<std::string>& remote, std::optional<std::string> input = {}) {
    Spec s{"ssh"};
    s.args = {"-F", "/dev/null", "-T", "-i", key.string(), "-p", std::to_string(port_), "-o", "IdentitiesOnly=yes",
              "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
              "UserKnownHostsFile=" + (dir_ / "known_hosts").string(), "-o", "LogLevel=ERROR", "vmuser@127.0.0.1"};
    s.args.insert(s.args.end(), remote.begin(), remote.end());
    s.stdin_data = std::move(input);
    s.timeout = 90s;
    auto r = pexil::proc::run(s);
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : Output{};
  }
  // The chat's machine side: the stand-in agent as vmuser's ~/.local/bin/claude and, with
  // `program`, the chat host program installed where and as the client installs it.
  void install_chat(bool program = false) {
    Spec s{std::string(PEXIL_SOURCE_DIR) + "/sim/machine/install-chat"};
    s.args = {home().string()};
    if (program) s.args.push_back("--program");
    auto r = pexil::proc::run(s);
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().chain());
  }
  void trust_host_key() {
    std::ofstream(dir_ / "known_hosts") << "[127.0.0.1]:" << port_ << " " << slurp(dir_ / "host_key.pub");
  }

 private:
  fs::path dir_;
  int port_;
  std::string pw_;
  pexil::proc::Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool ended_ = false;
  bool running_ = false;
};

}  // namespace pexil::test
