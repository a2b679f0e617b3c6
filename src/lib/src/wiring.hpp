#pragma once
// What src/lib hands the subsystems when it registers them: one implementation of each
// interface a subsystem declares for what it needs of the subsystems above it. Those that
// draw on several subsystems are written here (wiring.cpp); one that a single subsystem
// provides is that subsystem's own object.
namespace pexil::app {
class AppHandle;
}
namespace pexil::account {
class Links;
}
namespace pexil::api {
class ReleaseCheck;
}
namespace pexil::chat {
class Attention;
}
namespace pexil::net {
class HostProxyHooks;
class MonitorSinks;
}
namespace pexil::virtualbox {
class InstallerSources;
class MachineFacts;
}  // namespace pexil::virtualbox

namespace pexil::lib {

struct Wiring {
  virtualbox::MachineFacts& machines;       // route cores, LAN tunnels, host bridge, notices (here)
  virtualbox::InstallerSources& installer;  // manifest and downloader (images)
  const api::ReleaseCheck& releases;        // release signatures (update)
  account::Links& account;                  // routes, host proxy, browser (here)
  net::MonitorSinks& monitor;               // drops, daily counts, upload (diag)
  net::HostProxyHooks& host_proxy;          // system-proxy restore, resumption after login (hostproxy)
  chat::Attention& chat;                    // tray badge and notifications (here)
};

// The implementations written here are made once and kept for the rest of the process (the
// subsystems hold them); the route resumption's events go to `app`, the last one given.
Wiring make_wiring(app::AppHandle& app);

}  // namespace pexil::lib
