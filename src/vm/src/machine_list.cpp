// The machine list (list_vms): each machine of the store as VirtualBox, its agent, its routes,
// its LAN services, its host bridge and the network watcher see it.
#include "pexil/vm/machine_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "pexil/app/app_state.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/api/session.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"
#include "pexil/app/store.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/images/delta.hpp"
#include "pexil/net/net.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/guest.hpp"
#include "pexil/vm/share.hpp"
#include "pexil/vm/vm.hpp"

namespace pexil::vm {

// "2026.10.25" gives {2026, 10, 25}. The result has at least one number: empty text gives {0}, and
// a piece without leading digits counts as 0.
std::vector<std::uint32_t> parse_version(std::string_view v) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (true) {
    auto dot = v.find('.', start);
    auto piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t n = 0;
    bool overflow = false;
    for (char c : piece) {
      // A piece ends at its first non-digit, so "25-beta" counts as 25.
      if (c < '0' || c > '9') break;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      // Testing after each digit keeps n far below the 64-bit limit. A piece that does not fit 32
      // bits counts as 0, not as a wrapped number.
      if (n > 0xFFFFFFFFull) {
        overflow = true;
        break;
      }
    }
    out.push_back(overflow ? 0 : static_cast<std::uint32_t>(n));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// A key that was not reported and one reported empty look the same to the caller.
std::string status_value(const std::map<std::string, std::string>& props, std::string_view key) {
  auto it = props.find("/pexil/status/" + std::string(key));
  return it == props.end() ? std::string() : it->second;
}


namespace {

// Both separators split and empty pieces are dropped, so doubled, leading and trailing slashes
// make no difference to a comparison.
std::vector<std::string> path_parts(std::string_view p) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : p) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before the next piece is
      // gathered.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Compares number by number, not as text, so 2026.9.30 is older than 2026.10.25. The shorter
// version is filled up with zeros, which makes 2026.10 equal to 2026.10.0.
bool version_at_least(std::string_view have, std::string_view want) {
  auto a = parse_version(have), b = parse_version(want);
  const auto n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = i < a.size() ? a[i] : 0u, y = i < b.size() ? b[i] : 0u;
    if (x != y) return x > y;
  }
  return true;
}

// Stored names that net::parse_route_kind does not recognise are left out of the reply.
json::Value routes_json(const std::vector<std::string>& stored) {
  json::Value out = json::Value::array();
  for (const auto& r : stored)
    if (auto k = net::parse_route_kind(r)) out.push_back(std::string(*k));
  return out;
}

// Used for every machine when VirtualBox is not installed. It carries the same keys as the entries
// of build_list, so a field added there belongs here too, or readers of the reply would find it
// only sometimes.
json::Value empty_view(const app::VmEntry& e) {
  json::Value v = json::Value::object();
  v["id"] = e.id;
  v["name"] = e.name;
  v["state"] = "missing";
  for (const char* k : {"vpn", "exit_ip", "exit_country", "exit_city", "assigned_ip", "last_error", "last_error_text",
                        "hostname", "share_dir"})
    v[k] = "";
  v["share_custom"] = false;
  v["image_version"] = "";
  v["has_data_disk"] = false;
  v["device_id"] = e.device_id;
  v["ssh_cmd"] = "";
  v["ssh_pass"] = "";
  v["lan"] = json::Value::array();
  json::Value hx = json::Value::object();
  hx["enabled"] = false;
  hx["dir"] = "";
  hx["cmd"] = "";
  hx["cli"] = json::Value::array();
  hx["status"] = "";
  hx["why"] = "";
  hx["port"] = 0;
  hx["mount"] = "";
  hx["active"] = 0;
  v["hostx"] = hx;
  v["routes"] = json::Value::array();
  v["route"] = "";
  v["route_pin"] = "";
  // Null stands for "not known", which a reader can tell from a measured false or 0.
  v["route_ok"] = nullptr;
  v["route_ms"] = nullptr;
  v["route_node"] = "";
  v["unstable"] = nullptr;
  v["airport_gone"] = false;
  return v;
}

}  // namespace

