// Bytes through the whole bridge as the machine's tools meet it: OpenSSH's client in the
// machine, the machine's sshd, the client's connection to the machine and the bridge's own
// server, each transfer compared by its digest at both ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>

#include "bridge_rig.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/text.hpp"

namespace {

namespace fs = std::filesystem;
using pexil::test::eventually;
using pexil::test::slurp;

// More than every window on the way (the machine's client grants 2 MiB, the bridge's
// connection 4 MiB, the sockets between hold a few more).
constexpr std::size_t kBig = 64u << 20;

// Bytes of their own for every file: a piece lost, doubled or moved changes the digest.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  pexil::crypto::random_bytes(s.data(), n);
  return s;
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string digest(const fs::path& p) {
  auto bytes = pexil::fs::read_file(p);
  return bytes ? pexil::crypto::sha256_hex(*bytes) : "(" + p.string() + ": " + bytes.error().chain() + ")";
}

class BridgeBytes : public pexil::test::BridgeOnRig {
 protected:
  void SetUp() override {
    BridgeOnRig::SetUp();
    if (HasFatalFailure()) return;
    // Host commands run in a login shell whose start files print nothing: what arrives on
    // each stream is the command's own.
    const auto host_home = data_.path() / "host-home";
    fs::create_directories(host_home);
    std::ofstream(host_home / ".profile") << "";
    ::setenv("HOME", host_home.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    hx().ensure_session(kId);
    ASSERT_TRUE(eventually([&] { return ready(); })) << hx().session_of(kId).value_or(pexil::hostx::HostxSession{}).why;
    rig_->trust_host_key();
  }
  // One line run by vmuser's shell in the machine, from its home.
  pexil::proc::Output machine(const std::string& line, std::optional<std::string> input = {}) {
    return rig_->login(launcher_key(), {line}, std::move(input));
  }

  pexil::test::SavedEnv host_env_{"HOME", "SHELL"};
};

// The window of the machine's client stays shut from the command's start to its end, so the
// command ends with its last pieces still waiting on the host; only once the host has taken
// them all from its pipe does the client read again. They arrive after everything before them.
TEST_F(BridgeBytes, OutputWaitingForAShutWindowWhenTheCommandEndsArrivesInOrder) {
  // The host sends exactly the client's window of a session channel (OpenSSH's 2 MiB) while
  // it stays shut; what follows is less than the command's pipe holds, so the command ends.
  constexpr std::size_t kWindow = 2u << 20;
  const auto data = noise(kWindow + 60 * 1024);
  const auto feed = work_ / "feed";
  ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0) << std::strerror(errno);
  auto run = std::async(std::launch::async, [&] {
    return machine("ssh -F ~/.pexil/host/config host 'echo $$ > pid; exec cat feed' > held.bin");
  });
  // The host command has started (its shell's id is cat's, which holds the output pipe).
  ASSERT_TRUE(eventually([&] { return slurp(work_ / "pid").ends_with("\n"); })) << slurp(work_ / "pid");
  const int pid = std::stoi(slurp(work_ / "pid"));
  // The machine's client stops reading: the master connection that carries its sessions.
  auto stopped = machine(
      "m=$(ssh -F ~/.pexil/host/config -O check host 2>&1 | sed -n 's/.*pid=\\([0-9]*\\).*/\\1/p'); "
      "kill -STOP \"$m\" && echo \"$m\"");
  ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  const std::string master(pexil::text::trim(stopped.out));
  // The command's output pipe, looked at (never read) to see the host take what it holds.
  pexil::UniqueFd pipe(::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(pipe) << std::strerror(errno);
  pexil::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_TRUE(ended) << std::strerror(errno);
  put(feed, data);  // opens once cat does; cat ends at its end
  pollfd p{ended.get(), POLLIN, 0};
  int queued = -1;
  auto in_pipe = [&] {
    ::ioctl(pipe.get(), FIONREAD, &queued);
    return queued;
  };
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(pexil::test::kHangGuard.count())), 1)
      << "the command did not end; its pipe holds " << in_pipe() << " bytes";
  EXPECT_TRUE(eventually([&] { return in_pipe() == 0; })) << queued << " bytes left in the command's pipe";
  auto woke = machine("kill -CONT " + master);
  EXPECT_EQ(woke.exit_code, 0) << woke.err;
  auto r = run.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fs::file_size(home() / "held.bin"), data.size());
  EXPECT_EQ(digest(home() / "held.bin"), pexil::crypto::sha256_hex(data));
}

// Output larger than every window on both streams at once, and input of the same size.
TEST_F(BridgeBytes, LargeOutputStandardErrorAndInputArriveWhole) {
  const auto out = noise(kBig), err = noise(kBig), in = noise(kBig);
  put(work_ / "out.bin", out);
  put(work_ / "err.bin", err);
  put(home() / "in.bin", in);
  auto r = machine("ssh -F ~/.pexil/host/config host 'cat out.bin & cat err.bin >&2; wait' > out.got 2> err.got");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(digest(home() / "out.got"), pexil::crypto::sha256_hex(out));
  EXPECT_EQ(digest(home() / "err.got"), pexil::crypto::sha256_hex(err));

  r = machine("ssh -F ~/.pexil/host/config host 'cat > in.got' < in.bin");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(digest(work_ / "in.got"), pexil::crypto::sha256_hex(in));
}

// Files both ways, by scp's own protocol (a command on the host) and by SFTP.
TEST_F(BridgeBytes, ScpAndSftpCopyFilesWholeBothWays) {
  const auto down = noise(kBig), up = noise(kBig);
  put(work_ / "down.bin", down);
  put(home() / "up.bin", up);
  auto r = machine("scp -O -F ~/.pexil/host/config host:down.bin down.scp && "
                   "scp -O -F ~/.pexil/host/config up.bin host:up.scp");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(digest(home() / "down.scp"), pexil::crypto::sha256_hex(down));
  EXPECT_EQ(digest(work_ / "up.scp"), pexil::crypto::sha256_hex(up));

  r = machine("sftp -F ~/.pexil/host/config -b - host", "get down.bin down.sftp\nput up.bin up.sftp\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(digest(home() / "down.sftp"), pexil::crypto::sha256_hex(down));
  EXPECT_EQ(digest(work_ / "up.sftp"), pexil::crypto::sha256_hex(up));
}

}  // namespace
