// One generation of the bridge in a machine: connect, remote forward, one set-up script, ready,
// then serve and watch until the settings change or the connection ends.
#include <fmt/format.h>

#include <filesystem>

#include "pexil/base/log.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostx/config_texts.hpp"
#include "pexil/hostx/hostx.hpp"

namespace pexil::hostx {

namespace {

// Both ends are included, so there are ten ports to try, 22022 to 22031. They are ports on the
// machine, not on this host.
constexpr std::uint16_t kFirstPort = 22022;
// The bridge's status tells the page its connection failures by their codes.
constexpr ConnectTexts kBridgeTexts{.key_changed_code = "HX_HOST_KEY_CHANGED",
                                    .timeout_code = "VM_SSH_TIMEOUT",
                                    .refused_code = "VM_SSH_REFUSED",
                                    .unreachable_code = "VM_SSH_UNREACHABLE",
                                    .unreadable_key_code = "VM_HOST_KEY_UNREADABLE"};
constexpr std::uint16_t kLastPort = 22031;

std::string q(std::string_view s) { return shell_quote(s); }

// `put FILE MODE TEXT`: the file replaced whole through a fresh temporary file beside it, so
// a reader never sees half of it and two writers never share a temporary file.
constexpr std::string_view kPut = R"(put() {
  local t
  t=$(mktemp "$1.pexil.XXXXXX") || return 1
  if printf '%s' "$3" >"$t" && chmod "$2" -- "$t" && mv -f -- "$t" "$1"; then return 0; fi
  rm -f -- "$t"
  return 1
}
)";

}  // namespace

