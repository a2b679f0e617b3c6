#pragma once
// Texts that the bridge set-up writes into a machine, and the small functions that shape them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pexil/base/text.hpp"
#include "pexil/hostx/hostx.hpp"

namespace pexil::hostx {

// POSIX single quoting: the shell reads the result back as exactly `text`.
using text::shell_quote;

// What the texts written into the machine tell the coding agent and the user about the host,
// and the host clipboard commands they carry: they follow the shell that runs host commands.
struct HostTexts {
  std::string_view os;        // the host's operating system
  std::string_view language;  // what host scripts are written in
  std::string_view tag;       // the here-document tag of a host script
  std::string_view example;   // an example host command line
  std::string_view paste;     // the session launcher's paste hint
  std::string_view clip_cmd;  // sets the host clipboard to the text on standard input
  std::string_view img_cmd;   // prints the host clipboard's image as base64 PNG, or exits 1
};
extern const HostTexts kPosixHost;
// The texts for the shell that runs host commands here (the user's login shell).
const HostTexts& host_texts();

// The managed instruction block for the coding agents' global instruction files. An empty
// mount sentence gives the plain variant.
std::string doc_block(std::string_view host_dir, std::string_view vm_path,
                      std::string_view mount_sentence, const HostTexts& host = host_texts());

// The block's mount sentence line (with its newline) for the mount under ~/Host.
std::string mount_sentence(std::string_view mount_name);

// The machine's OpenSSH client configuration for the bridge listening on `port` in the machine.
std::string ssh_config_text(std::uint16_t port);

// The machine's known_hosts line for the bridge's server key ("ssh-ed25519 AAAA...").
std::string known_hosts_line(std::uint16_t port, std::string_view server_key);

// The coding agent's key-binding document (one line, no newline).
std::string_view keybindings_json();

// The ~/.bashrc line that puts ~/.local/bin on PATH, without a newline.
std::string_view bashrc_path_line();

// Marker ending the .bashrc line, and the markers of the managed block.
inline constexpr std::string_view kBashrcTag = "# pexil-hostx-path";
inline constexpr std::string_view kBlockStart = "<!-- pexil-hostx:start -->";
inline constexpr std::string_view kBlockEnd = "<!-- pexil-hostx:end -->";

// The name under ~/Host for the host working directory: its last component, "project" when it
// has none; "/", "'" and control characters become "_".
std::string mount_name(std::string_view host_dir);

// One placeholder of a machine-side template. A value is data and is put in shell-quoted;
// code is a text of our own (a function body) and is put in as it stands.
struct Placeholder {
  enum class Kind { Value, Code };
  std::string_view name;  // e.g. "__CLI__"
  std::string text;
  Kind kind = Kind::Value;
};

// Fills every occurrence of each placeholder, in the order given; text put in is not searched
// again, so a value that looks like a placeholder stays as it is.
std::string fill_template(std::string_view tmpl, std::span<const Placeholder> values);

// The coding agent publisher's release address.
inline constexpr std::string_view kReleaseBase =
    "https://storage.googleapis.com/claude-code-dist-86c565f3-f756-42ad-8dfa-d59b1c096819/"
    "claude-code-releases";
// The release address the machine's scripts fetch from and the host's download verb accepts:
// kReleaseBase, or PEXIL_RELEASE_BASE without its final "/" when that is set.
std::string release_address();

// A machine-side template of vm/hostx as built into the client ("" for an unknown name).
std::string_view vm_template(std::string_view file);

// The machine-side scripts, filled. `cli_names` are the host command names ("claude", "cc").
std::string session_script(std::span<const std::string> cli_names, const HostTexts& host = host_texts());
std::string prepare_script();
std::string teardown_script();
std::string clip_script();
std::string hostx_script();
// The managed-block removal function, for the set-up script.
std::string strip_block_function();

}  // namespace pexil::hostx
