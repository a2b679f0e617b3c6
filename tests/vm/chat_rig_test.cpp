// The chat's machine side on the test machine (sim/machine/sshd-rig): the chat host program and
// the stand-in agent run for vmuser over real SSH, the way the client runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/sshd_rig.hpp"

namespace {

namespace fs = std::filesystem;
using pexil::test::eventually;
using pexil::test::free_port;
using pexil::test::Rig;
using pexil::test::slurp;

constexpr const char* kSid = "0b9f6e2a-4c1d-4e8f-9a7b-3c5d2e1f0a9b";
// The tilde is passed on unexpanded; the shell that runs the remote command line, the same one
// that handles the pipe in the start command, turns it into the login user's home.
constexpr const char* kProgram = "~/.pexil/chat/pexil-chat";

TEST(ChatHostProgram, TheProgramRunsSessionsWithTheStandInAgentOverSsh) {
  Rig rig(free_port(), "chat-rig-pw");
  rig.start();
  rig.install_chat(true);
  auto key = rig.dir() / "id";
  auto keygen = pexil::proc::run({.program = "ssh-keygen", .args = {"-q", "-t", "ed25519", "-N", "", "-f", key.string()}});
  ASSERT_TRUE(keygen && keygen->success());
  fs::create_directories(rig.home() / ".ssh");
  // sshd looks the public key up here, so the key pair must exist and this file must be written
  // before the first login.
  std::ofstream(rig.home() / ".ssh/authorized_keys") << slurp(key.string() + ".pub");
  rig.trust_host_key();

  auto status = rig.login(key, {kProgram, "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("\"claude\": \"" + (rig.home() / ".local/bin/claude").string() + "\""), std::string::npos)
      << status.out;

  // The session process outlives the SSH channel that started it; the channel ends at once.
  auto opts = std::string(R"({"cwd":"~/proj","first":{"type":"user","uuid":"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f",)")
              + R"("message":{"role":"user","content":"你好"}}})";
  // The options go in on standard input, and -w0 keeps base64 from wrapping them, so the program
  // gets one unbroken line.
  auto start = rig.login(key, {"base64 -w0 |", kProgram, "start", kSid, "-"}, opts);
  ASSERT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "ok started\n");
  auto out = rig.home() / ".pexil/chat" / (std::string(kSid) + ".out");
  // The start command has returned before the agent's answer is written, so the output file is
  // polled until the result appears.
  ASSERT_TRUE(eventually([&] { return slurp(out).find("\"result\":\"收到：你好\"") != std::string::npos; }))
      << slurp(out);

  EXPECT_EQ(rig.login(key, {kProgram, "stop", kSid}).out, "ok\n");
  // Attaching after the stop replays a finished file: the exit record is already in it, so the
  // whole reply can be compared with the file plus the closing detached line.
  auto replay = rig.login(key, {kProgram, "attach", kSid, "none", "0"});
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  EXPECT_EQ(replay.out, slurp(out) + "{\"type\": \"pexil\", \"event\": \"detached\"}\n");
  EXPECT_NE(replay.out.find(R"({"event": "exit", "code": 0, "stopped": true, "stderr": "", "type": "pexil"})"),
            std::string::npos);
  auto list = rig.login(key, {kProgram, "list"});
  // The title was never sent as such; it is the text of the first message.
  EXPECT_NE(list.out.find(std::string("{\"id\": \"") + kSid + "\", \"title\": \"你好\""), std::string::npos)
      << list.out;
}

}  // namespace