// Builds one bash text. Values from the inputs go through q, so bash takes each as a single word
// whatever characters it holds. There is no set -e, so a failing step does not stop the later
// ones.
std::string setup_script(const SetupInputs& in) {
  std::string s;
  // set -u ends the script on an unset variable such as HOME. The umask keeps the folders and
  // temporary files created from here on to their owner until it is relaxed further down.
  s += "set -u\numask 077\nd=\"$HOME/.pexil/host\"\n";
  s += kPut;
  // The previous generation's mount and connection master.
  s += "if [ -f \"$d/mount\" ]; then\n"
       "  m0=$(cat -- \"$d/mount\")\n"
       "  if [ -n \"$m0\" ]; then fusermount3 -u -- \"$m0\" 2>/dev/null || fusermount -u -- \"$m0\" 2>/dev/null; fi\n"
       "fi\n";
  // This must run before the config is overwritten and the mux-* sockets are removed, since ssh
  // needs both to reach the old master. Its input is /dev/null because bash -s reads this script
  // from standard input, and ssh would swallow the rest of it.
  s += "if [ -f \"$d/config\" ]; then ssh -F \"$d/config\" -O exit host </dev/null >/dev/null 2>&1; fi\n";
  // The mount record goes as well, so it exists afterwards only if this run's sshfs succeeds, and
  // the next generation does not try to unmount a folder that was never mounted.
  s += "rm -f -- \"$d\"/mux-* \"$d/mount\"\n";
  s += "mkdir -p -- \"$d\" \"$HOME/.local/bin\"\n";
  // These three go in before sshfs runs, because it connects through this config. Mode 600 matters
  // for the identity, as ssh ignores a private key that others can read.
  s += "put \"$d/config\" 600 " + q(in.config) + "\n";
  s += "put \"$d/identity\" 600 " + q(in.identity) + "\n";
  s += "put \"$d/known_hosts\" 600 " + q(in.known_hosts) + "\n";
  s += "umask 022\n";
  s += "put \"$HOME/.local/bin/hostx\" 755 " + q(hostx_script()) + "\n";
  s += "put \"$d/claude-session\" 755 " + q(session_script(in.cli_names)) + "\n";
  s += "put \"$d/command\" 644 " + q(in.command.empty() ? std::string("claude") : in.command) + "\n";
  s += "put \"$d/prepare\" 755 " + q(prepare_script()) + "\n";
  s += "mkdir -p -- \"$d/clip\"\n";
  // Kept in a shell variable so the text appears once in the script although two files receive it.
  s += "clip=" + q(clip_script()) + "\n";
  s += "put \"$d/clip/xclip\" 755 \"$clip\"\nput \"$d/clip/xsel\" 755 \"$clip\"\n";
  s += "put \"$d/host-clip-cmd\" 644 " + q(host_texts().clip_cmd) + "\n";
  s += "put \"$d/host-img-cmd\" 644 " + q(host_texts().img_cmd) + "\n";
  // An existing keybindings file is left as it is: without alt+v in it, only a line in session.log
  // says so. The default text is written only where there is no file.
  s += "kb=\"$HOME/.claude/keybindings.json\"\n"
       "if [ ! -e \"$kb\" ]; then\n"
       "  mkdir -p -- \"$HOME/.claude\"\n"
       "  put \"$kb\" 644 " + q(std::string(keybindings_json()) + "\n") + "\n"
       "elif ! grep -q 'alt+v' -- \"$kb\" 2>/dev/null; then\n"
       "  printf '%s 已有 %s，没加 Alt+V 粘贴图片\\n' \"$(date '+%F %T')\" \"$kb\" >>\"$d/session.log\"\n"
       "fi\n";
  // Started in its own session with all three streams redirected, so the script can finish without
  // waiting for it and the background job cannot read the script's remaining text.
  s += "setsid nohup \"$d/prepare\" </dev/null >/dev/null 2>&1 &\n";
  // Lines ending in " pexil-host" are dropped before the current key is appended. readlink makes
  // the replacement land on a symlink's target instead of the link, and chmod --reference keeps
  // the file's mode. The semicolon after grep matters: grep exits 1 when it prints nothing, as
  // with an empty file, and the key must still be written.
  if (!in.cli_key_line.empty()) {
    s += "umask 077\nmkdir -p -- \"$HOME/.ssh\"\nak=\"$HOME/.ssh/authorized_keys\"\n"
         "[ -e \"$ak\" ] || : >\"$ak\"\n"
         "akr=$(readlink -f -- \"$ak\") && akt=$(mktemp \"$akr.pexil.XXXXXX\") && {\n"
         "  { grep -v ' pexil-host$' -- \"$akr\"; printf '%s\\n' " + q(in.cli_key_line) + "; } >\"$akt\" &&\n"
         "  chmod --reference=\"$akr\" -- \"$akt\" && mv -f -- \"$akt\" \"$akr\" || rm -f -- \"$akt\"\n"
         "}\numask 022\n";
  }
  s += "[ -e \"$HOME/.bashrc\" ] || : >\"$HOME/.bashrc\"\n"
       "grep -q '# pexil-hostx-path$' -- \"$HOME/.bashrc\" || printf '%s\\n' " + q(bashrc_path_line()) +
       " >>\"$HOME/.bashrc\"\n";
  // Starts as the plain text and switches to the mounted one only after sshfs succeeds, so the
  // instruction files do not mention a mount that failed.
  s += "doc_plain=" + q(in.doc_plain) + "\ndoc_mounted=" + q(in.doc_mounted) + "\ndoc=\"$doc_plain\"\n";
  // Tests dir and not vm_path: install_in_vm fills vm_path from the user's profile folder when no
  // folder is set, and that folder is not to be mounted.
  if (!in.dir.empty()) {
    // The two quoted pieces touch, so bash joins them: the name app gives $HOME/Host/app as one
    // word.
    s += "m=\"$HOME/Host/\"" + q(in.mount_name) + "\n";
    // The outcome goes back as one output line, MOUNT= or MOUNT_FAIL=, which install_in_vm looks
    // for. The error text is cut to 300 bytes and its newlines become spaces so that it stays on
    // that line. rmdir removes the folder only if it is empty, so files already in it survive.
    s += "if command -v sshfs >/dev/null 2>&1; then\n"
         "  mkdir -p -- \"$m\"\n"
         "  if sshfs -F \"$d/config\" \"host:\"" + q(in.vm_path) + " \"$m\" -o reconnect,ServerAliveInterval=10,idmap=user,follow_symlinks </dev/null >/dev/null 2>\"$d/sshfs.err\"; then\n"
         "    printf '%s' \"$m\" >\"$d/mount\"\n"
         "    printf 'MOUNT=%s\\n' \"$m\"\n"
         "    doc=\"$doc_mounted\"\n"
         "  else\n"
         "    printf 'MOUNT_FAIL=%s\\n' \"$(head -c 300 -- \"$d/sshfs.err\" | tr '\\n' ' ')\"\n"
         "    rmdir -- \"$m\" 2>/dev/null\n"
         "  fi\n"
         "else\n"
         "  printf 'MOUNT_FAIL=%s\\n' '虚拟机里没有 sshfs（新版系统镜像自带；也可以在虚拟机里 sudo apt install sshfs）'\n"
         "fi\n";
  }
  s += strip_block_function();
  // A block without its end marker is reported by the function and that file is left alone.
  // One blank line before the block, however many generations came before.
  s += "for f in \"$HOME/.claude/CLAUDE.md\" \"$HOME/.codex/AGENTS.md\"; do\n"
       "  mkdir -p -- \"$(dirname -- \"$f\")\"\n"
       "  [ -e \"$f\" ] || : >\"$f\"\n"
       "  if strip_managed_block \"$f\"; then\n"
       "    if [ -s \"$f\" ] && [ -n \"$(tail -n 1 -- \"$f\")\" ]; then printf '\\n' >>\"$f\"; fi\n"
       "    printf '%s' \"$doc\" >>\"$f\"\n"
       "  fi\n"
       "done\n";
  // As the last command, it also sets the exit status that install_in_vm checks.
  s += "echo READY\n";
  return s;
}

