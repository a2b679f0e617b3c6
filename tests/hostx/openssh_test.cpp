// The bridge's server against the real OpenSSH clients on a loopback port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "loopback_server.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/process.hpp"
#include "../support/saved_env.hpp"
#include "../support/temp_dir.hpp"

namespace fs = std::filesystem;
using pexil::proc::Output;
using pexil::proc::Spec;

namespace {

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, which alive()
// and argv_lines below depend on.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Waits for a log entry containing `needle` (the server logs after it has finished its work).
bool wait_log(std::string_view needle) {
  // The steady clock bounds the wait at 20 seconds, whatever happens to the system time. Every
  // round scans up to 500 entries again, so a line logged before the call counts too.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : pexil::log::recent(500))
      if (e.msg.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Running and not a zombie waiting for its new parent to reap it.
bool alive(int pid) {
  // The command name in this file stands in parentheses and may itself hold spaces or ")", so the
  // last ")" is the one to search for. In "123 (sleep) S 1" it is at index 10 and the state letter
  // at 12. A process that is gone gives an empty string, hence npos and false.
  auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Each test gets a server of its own inside the test process, with fresh keys, a home and a
// working folder under data_. The helpers run the real client programs against it and return their
// output, so a test can compare what the client saw with the files under root_ and with the
// server's log.
class OpenSsh : public ::testing::Test {
 protected:
  // SetUp calls this after construction is complete, so a derived fixture's override takes effect.
  virtual pexil::hostx::ServerConfig config(std::string host_key) const { return {std::move(host_key)}; }
  void SetUp() override {
    // Host commands run in the user's login shell: here /bin/sh with a home of the test's own,
    // whose start file sets a variable.
    home_ = data_.path() / "home";
    fs::create_directories(home_);
    // Only a shell that reads its login start files sets this variable, so a command that prints
    // it shows which way it was started.
    std::ofstream(home_ / ".profile") << "PEXIL_FROM_PROFILE='read at login'; export PEXIL_FROM_PROFILE\n";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    root_ = data_.path() / "host";
    fs::create_directories(root_);
    auto host = pexil::hostx::generate_ed25519();
    auto client = pexil::hostx::generate_ed25519();
    ASSERT_TRUE(host && client);
    key_ = data_.path() / "id";
    // The temporary stream is flushed and closed at the end of this statement, so the key is
    // complete before its mode changes. OpenSSH ignores a private key that others can read, hence
    // 0600.
    std::ofstream(key_) << client->private_key;
    ::chmod(key_.c_str(), 0600);
    pexil::hostx::HostExecHandler h;
    h.vm_name = "测试机";
    h.work_dir = root_.string();
    h.client_key = client->public_line;
    h.share_dir = (data_.path() / "share").string();
    // The pointer is copied out before the handler goes to the server. Copies of the handler share
    // the same counter, so the tests can watch it from outside.
    running_ = h.running;
    server_ = std::make_unique<pexil::test::LoopbackServer>(config(host->private_key), h);
    // The port is known only once the server listens, so this file comes after it. OpenSSH looks
    // up a port other than 22 in the form "[address]:port", and with strict checking a missing
    // entry would refuse the connection.
    std::ofstream(data_.path() / "known_hosts")
        << "[127.0.0.1]:" << server_->port() << " " << host->public_line << "\n";
  }
  // Destroying the server joins the threads of all its connections. A test must therefore have
  // ended its clients by now, or the join waits for them.
  void TearDown() override { server_.reset(); }

  // Keeps the clients independent of the account that runs the tests: no configuration file, no
  // further keys from an agent, no prompts. LogLevel=ERROR keeps notices off standard error, which
  // several tests compare exactly.
  std::vector<std::string> common(const fs::path& key) const {
    return {"-F", "/dev/null", "-i", key.string(), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
            "-o", "UserKnownHostsFile=" + (data_.path() / "known_hosts").string(),
            "-o", "StrictHostKeyChecking=yes", "-o", "LogLevel=ERROR"};
  }
  // The extra options must stand before the destination, because ssh takes what follows it as the
  // command. The command is passed as one argument, so its quoting reaches the server unchanged. A
  // run without a result fails the test, but still returns an empty Output so that the caller can
  // go on.
  Output ssh(std::vector<std::string> extra, std::string cmd, std::optional<std::string> input = {},
             std::optional<fs::path> key = {}) {
    Spec s{"ssh"};
    s.args = common(key.value_or(key_));
    s.args.insert(s.args.end(), {"-p", std::to_string(server_->port())});
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    s.args.insert(s.args.end(), {"vmuser@127.0.0.1", cmd});
    s.stdin_data = std::move(input);
    s.timeout = std::chrono::seconds(60);
    auto r = pexil::proc::run(s);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Output{};
  }
  // Local names in the batch resolve against data_, the client's working folder, and relative
  // remote names against root_. With -b, sftp stops at the first command that fails, unless that
  // command starts with "-".
  Output sftp_batch(const std::string& batch) {
    auto bf = data_.path() / "batch";
    std::ofstream(bf) << batch;
    Spec s{"sftp"};
    s.args = common(key_);
    s.args.insert(s.args.end(), {"-P", std::to_string(server_->port()), "-b", bf.string(), "vmuser@127.0.0.1"});
    s.cwd = data_.path();
    s.timeout = std::chrono::seconds(120);
    auto r = pexil::proc::run(s);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Output{};
  }
  Output scp(std::string from, std::string to) {
    Spec s{"scp"};
    s.args = common(key_);
    s.args.insert(s.args.end(), {"-P", std::to_string(server_->port()), from, to});
    s.timeout = std::chrono::seconds(60);
    auto r = pexil::proc::run(s);
    EXPECT_TRUE(r.has_value());
    return r ? *r : Output{};
  }
  // A relative path lands in the server's working folder; an absolute one is used as it is.
  std::string remote(const std::string& p) const { return "vmuser@127.0.0.1:" + p; }

  pexil::test::DataDir data_;
  pexil::test::SavedEnv env_{"SHELL", "HOME"};
  fs::path home_, root_, key_;
  std::shared_ptr<std::atomic<int>> running_;
  std::unique_ptr<pexil::test::LoopbackServer> server_;
};

TEST_F(OpenSsh, CommandsReportOutputStandardErrorAndExitStatus) {
  auto r = ssh({}, "echo out; echo err >&2; pwd; printenv PEXIL_HOSTX; exit 3");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n" + root_.string() + "\n1\n");
  EXPECT_EQ(r.err, "err\n");

  // Standard input reaches the command, and a command that never reads it is not held up.
  std::string big(5'000'000, 'x');
  r = ssh({}, "wc -c", big);
  EXPECT_EQ(r.exit_code, 0);
  // Some versions of wc pad the count with spaces, so leading ones are dropped before the
  // comparison.
  EXPECT_EQ(r.out.substr(r.out.find_first_not_of(' ')), "5000000\n");
  r = ssh({}, "echo done", big);
  EXPECT_EQ(r.out, "done\n");

  // Large output arrives whole on both streams.
  r = ssh({}, "head -c 30000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 30'000'000u);
  // One search covers the whole stream: a stray byte, or a "b" that belongs on standard error,
  // would be found here.
  EXPECT_EQ(r.out.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(r.err.size(), 3'000'000u);
}

TEST_F(OpenSsh, WorkingFolderFromTheMachine) {
  auto sub = root_ / "sub dir";
  fs::create_directories(sub);
  // The inner quotes are for ssh's own option parser, which would otherwise split the value at the
  // space in "sub dir".
  auto r = ssh({"-o", "SetEnv=PEXIL_HOST_CWD=\"" + sub.string() + "\""}, "pwd");
  EXPECT_EQ(r.out, sub.string() + "\n");
  // Had the command run in the default folder instead, the file would appear in root_. Its absence
  // below shows that nothing was executed.
  r = ssh({"-o", "SetEnv=PEXIL_HOST_CWD=/no/such/folder"}, "touch should-not-exist");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "PEXIL [宿主·工作目录] 这台电脑上没有这个文件夹：/no/such/folder（PEXIL_HOST_CWD）。命令没有执行。\n");
  EXPECT_FALSE(fs::exists(root_ / "should-not-exist"));
}

TEST_F(OpenSsh, ScriptVerbRunsTheScriptFromInput) {
  // The spaces around the verb are deliberate: it must be recognised with them.
  auto r = ssh({}, "  pexil-script ", "echo from-script\nexit 4\n");
  EXPECT_EQ(r.out, "from-script\n");
  EXPECT_EQ(r.exit_code, 4);
}

// Commands, scripts and shells run as the user's login shell runs them: $SHELL -lc with the
// text as one argument, $SHELL -l with the script's file, $SHELL -l reading the channel; the
// start files are read, and the status is the shell's own (its last command, or its exit).
TEST_F(OpenSsh, CommandsScriptsAndShellsRunInTheUsersLoginShell) {
  const auto argv = data_.path() / "shell-argv";
  const auto shell = data_.path() / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\nprintf '%s\\n' \"$@\" -- >>'" << argv.string() << "'\nexec /bin/sh \"$@\"\n";
  fs::permissions(shell, fs::perms::owner_all);
  ::setenv("SHELL", shell.c_str(), 1);
  // Removes the record as it reads it, since the shell only appends. Each call thus returns just
  // the runs since the last one, or an empty string if there were none.
  auto argv_lines = [&] {
    auto t = slurp(argv);
    fs::remove(argv);
    return t;
  };

  // The words carry a space, an apostrophe and an escaped dollar sign. They come out as expected
  // only if the text is evaluated by exactly one shell; a second pass would split "a b" or expand
  // $HOME.
  const std::string cmd = "echo \"$PEXIL_FROM_PROFILE\"; printf '%s|' 'a b' \"it's\" \\$HOME; echo";
  auto r = ssh({}, cmd);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "read at login\na b|it's|$HOME|\n");
  EXPECT_EQ(argv_lines(), "-lc\n" + cmd + "\n--\n");
  struct Case {
    std::string cmd;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"false; true", 0}, {"true; false", 1}, {"exit 7; echo no", 7},
                                         {"sh -c 'exit 4'", 4}}) {
    EXPECT_EQ(ssh({}, c.cmd).exit_code, c.status) << c.cmd;
    // Drops this run's record. Left in place, its "-lc" would come first in the script's record
    // below and fail the check for "-l".
    argv_lines();
  }

  // The script does not call exit, so its status is that of its last command: false gives 1.
  r = ssh({}, "pexil-script", "echo \"$PEXIL_FROM_PROFILE\"\ncd /\nfalse\n");
  EXPECT_EQ(r.out, "read at login\n");
  EXPECT_EQ(r.exit_code, 1);
  auto script_argv = argv_lines();
  EXPECT_TRUE(script_argv.starts_with("-l\n")) << script_argv;
  // The path is the second line of the record. In "-l\n/run/x.sh\n--\n" it starts at index 3 and
  // the next newline is at 12, so 9 characters are taken.
  const auto script = script_argv.substr(3, script_argv.find('\n', 3) - 3);
  EXPECT_TRUE(script.ends_with(".sh")) << script;
  // The client can return before the server has tidied up, so the test waits for this line before
  // it checks that the script file is gone.
  EXPECT_TRUE(wait_log("本机执行脚本结束"));
  EXPECT_FALSE(fs::exists(script));

  // A shell without a command reads its commands from the channel.
  Spec s{"ssh"};
  // Built by hand because ssh() always passes a command. -T asks for no terminal, so the input
  // goes to the shell as a plain stream.
  s.args = common(key_);
  s.args.insert(s.args.end(), {"-T", "-p", std::to_string(server_->port()), "vmuser@127.0.0.1"});
  s.stdin_data = "echo \"shell: $PEXIL_FROM_PROFILE\"; pwd\nexit 5\n";
  s.timeout = std::chrono::seconds(60);
  auto sh = pexil::proc::run(s);
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->out, "shell: read at login\n" + root_.string() + "\n");
  EXPECT_EQ(sh->exit_code, 5);
  EXPECT_EQ(argv_lines(), "-l\n--\n");

  // $SHELL that names no program by absolute path: the account's own login shell.
  ::setenv("SHELL", "sh", 1);
  r = ssh({}, "echo \"$PEXIL_FROM_PROFILE\"");
  EXPECT_EQ(r.out, "read at login\n") << r.err;
  // The last argv_lines() call removed the record, so a new one would mean that the recording
  // shell had been used again.
  EXPECT_FALSE(fs::exists(argv));
}

TEST_F(OpenSsh, ClientThatGoesAwayStopsTheProcessTree) {
  Spec s{"ssh"};
  s.args = common(key_);
  // The shell prints the background process's number first and then waits, so the command is still
  // running when the client is killed.
  s.args.insert(s.args.end(), {"-p", std::to_string(server_->port()), "vmuser@127.0.0.1",
                               "sleep 300 & echo $!; wait"});
  auto child = pexil::proc::Child::start(s, {pexil::proc::Stdio::Null, pexil::proc::Stdio::Pipe,
                                             pexil::proc::Stdio::Null});
  ASSERT_TRUE(child);
  std::string line;
  char ch;
  while (::read(child->stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
  int grandchild = std::stoi(line);
  // Server and test share one machine, so the number printed by the remote command can be looked
  // up in /proc here. Without this check, a process that never ran would pass for one that was
  // stopped.
  ASSERT_TRUE(alive(grandchild));
  child->kill_tree();
  (void)child->wait();
  ASSERT_TRUE(wait_log("（虚拟机那边断开了）"));
  // The whole tree got the stop; the background child dies with it (no guessed wait: we
  // watch for its end, bounded).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (alive(grandchild) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(grandchild));
  EXPECT_EQ(running_->load(), 0);
}

// A command that leaves a child holding its output: its status comes once the drain time after
// its end has run out, after everything it wrote (more than the client's window) and without
// waiting for the child.
TEST_F(OpenSsh, AChildHoldingTheOutputDoesNotHoldTheStatusNorCutTheOutput) {
  const auto t0 = std::chrono::steady_clock::now();
  // The background sleep inherits the output streams and keeps them open after the shell has
  // exited with 3. Its number goes to a file, so standard output holds nothing but "a".
  auto r = ssh({}, "head -c 3000000 /dev/zero | tr '\\0' a; sleep 120 & echo $! > child.pid; exit 3");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out.size(), 3'000'000u);
  EXPECT_EQ(r.out.find_first_not_of('a'), std::string::npos);
  // The limit lies well below the 120 seconds of the sleep, so a server that waited for the child
  // to close the output could not pass.
  EXPECT_LT(took, std::chrono::seconds(60));
  const int child = std::atoi(slurp(root_ / "child.pid").c_str());
  // atoi gives 0 for a missing or empty file, and kill with 0 would signal the test's own process
  // group.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(alive(child));  // not waited for, and not stopped either
  ::kill(child, SIGKILL);
}

TEST_F(OpenSsh, KilledCommandReportsItsSignal) {
  // A host process ended by a signal reports the shell's form of it, 128 + the signal.
  auto r = ssh({}, "echo before; kill -9 $$");
  EXPECT_EQ(r.out, "before\n");
  // Signal 9 gives 128 + 9 = 137.
  EXPECT_EQ(r.exit_code, 137);
}

TEST_F(OpenSsh, OnlyThePinnedKeyLogsIn) {
  auto other = pexil::hostx::generate_ed25519();
  ASSERT_TRUE(other);
  auto k2 = data_.path() / "other";
  std::ofstream(k2) << other->private_key;
  ::chmod(k2.c_str(), 0600);
  // The key is well formed but not the one the server was given, so only the comparison of keys
  // can refuse it.
  auto r = ssh({}, "touch got-in", std::nullopt, k2);
  // ssh exits with 255 for errors of its own, which tells a failed login from a command's status.
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_FALSE(fs::exists(root_ / "got-in"));
  EXPECT_TRUE(wait_log("测试机：本机执行拒绝了一次登录"));
  // Password login is not offered at all.
  r = ssh({"-o", "PreferredAuthentications=password,keyboard-interactive"}, "true");
  EXPECT_EQ(r.exit_code, 255);
  // When a login fails, ssh lists the methods the server would accept, so the name must appear in
  // its message.
  EXPECT_NE(r.err.find("publickey"), std::string::npos) << r.err;
}

TEST_F(OpenSsh, RefusesForwardingOtherSubsystemsAndBrokenHandshakes) {
  // -W asks the server to open a connection to that address instead of running a command.
  auto r = ssh({"-W", "127.0.0.1:9"}, "");
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.err.find("forwarding failed"), std::string::npos) << r.err;
  // With -s the last argument names a subsystem. This one differs from the supported "sftp" only
  // in case, so the name has to match exactly.
  r = ssh({"-s"}, "SFTP");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("subsystem request failed"), std::string::npos) << r.err;
  // A peer that goes away before its identification line.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  EXPECT_TRUE(wait_log("本机执行的一条连接握手失败："));
}

