#include "pexil/hostx/config_texts.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>


namespace pexil::hostx {

// The desktop's own clipboard tools: wl-copy / wl-paste under Wayland, else xclip (or xsel
// for text). A copying tool stays behind to serve the selection, so its output goes nowhere:
// the bridge would otherwise wait for it. An image is taken only when the clipboard offers
// one (a text owner may answer any target with its text).
const HostTexts kPosixHost{
    .os = "Linux",
    .language = "POSIX sh (run by the login shell of the host user)",
    .tag = "SH",
    .example = "ls; git status; npm test",
    .paste = "文字按 Ctrl+Shift+V 或右键，图片按 Alt+V",
    .clip_cmd =
        "if [ -n \"${WAYLAND_DISPLAY:-}\" ] && command -v wl-copy >/dev/null 2>&1; then wl-copy >/dev/null 2>&1; "
        "elif command -v xclip >/dev/null 2>&1; then xclip -selection clipboard -i >/dev/null 2>&1; "
        "elif command -v xsel >/dev/null 2>&1; then xsel --clipboard --input >/dev/null 2>&1; "
        "else echo '这台电脑上没有 wl-copy、xclip 或 xsel，写不了剪贴板' >&2; exit 1; fi || "
        "{ echo \"写不了这台电脑的剪贴板（DISPLAY=${DISPLAY:-}）\" >&2; exit 1; }",
    .img_cmd =
        "f=$(mktemp) || exit 1; "
        "if [ -n \"${WAYLAND_DISPLAY:-}\" ] && command -v wl-paste >/dev/null 2>&1; "
        "then wl-paste --list-types 2>/dev/null | grep -qx image/png && "
        "wl-paste --no-newline --type image/png >\"$f\" 2>/dev/null; "
        "else xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -qx image/png && "
        "xclip -selection clipboard -t image/png -o >\"$f\" 2>/dev/null; fi && [ -s \"$f\" ] && base64 -w0 <\"$f\"; "
        "r=$?; rm -f -- \"$f\"; [ \"$r\" -eq 0 ] || exit 1",
};

const HostTexts& host_texts() { return kPosixHost; }

std::string mount_sentence(std::string_view name) {
  return fmt::format(
      "- The host working directory is also mounted in this VM at `~/Host/{}` (live, same "
      "files). You may read and edit files there with your own tools, but run commands on the "
      "host.\n",
      name);
}

std::string doc_block(std::string_view host_dir, std::string_view vm_path,
                      std::string_view mount, const HostTexts& host) {
  std::string b;
  b += kBlockStart;
  b += "\n## PEXIL host execution (managed by the PEXIL client; do not edit this block)\n\n";
  b += fmt::format(
      "The user's projects, files and toolchain are on their own computer (the host, {}), NOT "
      "in this Linux VM. This VM only runs you and gives you its network.\n",
      host.os);
  b += fmt::format(
      "Host working directory: the value of `$PEXIL_HOST_CWD` if that environment variable is "
      "set (the user started this session from that host folder with `pexil-claude`), "
      "otherwise `{}`. Every host command and relative host path starts there automatically.\n\n",
      host_dir);
  b += fmt::format(
      "- Run every project command, build, test, git operation and file edit on the host "
      "through SSH, with a script on standard input written in {}:\n",
      host.language);
  b += fmt::format(
      "  `ssh -F ~/.pexil/host/config host-script <<'{0}'` ... `{0}` (for example: {1}). Each "
      "call starts in the host working directory.\n",
      host.tag, host.example);
  b += "- One-liners also work: `hostx '<command>'`. Do not print or copy the key in "
       "~/.pexil/host/.\n";
  b += fmt::format(
      "- To look at a host image (a screenshot, an attachment), copy that one file here first: "
      "`scp -F ~/.pexil/host/config 'host:<file relative to the host working directory>' /tmp/` "
      "(absolute host paths look like `{}/...`), then read the copy and delete it afterwards.\n",
      vm_path);
  b += mount;
  b += "- If the host is unreachable, say so; never fall back to doing the project work inside "
       "this VM. After an interruption, report results as unknown and do not repeat side "
       "effects on your own.\n";
  b += "- Commands run with the host's own network, not this VM's. A command that blocks holds "
       "the turn until its timeout: run long-lived processes (dev servers, watchers) as "
       "background tasks, and stop them on the host when done.\n";
  b += kBlockEnd;
  b += '\n';
  return b;
}

std::string ssh_config_text(std::uint16_t port) {
  // OpenSSH takes the first value it meets: host-script's own block comes first.
  return fmt::format(
      "# PEXIL 本机执行（客户端生成，关闭时删除）\n"
      "Host host-script\n"
      "  RemoteCommand pexil-script\n"
      "  RequestTTY no\n"
      "Host host host-script\n"
      "  HostName 127.0.0.1\n"
      "  Port {}\n"
      "  User host\n"
      "  IdentityFile ~/.pexil/host/identity\n"
      "  UserKnownHostsFile ~/.pexil/host/known_hosts\n"
      "  IdentitiesOnly yes\n"
      "  BatchMode yes\n"
      "  StrictHostKeyChecking yes\n"
      "  SendEnv PEXIL_HOST_CWD\n"
      "  ServerAliveInterval 10\n"
      "  ServerAliveCountMax 3\n"
      "  ForwardAgent no\n"
      "  ClearAllForwardings yes\n"
      "  LogLevel ERROR\n"
      "  ControlMaster auto\n"
      "  ControlPath ~/.pexil/host/mux-%C\n"
      "  ControlPersist 600\n",
      port);
}

std::string known_hosts_line(std::uint16_t port, std::string_view server_key) {
  return fmt::format("[127.0.0.1]:{} {}\n", port, server_key);
}

std::string_view keybindings_json() {
  return R"({"bindings":[{"context":"Chat","bindings":{"alt+v":"chat:imagePaste"}}]})";
}

std::string_view bashrc_path_line() {
  return R"(case ":$PATH:" in *":$HOME/.local/bin:"*) ;; *) PATH="$HOME/.local/bin:$PATH" ;; esac # pexil-hostx-path)";
}

std::string mount_name(std::string_view host_dir) {
  std::string_view s = host_dir;
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.remove_suffix(1);
  auto cut = s.find_last_of("\\/");
  std::string_view last = cut == std::string_view::npos ? s : s.substr(cut + 1);
  // "C:" alone is a drive root, not a folder name.
  bool drive = last.size() == 2 && last[1] == ':' && cut == std::string_view::npos;
  if (last.empty() || drive) return "project";
  std::string out;
  for (std::size_t i = 0; i < last.size(); ++i) {
    auto c = static_cast<unsigned char>(last[i]);
    if (c == 0xC2 && i + 1 < last.size() && static_cast<unsigned char>(last[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(last[i + 1]) <= 0x9F) {
      out += '_';  // U+0080..U+009F
      ++i;
    } else if (c < 0x20 || c == 0x7F || c == '/' || c == '\'') {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string fill_template(std::string_view tmpl, std::span<const Placeholder> values) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const Placeholder* hit = nullptr;
    for (const auto& p : values) {
      if (!p.name.empty() && tmpl.substr(i).starts_with(p.name)) {
        hit = &p;
        break;
      }
    }
    if (!hit) {
      out += tmpl[i++];
      continue;
    }
    out += hit->kind == Placeholder::Kind::Value ? shell_quote(hit->text) : hit->text;
    i += hit->name.size();
  }
  return out;
}

extern const std::pair<std::string_view, std::string_view> kVmTemplates[];
extern const std::size_t kVmTemplateCount;

std::string_view vm_template(std::string_view file) {
  for (std::size_t i = 0; i < kVmTemplateCount; ++i)
    if (kVmTemplates[i].first == file) return kVmTemplates[i].second;
  return {};
}

namespace {
using Kind = Placeholder::Kind;

// The download functions with their address filled, ready to go into a script as code.
std::string via_host_function() {
  const Placeholder values[] = {{"__RELEASES__", release_address()}};
  return fill_template(vm_template("via-host.sh"), values);
}
}  // namespace

std::string release_address() {
  const char* v = std::getenv("PEXIL_RELEASE_BASE");
  std::string_view a = v && *v ? std::string_view(v) : kReleaseBase;
  while (a.ends_with('/')) a.remove_suffix(1);
  return std::string(a);
}

std::string session_script(std::span<const std::string> cli_names, const HostTexts& host) {
  std::string names;
  for (const auto& n : cli_names) names += (names.empty() ? "" : " / ") + n;
  const Placeholder values[] = {
      {"__CLI__", names},
      {"__PASTE__", std::string(host.paste)},
      {"__FIX_CLAUDE__", std::string(vm_template("fix-claude.sh")), Kind::Code},
      {"__VIA_HOST__", via_host_function(), Kind::Code},
      {"__OS__", std::string(host.os)},
      {"__HERE__", std::string(host.tag)},
      {"__LANG__", std::string(host.language)},
  };
  return fill_template(vm_template("claude-session.sh"), values);
}

std::string prepare_script() {
  const Placeholder values[] = {
      {"__FIX_CLAUDE__", std::string(vm_template("fix-claude.sh")), Kind::Code},
      {"__VIA_HOST__", via_host_function(), Kind::Code},
      {"__PROC_STAMP__", std::string(vm_template("proc-stamp.sh")), Kind::Code},
  };
  return fill_template(vm_template("prepare.sh"), values);
}

std::string strip_block_function() { return std::string(vm_template("managed-block.sh")); }

std::string teardown_script() {
  const Placeholder values[] = {{"__STRIP_BLOCK__", strip_block_function(), Kind::Code},
                                {"__PROC_STAMP__", std::string(vm_template("proc-stamp.sh")), Kind::Code}};
  return fill_template(vm_template("teardown.sh"), values);
}

std::string clip_script() { return std::string(vm_template("clip.sh")); }
std::string hostx_script() { return std::string(vm_template("hostx.sh")); }

}  // namespace pexil::hostx