// Runs for the whole life of the generation. It returns success only when the settings changed or
// the machine's record went away; a lost connection or a failed step is an error.
Status HostX::install_in_vm(const std::string& id, const VmConnInfo& info) {
  // Both pairs are new for each generation. The server's private key stays in the handler and its
  // public line goes to the machine's known_hosts; the client's private key goes to the machine
  // and its public line stays in the handler's context.
  auto server_key = PEXIL_TRY(generate_ed25519());
  auto client_key = PEXIL_TRY(generate_ed25519());
  auto active = std::make_shared<std::atomic<int>>(0);
  std::string work_dir = info.dir.empty() ? text::to_utf8_lossy(user_profile_dir().string()) : info.dir;

  auto handler = std::make_unique<BridgeHandler>();
  handler->server = std::make_shared<ServerConfig>();
  handler->server->host_key = server_key.private_key;
  handler->server->reject_delay_ms = 300;
  handler->context.work_dir = work_dir;
  handler->context.vm_name = info.name;
  handler->context.share_dir = info.share_dir;
  handler->context.client_key = client_key.public_line;
  handler->context.running = active;
  handler->context.gate = gate(id);
  handler->context.threads = connector_.threads();

  if (!info.share_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(info.share_dir) / ".pexil-dl", ec);
  }

  auto conn = PEXIL_TRY(connector_.connect(id, info, std::move(handler), kBridgeTexts));
  std::uint16_t port = 0;
  // The first port accepted wins: if 22022 is refused and 22023 accepted, port is 22023. Zero
  // afterwards means none was. This comes before the script, whose config and known_hosts both
  // carry the port.
  for (std::uint16_t p = kFirstPort; p <= kLastPort; ++p)
    if (conn->listen(p)) {
      port = p;
      break;
    }
  if (port == 0) {
    conn->disconnect();
    return fail(fmt::format("虚拟机拒绝监听 {}–{} 端口（端口都被占用，或虚拟机系统还没更新到允许转发的版本）", kFirstPort,
                            kLastPort));
  }

  install_launchers_once();
  std::string key_line;
  // A failure here is only logged: key_line stays empty, and setup_script then leaves
  // authorized_keys alone.
  if (auto k = ensure_vm_key()) key_line = *k;
  else log::warn("hostx", "宿主命令 pexil-claude 的密钥生成失败：" + k.error().chain());

  SetupInputs in;
  in.config = ssh_config_text(port);
  in.identity = client_key.private_key;
  in.known_hosts = known_hosts_line(port, server_key.public_line);
  in.cli_names = configured_names();
  in.command = info.cmd;
  in.cli_key_line = key_line;
  in.dir = info.dir;
  in.vm_path = to_vm_path(work_dir);
  in.mount_name = mount_name(work_dir);
  in.doc_plain = doc_block(work_dir, in.vm_path, "");
  in.doc_mounted = doc_block(work_dir, in.vm_path, mount_sentence(in.mount_name));
  auto ran = PEXIL_TRY(conn->run_script("bash -s", setup_script(in)));
  if (ran.code != 0) {
    conn->disconnect();
    return fail(fmt::format("在虚拟机里写入配置失败（退出码 {}）：{}", ran.code,
                            text::clip(text::trim_unicode(ran.output), 2000)));
  }
  std::string mount;
  if (auto m = parse_mount_line(ran.output, "MOUNT=")) mount = std::string(text::trim_unicode(*m));
  if (auto f = parse_mount_line(ran.output, "MOUNT_FAIL="))
    log::warn("hostx", info.name + "：项目目录没有挂进虚拟机：" + *f);
  // An instruction file whose managed block lacks its end marker was left alone.
  for (std::string_view rest = ran.output; !rest.empty();) {
    // On a last line without a newline, nl is npos: substr takes all that is left, and rest
    // becomes empty, which ends the loop.
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The prefix is eight bytes in UTF-8, five letters and a three-byte full-width colon, hence
    // substr(8).
    if (line.starts_with("PEXIL：")) log::warn("hostx", info.name + "：" + std::string(text::trim(line.substr(8))));
  }
  // Logged once the record says "ok" and vms.txt lists it: whoever reads the line finds the
  // bridge ready. A list not written has said so itself.
  const std::string mounted = mount.empty() ? std::string() : "，挂载到 " + mount;
  if (auto listed = set_ready(id, port, std::move(mount), active); listed && *listed)
    log::info("hostx", fmt::format("{}：本机执行已就绪：虚拟机 127.0.0.1:{}，工作目录 {}{}", info.name, port, work_dir,
                                      mounted));

  for (;;) {
    // False means the connection is gone. Otherwise control comes back at the watch interval to
    // compare the settings.
    if (!conn->serve_for(connector_.timing().watch))
      return fail_coded("HX_SSH_CLOSED", conn->silent() ? "和虚拟机的 ssh 连接断开了：虚拟机那边连续 3 次没有回应保活"
                                                        : "和虚拟机的 ssh 连接断开了");
    auto now = vm_connection_info(id);
    // Only these three settings end the generation; a changed name or share folder does not by
    // itself.
    if (!now || now->enabled != info.enabled || now->dir != info.dir || now->cmd != info.cmd) {
      conn->disconnect();
      return {};
    }
  }
}

