#pragma once
// The user's system proxy and proxy variables while the host proxy runs in the system-proxy
// take: reading and judging the desktop's proxy settings, pointing them at the client,
// taking the user's own values as a snapshot in hostproxy.json and putting them back, and
// the variables of the user's session environment. All blocking; asynchronous callers run
// them on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>

#include "pexil/base/error.hpp"
#include "pexil/hostproxy/settings.hpp"
#include "pexil/platform/sysproxy.hpp"

namespace pexil::hostproxy {

// The desktop's manual-proxy state as the client judges it.
struct SystemProxyView {
  std::string address;  // the configuration script's address, else the manual proxies
  bool enabled = false;
  bool pac = false;     // an automatic configuration is in force
  platform::ProxyHost http, https;
  bool operator==(const SystemProxyView&) const = default;
};

// The bypass list the client sets beside its own proxy.
const std::vector<std::string>& own_bypass_list();

std::optional<platform::DesktopProxy> read_system_proxy();
SystemProxyView view_of(const std::optional<platform::DesktopProxy>& d);
SystemProxyView current_system_proxy();
// The client's own proxy for that port: enabled, no configuration script, and the http and
// https proxies exactly 127.0.0.1 at that port.
bool is_own_proxy(const SystemProxyView& view, std::uint16_t port);

// Points the desktop's proxy at 127.0.0.1:<port>; all or nothing.
Status set_system_proxy(std::uint16_t port);
// The settings with every proxy that is the client's own at that port taken out (a manual
// setting left with no proxy at all reads as none): what another program changed only in
// part never brings the client's dead port back when it is put back.
std::optional<platform::DesktopProxy> without_own(std::optional<platform::DesktopProxy> d, std::uint16_t port);
// The user's values as a snapshot; every field null when they cannot be read.
Saved snapshot_of(const std::optional<platform::DesktopProxy>& d);
Saved read_saved_snapshot();
// Writes a snapshot back (a snapshot that holds nothing resets the settings to their defaults).
Status put_back_snapshot(const Saved& saved);

// Puts the user's own settings back when the client's are still in force and a snapshot
// exists, and clears the variables the client wrote. The snapshot goes once it is written
// back, or when someone else has changed the settings since; one that cannot be written now
// stays for the next restore. The client's own setting with no snapshot is switched off.
// Never fails; writes hostproxy.json only when there was something to do.
void restore_system_proxy();

// The user's HTTP_PROXY and HTTPS_PROXY (and their lower-case twins) pointed at the proxy,
// NO_PROXY only when the user has none; true when written.
bool set_user_proxy_env(std::uint16_t port);
// Removes those that still hold the client's values; true when the file could be rewritten.
bool clear_user_proxy_env(std::uint16_t port);

}  // namespace pexil::hostproxy