TEST_F(OpenSsh, DownloadVerbFetchesIntoTheSharedFolder) {
  auto served = data_.path() / "served";
  fs::create_directories(served / "rel");
  std::string body(3'000'000, 'q');
  std::ofstream(served / "rel" / "agent.bin", std::ios::binary) << body;
  Spec http{"/usr/bin/python3"};
  // Port 0 lets the system choose a free port, and -u keeps Python from buffering the line that
  // reports it, which the loop below waits for.
  http.args = {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", served.string()};
  auto srv = pexil::proc::Child::start(http, {pexil::proc::Stdio::Null, pexil::proc::Stdio::Pipe,
                                              pexil::proc::Stdio::Null});
  ASSERT_TRUE(srv);
  std::string line;
  char ch;
  while (::read(srv->stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
  auto port = line.substr(line.find(" port ") + 6);
  port = port.substr(0, port.find(' '));
  std::string base = "http://127.0.0.1:" + port + "/";
  ::setenv("PEXIL_RELEASE_BASE", base.c_str(), 1);
  const std::string digest = pexil::crypto::sha256_hex(body);

  // The verb takes the address, the expected SHA-256 and the expected size. The finished file is
  // stored under its digest.
  auto r = ssh({}, " pexil-fetch " + base + "rel/agent.bin " + digest + " 3000000");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(slurp(data_.path() / "share" / ".pexil-dl" / digest), body);
  // 3,000,000 bytes are about 2.86 MiB, which the log gives as a whole number, cut and not rounded
  // up.
  EXPECT_TRUE(wait_log("测试机：经宿主下载完成，2 MB"));

  r = ssh({}, "pexil-fetch " + base + "rel/agent.bin " + std::string(64, '0') + " 3000000");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "PEXIL [宿主·下载] 校验不符\n");
  r = ssh({}, "pexil-fetch " + base + "rel/missing " + std::string(64, '1') + " 3000000");
  EXPECT_EQ(r.err, "PEXIL [宿主·下载] 下载服务器返回 404 Not Found\n");
  // The digest is right and its file is already in the folder from the first fetch, yet the size
  // given here still has to be respected.
  r = ssh({}, "pexil-fetch " + base + "rel/agent.bin " + digest + " 100");
  EXPECT_EQ(r.err, "PEXIL [宿主·下载] 文件比预期的大\n");
  r = ssh({}, "pexil-fetch https://elsewhere.test/x " + digest + " 1");
  EXPECT_EQ(r.err, "PEXIL [宿主·下载] 只能下载 " + base + " 下面的文件\n");
  // The refused and failed downloads above must not leave partial files behind.
  std::size_t parts = 0;
  for (const auto& e : fs::directory_iterator(data_.path() / "share" / ".pexil-dl"))
    parts += e.path().extension() == ".part";
  EXPECT_EQ(parts, 0u);
  ::unsetenv("PEXIL_RELEASE_BASE");
  srv->kill_tree();
  (void)srv->wait();
}

TEST_F(OpenSsh, ScpBothWays) {
  std::string content(3'000'001, '\0');
  // The second term keeps the pattern from repeating every 256 bytes: index 0 gives 0, while index
  // 256 gives 1792 + 1, which is 1 modulo 256. Blocks that were swapped or sent twice would
  // therefore show in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  auto local = data_.path() / "up.bin";
  std::ofstream(local, std::ios::binary) << content;
  auto r = scp(local.string(), remote("up.bin"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(slurp(root_ / "up.bin"), content);
  // The upload used a relative remote name; this one is absolute, so both forms are covered.
  r = scp(remote((root_ / "up.bin").string()), (data_.path() / "down.bin").string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(slurp(data_.path() / "down.bin"), content);
  r = scp(remote("missing.bin"), (data_.path() / "x").string());
  EXPECT_NE(r.exit_code, 0);
}

TEST_F(OpenSsh, SftpBatchFileOperations) {
  std::ofstream(data_.path() / "a.txt") << "hello sftp\n";
  auto r = sftp_batch(
      "mkdir d\n"
      "put a.txt d/a.txt\n"
      "rename d/a.txt d/b.txt\n"
      "get d/b.txt got.txt\n"
      "ls -l d/b.txt\n"
      "-symlink d/b.txt d/link\n"
      "put a.txt gone.txt\n"
      "rm gone.txt\n"
      "ls -l d\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(slurp(root_ / "d" / "b.txt"), "hello sftp\n");
  EXPECT_FALSE(fs::exists(root_ / "d" / "a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "gone.txt"));
  EXPECT_EQ(slurp(data_.path() / "got.txt"), "hello sftp\n");
  // The 11 is the size of "hello sftp" with its newline.
  EXPECT_NE(r.out.find("-rwxrwxrwx 0 0 0 11 "), std::string::npos) << r.out;
  // The "-" before symlink lets the batch go on after this refusal, which is why the exit status
  // above is still 0.
  EXPECT_NE(r.err.find("Operation unsupported"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root_ / "d" / "link"));
  // A failing command ends the batch with a failure status.
  r = sftp_batch("get no-such-file\n");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
}

TEST_F(OpenSsh, SftpListsTenThousandEntriesCompletely) {
  auto big = root_ / "big";
  fs::create_directories(big);
  // The names alone come to 298,890 bytes, more than the 262,144 that OpenSSH's sftp takes in one
  // message, so the listing has to be continued over several replies.
  for (int i = 0; i < 10000; ++i) std::ofstream(big / ("entry-with-a-longish-name-" + std::to_string(i)));
  auto r = sftp_batch("ls -1 big\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::size_t lines = 0;
  for (char c : r.out) lines += c == '\n';
  EXPECT_EQ(lines, 10000u + 1u);  // the echoed command line and one line per entry
  EXPECT_NE(r.out.find("entry-with-a-longish-name-9999\n"), std::string::npos);
}

TEST_F(OpenSsh, SshfsMount) {
  if (!pexil::proc::which("sshfs") || !fs::exists("/dev/fuse") || !pexil::proc::which("fusermount3"))
    GTEST_SKIP() << "sshfs or FUSE is not available here";
  auto mnt = data_.path() / "mnt";
  fs::create_directories(mnt);
  std::ofstream(root_ / "m.txt") << "mounted";
  Spec s{"sshfs"};
  s.args = {"-F", "/dev/null", "-p", std::to_string(server_->port()), "-o", "IdentityFile=" + key_.string(),
            "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
            "-o", "UserKnownHostsFile=" + (data_.path() / "known_hosts").string(),
            "-o", "StrictHostKeyChecking=yes", "vmuser@127.0.0.1:" + root_.string(), mnt.string()};
  s.timeout = std::chrono::seconds(30);
  auto r = pexil::proc::run(s);
  // Having the programs and the device does not mean that mounting is allowed, as in many
  // containers, so a failed mount skips the test.
  if (!r || r->exit_code != 0) GTEST_SKIP() << "FUSE mounts are not permitted here: " << (r ? r->err : "");
  EXPECT_EQ(slurp(mnt / "m.txt"), "mounted");
  // The unmount that follows comes before the check on the server's side, so that the written data
  // has left the mount by then.
  std::ofstream(mnt / "w.txt") << "written through the mount";
  (void)pexil::proc::run(Spec{"fusermount3", {"-u", mnt.string()}});
  EXPECT_EQ(slurp(root_ / "w.txt"), "written through the mount");
}

// Keep-alives every 400 ms here, so that a silent peer is found in a moment.
class OpenSshKeepAlive : public OpenSsh {
 protected:
  pexil::hostx::ServerConfig config(std::string host_key) const override {
    pexil::hostx::ServerConfig c{std::move(host_key)};
    c.keepalive_ms = 400;
    return c;
  }
};

TEST_F(OpenSshKeepAlive, AnsweringPeerStaysAndASilentOneIsDropped) {
  Spec s{"ssh"};
  s.args = common(key_);
  s.args.insert(s.args.end(), {"-p", std::to_string(server_->port()), "vmuser@127.0.0.1", "cat"});
  auto child = pexil::proc::Child::start(s, {pexil::proc::Stdio::Pipe, pexil::proc::Stdio::Pipe,
                                             pexil::proc::Stdio::Null});
  ASSERT_TRUE(child);
  // Blocks until cat has sent the line back. If the stream ends first, it returns what has arrived
  // so far and the comparison fails.
  auto echo = [&](const std::string& text) {
    EXPECT_TRUE(child->write_stdin(text + "\n"));
    std::string line;
    char ch;
    while (::read(child->stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  };
  EXPECT_EQ(echo("one"), "one");
  // Five intervals of quiet: the client answers every keep-alive and the command goes on.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(echo("two"), "two");
  // This has to be checked before the client is stopped below, which is meant to produce the very
  // same line.
  for (const auto& e : pexil::log::recent(500))
    EXPECT_EQ(e.msg.find("对方没有回应保活"), std::string::npos);
  // A client that stops answering is dropped, and its host command ends.
  ::kill(child->pid(), SIGSTOP);
  // The kernel keeps a stopped process's TCP connection open, so the server sees no end of stream.
  // Only the unanswered keep-alives reveal that the client is silent.
  EXPECT_TRUE(wait_log("对方没有回应保活"));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running_->load() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(running_->load(), 0);
  // A stopped process acts on signals other than SIGKILL only once it continues, so SIGCONT
  // follows before the wait.
  child->kill_tree();
  ::kill(child->pid(), SIGCONT);
  (void)child->wait();
}

}  // namespace
