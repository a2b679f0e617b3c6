// The host proxy's status object.
#include "pexil/hostproxy/status.hpp"
#include "pexil/platform/elevate.hpp"

#include "pexil/hostproxy/config.hpp"
#include "pexil/hostproxy/sysproxy.hpp"

namespace pexil::hostproxy {

// Takes the newest entry, the last of the history: delays 80 then 120 give 120. A delay of 0 is
// passed on as it is, and the caller has to sort it out. Anything of an unexpected shape gives no
// value.
std::optional<std::uint32_t> last_delay(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto h = entry.find("history");
  if (h == entry.end() || !h->is_array() || h->empty()) return std::nullopt;
  const auto& last = h->back();
  if (!last.is_object()) return std::nullopt;
  auto d = last.find("delay");
  if (d == last.end() || !d->is_number_integer()) return std::nullopt;
  if (d->is_number_unsigned()) return static_cast<std::uint32_t>(d->get<std::uint64_t>());
  const auto v = d->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

namespace {
// Hands back a shared null value when the name is absent, so lookups can be chained without
// checks. Otherwise the reference points into proxies, which must outlive it.
const json::Value& member(const json::Value& proxies, const std::string& name) {
  static const json::Value none;
  if (!proxies.is_object()) return none;
  auto it = proxies.find(name);
  return it == proxies.end() ? none : *it;
}
std::string now_of(const json::Value& entry) {
  if (!entry.is_object()) return "";
  auto n = entry.find("now");
  return n != entry.end() && n->is_string() ? n->get<std::string>() : std::string();
}
}  // namespace

rt::Task<HpStatus> status_snapshot(HostProxyRuntime& hp) {
  HpStatus st;
  bool sys_running = false;
  {
    // Read under the run's lock, which a start or a stop holds until it has stored its run, its
    // error and the user's choice: the snapshot shows one of them whole, never half of one.
    auto running = co_await hp.running.lock();
    const HostProxySettings s = load_settings();
    std::string err;
    std::optional<HostProxyState> nodes;
    std::map<std::int64_t, std::uint32_t> latency;
    {
      // Copied out under a short lock, so the members are not held during the controller request
      // below.
      auto m = hp.members.lock();
      err = m->err;
      nodes = m->nodes;
      latency = m->latency;
    }
    st.want = s.on;
    // The configured port stands only while nothing runs; a run replaces it below with the port it
    // really uses.
    st.port = effective_port(s);
    st.mode = mode_name(s.mode);
    st.pick = s.pick.empty() ? "auto" : s.pick;
    st.cli_env = s.cli_env;
    st.intro_done = s.intro_done;
    st.take = tun_take(s) ? "tun" : "sys";
    st.tun_supported = platform::elevation_available();
    st.rules = s.rules;
    st.no_builtin = s.no_builtin;
    st.err = std::move(err);
    st.builtin = builtin_direct();
    auto table = [&](std::int64_t id) -> std::optional<std::uint32_t> {
      auto it = latency.find(id);
      if (it == latency.end()) return std::nullopt;
      return it->second;
    };
    if (nodes) {
      st.known = true;
      st.allowed = nodes->allowed;
      st.reason = nodes->reason;
      st.block = nodes->block_domains;
      for (const auto& n : nodes->nodes) st.nodes.push_back(HpNode{n.id, n.name, n.region, table(n.id)});
    }
    if (*running) {
      // The reference stays good across the co_await because the run's lock is held to the end of
      // this block.
      const RunningProxy& run = **running;
      st.on = true;
      st.port = run.port;
      st.on_tun = run.take == RunningProxy::Take::Tun;
      sys_running = !st.on_tun;
      auto get = net::controller_get(net::CoreController{run.ctl_port, run.secret}, "/proxies");
      auto reply = co_await std::move(get);
      if (reply) {
        // Parsing without exceptions marks bad text as discarded. It is then turned into null,
        // every lookup below finds nothing, and the nodes fall back to the latency table.
        json::Value body = json::Value::parse(*reply, nullptr, false);
        if (body.is_discarded()) body = nullptr;
        const json::Value proxies = body.is_object() && body.contains("proxies") ? body["proxies"] : json::Value();
        for (auto& n : st.nodes) {
          const std::string tag = "n-" + std::to_string(n.id);
          auto a = last_delay(member(proxies, tag));
          auto b = last_delay(member(proxies, tag + "-pub"));
          // The lower nonzero delay of the node's two entries wins: 120 and 80 give 80, while 0
          // and 95 give 95. When both are 0 or absent, the stored latency is used.
          std::optional<std::uint32_t> best;
          for (auto d : {a, b})
            if (d && *d != 0 && (!best || *d < *best)) best = d;
          n.ms = best ? best : table(n.id);
        }
        std::string now = now_of(member(proxies, "proxy"));
        // A choice of "auto" names another group, so one more step is needed to reach the node it
        // picked.
        if (now == "auto") now = now_of(member(proxies, "auto"));
        // Both entries of a node count as that node: "n-7-pub" becomes "n-7", which matches id 7.
        if (now.ends_with("-pub")) now.resize(now.size() - 4);
        for (const auto& n : st.nodes)
          if ("n-" + std::to_string(n.id) == now) {
            st.now_id = n.id;
            st.now_name = n.name;
            st.now_ms = n.ms;
            break;
          }
      }
    }
  }
  // Done after the run's lock is released, so reading the desktop's settings does not hold up a
  // start or a stop. A TUN run skips it.
  if (sys_running) {
    SystemProxyView view;
    try {
      view = co_await rt::blocking([] { return current_system_proxy(); });
    } catch (...) {
      // Read as disabled.
    }
    // Filled only when the system proxy is not ours: the other address, or "-" when no proxy is in
    // force.
    if (!is_own_proxy(view, st.port)) st.taken = view.enabled ? view.address : "-";
  }
  co_return st;
}

json::Value status_json(const HpStatus& st) { return json::to_value(st); }

}  // namespace pexil::hostproxy
