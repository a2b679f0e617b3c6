// The list of subsystems: what each is handed when it registers, its start and its stop.
#include "pexil/lib/subsystems.hpp"

#include "pexil/account/account.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/chat/feishu.hpp"
#include "pexil/desktop/clipbridge.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/hostproxy/runtime.hpp"
#include "pexil/hostproxy/sysproxy.hpp"
#include "pexil/hostx/commands.hpp"
#include "pexil/hostx/startup.hpp"
#include "pexil/hostx/threads.hpp"
#include "pexil/images/commands.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/look/look.hpp"
#include "pexil/net/startup.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/commands.hpp"
#include "pexil/vm/commands.hpp"
#include "wiring.hpp"

namespace pexil::lib {

namespace {

// Each row gives a name, the registration, then the start and the stop. The lambdas capture
// nothing, so they convert to plain function pointers and the table can be constexpr; whatever a
// subsystem needs has to come through Wiring. Rows that end early leave the remaining fields at
// Subsystem's defaults: "net" has a start and no stop, "look" has neither. "desktop" registers no
// commands and holds nullptr there, so a caller must test that field before calling it.
constexpr Subsystem kSubsystems[] = {
    {"app", [](Wiring&) { lib::register_commands(); }},
    {"look", [](Wiring&) { look::register_commands(); }},
    {"account", [](Wiring& w) { account::register_commands(w.account); }},
    {"virtualbox", [](Wiring& w) { virtualbox::register_commands(w.machines, w.installer, w.releases); }},
    {"images", [](Wiring& w) { images::register_commands(w.releases); }},
    {"vm", [](Wiring&) { vm::register_commands(); }},
    {"diag", [](Wiring&) { diag::register_commands(); }},
    {"update", [](Wiring&) { autoupdate::register_commands(); }, &autoupdate::start, &autoupdate::kill_core},
    {"hostproxy", [](Wiring&) { hostproxy::register_commands(); }, &hostproxy::start, &hostproxy::restore_system_proxy},
    {"desktop", nullptr, &clipbridge::start, &clipbridge::stop},
    {"net", [](Wiring& w) { net::register_commands(w.monitor, w.host_proxy); }, &net::start},
    {"hostx", [](Wiring&) { hostx::register_commands(); }, &hostx::start, &hostx::stop},
    {"chat", [](Wiring& w) { chat::register_commands(w.chat); }},
    {"feishu", [](Wiring&) { chat::feishu::register_commands(); }},
};

}  // namespace

// The span points at the constant table, which lives as long as the program, so callers may keep
// it.
std::span<const Subsystem> subsystems() { return kSubsystems; }

}  // namespace pexil::lib