// Connects without a forward handler, since nothing is served here. A script that could not be run
// and one that ran with a non-zero code come back as different errors.
Status HostX::run_teardown(const std::string& id, const VmConnInfo& info) {
  auto conn = PEXIL_TRY(connector_.connect(id, info, nullptr, kBridgeTexts));
  auto ran = conn->run_script("bash -s", teardown_script());
  if (!ran) return std::unexpected(ran.error());  // dropped without a disconnect message
  conn->disconnect();
  if (ran->code != 0)
    return fail(fmt::format("退出码 {}：{}", ran->code, text::trim_unicode(ran->output)));
  return {};
}

// The quit is checked after the attempt, because a quit during it shows up as an ordinary failure
// and would be reported as one.
void HostX::teardown_in_vm(const std::string& id, const VmConnInfo& info, log::Pending& told) {
  auto r = run_teardown(id, info);
  if (connector_.quitting()) return;  // cut short by the exit: nothing to tell
  if (r)
    told.info("hostx", fmt::format("{}：本机执行已关闭，虚拟机里的配置已删除", info.name));
  else
    told.warn("hostx", fmt::format("{}：本机执行已关闭，但没能删掉虚拟机里的配置（下次关机后即失效）：{}", info.name,
                                      r.error().chain()));
}

}  // namespace pexil::hostx