// Works on one snapshot of the state, although the build waits many times and the state may change
// meanwhile. Whatever is written back is therefore looked up again by id. Without VirtualBox every
// machine is shown as missing and nothing is queried.
rt::Task<json::Value> Machines::build_list() {
  const app::State st = store_.state();
  json::Value reply = json::Value::object();
  json::Value views = json::Value::array();
  std::string selected = st.selected;
  std::uint64_t running_count = 0;
  const bool found = vbox_.installed();

  if (!found) {
    for (const auto& e : st.vms) views.push_back(empty_view(e));
  } else {
    // One listing serves all machines, so their states come from the same moment and VirtualBox is
    // not asked again for each.
    const virtualbox::Listing l = co_await vbox_.listing();
    const auto cli = hostx_.configured_names();
    std::vector<std::pair<std::string, std::string>> fixups;
    for (const auto& e : st.vms) {
      json::Value v = json::Value::object();
      v["id"] = e.id;
      v["name"] = e.name;
      const bool running = std::find(l.running.begin(), l.running.end(), e.machine) != l.running.end();
      const bool registered = std::find(l.registered.begin(), l.registered.end(), e.machine) != l.registered.end();
      std::map<std::string, std::string> props;
      // Only a running machine is asked for its properties. For the others, and after a failed
      // read, props stays empty, so leftovers of an earlier run are not shown as current.
      if (running) {
        ++running_count;
        auto machine = e.machine;
        auto read = enumerate_status(vbox_, std::move(machine));
        auto out = co_await std::move(read);
        if (out) props = std::move(*out);
      }
      v["state"] = running ? "running" : registered ? "poweroff" : "missing";
      v["vpn"] = status_value(props, "vpn");
      v["exit_ip"] = status_value(props, "exit_ip");
      v["exit_country"] = e.exit_country;
      v["exit_city"] = e.exit_city;
      // This is the address stored for the machine, while exit_ip above is the one the machine
      // itself reports; a reader can compare the two.
      v["assigned_ip"] = e.exit_ip;
      const auto last_error = status_value(props, "last_error");
      v["last_error"] = last_error;
      v["last_error_text"] = last_error.empty() ? std::string() : app::failure_text(last_error);
      v["hostname"] = status_value(props, "hostname");
      v["share_dir"] = e.share_dir;
      // An explicitly stored folder that equals the default one does not count as custom, even if
      // it is written with other slashes.
      v["share_custom"] = !e.share_dir.empty() && !same_share_path(e.share_dir, default_share_dir().string());
      std::string image_version = e.image_version;
      if (running) {
        auto reported = images::version_core(status_value(props, "image_version"));
        // A version reported by the machine overrides the stored one in this reply and is queued
        // for saving. An empty report changes nothing.
        if (!reported.empty() && reported != e.image_version) {
          image_version = reported;
          fixups.emplace_back(e.id, reported);
        }
      }
      v["image_version"] = image_version;
      v["has_data_disk"] = !e.data_disk.empty();
      v["device_id"] = e.device_id;

      // SSH login for the host's own terminal (by the stored image version); the machine's
      // changing host keys are remembered nowhere.
      std::string ssh_cmd, ssh_pass;
      // The stored version decides, not the one just reported, so a machine whose version is
      // corrected in this build gets its login in a later one.
      const auto stored_ver = text::trim_unicode(e.image_version);
      if (e.ssh_port != 0 && !stored_ver.empty() && version_at_least(stored_ver, "2026.10.25")) {
        // The credential store may wait on another process: off the runtime's threads.
        auto read = [entry = "credential:" + st.email + ":" + e.id] { return api::read_credential(entry); };
        auto cred = co_await rt::blocking(std::move(read));
        // With no credential, or one that is not a version 4 UUID, both fields stay empty and the
        // rest of the entry is still built.
        if (cred && app::is_uuid_v4(*cred)) {
          ssh_cmd = fmt::format(
              "ssh -p {} -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR vmuser@127.0.0.1",
              e.ssh_port);
          ssh_pass = app::vm_ssh_password(*cred);
        }
      }
      v["ssh_cmd"] = ssh_cmd;
      v["ssh_pass"] = ssh_pass;

      json::Value lan = json::Value::array();
      for (const auto& s : e.lan) {
        json::Value o = json::Value::object();
        o["id"] = s.id;
        o["name"] = s.name;
        o["target"] = net::format_host_port(s.host, s.port);
        o["vm_port"] = s.vm_port;
        o["enabled"] = s.enabled;
        // A disabled service is off whatever was recorded for it. An enabled one shows its
        // recorded status, and until there is one it is waiting, with a reason that depends on
        // whether the machine runs.
        if (!s.enabled) {
          o["status"] = "off";
          o["why"] = "";
        } else if (auto r = net_.lan().stored_status(e.id + "/" + s.id)) {
          o["status"] = r->status;
          o["why"] = r->why;
          if (!r->cause.empty()) o["cause"] = r->cause;
        } else {
          o["status"] = "waiting";
          o["why"] = net::pending_reason(running, s);
        }
        lan.push_back(std::move(o));
      }
      v["lan"] = std::move(lan);

      json::Value hx = json::Value::object();
      hx["enabled"] = e.hostx.enabled;
      hx["dir"] = e.hostx.dir;
      hx["cmd"] = e.hostx.cmd;
      hx["cli"] = cli;
      if (!e.hostx.enabled) {
        hx["status"] = "off";
        hx["why"] = "";
        hx["port"] = 0;
        hx["mount"] = "";
        hx["active"] = 0;
      } else if (auto b = hostx_.session_of(e.id)) {
        hx["status"] = b->status;
        hx["why"] = b->why;
        hx["port"] = b->port;
        hx["mount"] = b->mount;
        // The counter may be absent or below zero; it is raised to 0 before the cast, since -1 as
        // an unsigned number would show as a huge count.
        hx["active"] = b->active ? static_cast<std::uint64_t>(std::max(0, b->active->load())) : std::uint64_t{0};
      } else {
        hx["status"] = "waiting";
        hx["why"] = "正在连接虚拟机";
        hx["port"] = 0;
        hx["mount"] = "";
        hx["active"] = 0;
      }
      v["hostx"] = std::move(hx);

      // The live route of a running machine's core; a core that ended with a failure has none.
      std::optional<net::CoreStatus> core;
      if (running) {
        auto query = net_.cores().info(e.id);
        core = co_await std::move(query);
        // Dropping a failed core sends all the fields below to their fallback: the stored routes,
        // no current route, and null for its health and delay.
        if (core && core->error) core.reset();
      }
      if (core) {
        v["routes"] = core->routes;
        v["route"] = core->route;
      } else {
        v["routes"] = routes_json(e.core_routes);
        v["route"] = "";
      }
      // A stored preference that is not a known route kind is shown as no pin.
      auto pin = net::parse_route_kind(e.route_pref);
      v["route_pin"] = pin ? std::string(*pin) : std::string();
      v["route_ok"] = core && core->ok ? json::Value(*core->ok) : json::Value(nullptr);
      v["route_ms"] = core && core->delay_ms ? json::Value(*core->delay_ms) : json::Value(nullptr);
      v["route_node"] = core ? core->air_node.value_or(std::string()) : std::string();

      json::Value unstable = nullptr;
      // Null means there is no current notice. seg and proxy are present only when they have a
      // value, so a reader must not expect them.
      if (auto n = diag_.current_notice(e.id)) {
        unstable = json::Value::object();
        unstable["reason"] = n->notice.reason;
        unstable["count"] = n->notice.count;
        unstable["mins"] = n->notice.mins;
        if (!n->notice.seg.empty()) unstable["seg"] = n->notice.seg;
        if (!n->notice.proxy.empty()) unstable["proxy"] = n->notice.proxy;
      }
      v["unstable"] = std::move(unstable);
      v["airport_gone"] = net_.airport_gone(e.id);
      views.push_back(std::move(v));
    }
    // All corrections go into one update after the loop, so a build writes the state at most once.
    // A machine deleted in the meantime is skipped. The result is dropped: if the write fails, a
    // later build sees the same difference and tries again.
    if (!fixups.empty()) {
      std::function<Status(app::State&)> save = [fixups = std::move(fixups)](app::State& s) -> Status {
        for (const auto& [id, ver] : fixups)
          if (auto* vm = app::find_vm(s.vms, id)) vm->image_version = ver;
        return {};
      };
      (void)co_await store_.update(std::move(save));
    }
  }

  // A selected id that is no longer listed is replaced by the first machine, or by nothing if the
  // list is empty. Only the reply changes, not the stored selection, and an empty selection stays
  // empty.
  if (!selected.empty()) {
    bool present = false;
    for (const auto& v : views)
      if (v["id"] == selected) present = true;
    if (!present) selected = views.empty() ? std::string() : views[0]["id"].get<std::string>();
  }
  reply["vms"] = std::move(views);
  reply["selected"] = selected;
  reply["running"] = running_count;
  reply["max_running"] = 3;
  reply["virtualbox_found"] = found;
  reply["template_ready"] = st.template_ready;
  reply["image_version"] = st.image_version;
  co_return reply;
}

// "C:\Share\" and "C:/Share" are the same folder here. The comparison is case-sensitive and does
// not look at the disk.
bool same_share_path(std::string_view a, std::string_view b) { return path_parts(a) == path_parts(b); }

// Callers of list_vms share builds: a caller takes the reply of the first build that starts
// after its call (never one already running, which may have read VirtualBox or the state
// before the change that made the caller ask), and every caller waiting for that build gets
// its one reply.
struct ListFlight {
  // Guards started, done and last, and is held only for short steps without a co_await. run_lock
  // is the one held across a whole build; callers is atomic and needs neither.
  std::mutex mu;
  std::uint64_t started = 0;  // builds begun so far
  std::uint64_t done = 0;     // the last build that has ended
  json::Value last;           // its reply
  rt::AsyncMutex run_lock;    // one build at a time
  std::atomic<std::size_t> callers{0};
};

// A shared_ptr remembers how to destroy its object, so its holder needs no definition of
// ListFlight.
std::shared_ptr<ListFlight> new_list_flight() { return std::make_shared<ListFlight>(); }

// Counts the caller that is building as well as those waiting for the lock.
std::size_t Machines::list_vms_callers() const { return list_flight_->callers.load(); }

// Say build 1 is running when A and B call: both want build 2. A gets the lock first, finds done
// at 1 and runs build 2; B then finds done at 2 and returns A's reply without a build of its own.
rt::Task<json::Value> Machines::list_vms() {
  auto& f = *list_flight_;
  // The destructor lowers the count on every way out, including an exception from the build.
  struct Count {
    std::atomic<std::size_t>& n;
    explicit Count(std::atomic<std::size_t>& c) : n(c) { ++n; }
    ~Count() { --n; }
  } count(f.callers);
  std::uint64_t want = 0;
  {
    std::lock_guard<std::mutex> l(f.mu);
    want = f.started + 1;  // the next build to begin; a running one is too old
  }
  // Held until this call returns, so builds never overlap and their numbers finish in order.
  auto lock = co_await f.run_lock.lock();
  std::uint64_t mine = 0;
  {
    std::lock_guard<std::mutex> l(f.mu);
    if (f.done >= want) co_return f.last;  // a build that began after this call has ended
    // The number is taken before the build starts, so a caller arriving during it asks for the
    // next one. If the build throws, done stays behind, and the next waiter runs a build itself
    // instead of taking an old reply.
    mine = ++f.started;
  }
  json::Value reply = co_await build_list();
  {
    std::lock_guard<std::mutex> l(f.mu);
    // done and last change under one lock, so a waiter that sees the new number also gets the
    // reply that belongs to it.
    f.done = mine;
    f.last = reply;
  }
  co_return reply;
}


}  // namespace pexil::vm
