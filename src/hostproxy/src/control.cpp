// The running core's controller: node choice and the latency test.
#include "pexil/hostproxy/control.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "pexil/base/log.hpp"
#include "pexil/hostproxy/config.hpp"
#include "pexil/hostproxy/status.hpp"

namespace pexil::hostproxy {

using namespace std::chrono_literals;

namespace {

// Talks to the running core over its HTTP controller, to set the member the selector uses and to
// measure node latency. select_proxy asks current_pick for a member name and hands it to
// controller_send. test_nodes starts workers that share one ProbeRun and take names from it until
// none are left, then compares each node with its -pub twin. It returns a prefer_pub set, and
// current_pick falls back on the one in hp.members when the core's delays settle nothing.
std::string reply_status_text(const net::ControllerReply& r) {
  return r.reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, r.reason);
}

}  // namespace

rt::Task<Status> controller_send(json::Value body, std::string path, std::uint16_t ctl_port, std::string secret) {
  auto send = net::controller_request(net::CoreController{ctl_port, std::move(secret)}, "PUT", std::move(path),
                                      json::dump(body), 12000ms);
  PEXIL_CO_AWAIT(auto r, std::move(send));
  if (r.status < 200 || r.status > 299) co_return fail(reply_status_text(r));
  co_return Status{};
}

// A pick that is not a number gives auto without asking the core. Otherwise the delays the core
// holds decide between the node and its twin, and when they cannot, the stored prefer_pub does. A
// failed or malformed reply counts as undecided.
rt::Task<std::string> current_pick(HostProxyRuntime& hp, std::string pick, std::uint16_t ctl_port, std::string secret) {
  const auto id = parse_pick(pick);
  if (!id) co_return "auto";
  const std::string plain = "n-" + std::to_string(*id);
  const std::string twin = plain + "-pub";
  const net::CoreController ctl{ctl_port, secret};
  std::optional<bool> choose_twin;
  auto get = net::controller_get(ctl, "/proxies");
  auto reply = co_await std::move(get);
  if (reply) {
    auto body = json::Value::parse(*reply, nullptr, false);
    if (!body.is_discarded() && body.is_object() && body.contains("proxies") && body["proxies"].is_object() &&
        body["proxies"].contains(twin)) {
      const auto& proxies = body["proxies"];
      auto d1 = proxies.contains(plain) ? last_delay(proxies[plain]) : std::nullopt;
      auto d2 = last_delay(proxies[twin]);
      // A delay of 0 is a failed measurement. With 120 for the plain outbound and 80 for the twin,
      // the twin wins; on a tie the plain one stays.
      const bool ok1 = d1 && *d1 != 0, ok2 = d2 && *d2 != 0;
      if (ok1 && ok2) choose_twin = *d2 < *d1;
      else if (ok2) choose_twin = true;
      else if (ok1 && d2) choose_twin = false;  // the twin was measured and failed
      // A twin not measured yet decides nothing: the last latency test's verdict holds.

    }
  }
  if (!choose_twin) choose_twin = hp.members.lock()->prefer_pub.count(*id) != 0;
  if (!*choose_twin) co_return plain;
  // The stored preference may name a twin this core does not have, so it is looked up first, and
  // the plain outbound serves when that fails.
  auto confirm = net::controller_get(ctl, "/proxies/" + twin);
  auto known = co_await std::move(confirm);
  co_return known ? twin : plain;
}

// Best effort: a failed request is ignored and the selector keeps the member it had.
rt::Task<void> select_proxy(HostProxyRuntime& hp, std::uint16_t ctl_port, std::string secret, std::string pick) {
  auto resolve = current_pick(hp, std::move(pick), ctl_port, secret);
  std::string member = co_await std::move(resolve);
  auto send = controller_send(json::Value{{"name", member}}, "/proxies/proxy", ctl_port, std::move(secret));
  (void)co_await std::move(send);
}

namespace {

struct Probe {
  bool present = true;
  std::uint32_t delay = 0;
};

rt::Task<Probe> probe_one(std::string name, std::string test_url, net::CoreController ctl) {
  std::string path = fmt::format("/proxies/{}/delay?timeout=5000&url={}", name, test_url);
  auto req = net::controller_request(std::move(ctl), "GET", std::move(path), std::nullopt, 10000ms);
  auto r = co_await std::move(req);
  Probe p;
  // No reply counts as present but unreachable; only a 404 marks the name as unknown to the core.
  if (!r) co_return p;
  if (r->status == 404) {
    p.present = false;
    co_return p;
  }
  auto body = json::Value::parse(r->body, nullptr, false);
  if (!body.is_discarded() && body.is_object() && body.contains("delay")) {
    const auto& d = body["delay"];
    if (d.is_number_unsigned()) p.delay = static_cast<std::uint32_t>(d.get<std::uint64_t>());
    else if (d.is_number_integer() && d.get<std::int64_t>() >= 0) p.delay = static_cast<std::uint32_t>(d.get<std::int64_t>());
  }
  co_return p;
}

// What the probes share: the names, the next one to start, and the results by name.
struct ProbeRun {
  std::vector<std::string> names;
  std::size_t next = 0;
  std::mutex mu;
  std::map<std::string, Probe> results;
  std::string test_url;
  net::CoreController ctl;
  // At most 32 workers send one message each, so try_send does not find the 64 places full.
  asio::experimental::concurrent_channel<void(std::error_code, bool)> done{rt::executor(), 64};
};

rt::Task<void> probe_worker(std::shared_ptr<ProbeRun> run) {
  for (;;) {
    std::string name;
    {
      // The lock covers taking a name and, later, storing a result, but not the wait for the
      // probe, so workers run side by side.
      std::lock_guard<std::mutex> l(run->mu);
      if (run->next >= run->names.size()) break;
      name = run->names[run->next++];
    }
    auto one = probe_one(name, run->test_url, run->ctl);
    Probe p = co_await std::move(one);
    std::lock_guard<std::mutex> l(run->mu);
    run->results[name] = p;
  }
  run->done.try_send(std::error_code(), true);
}

}  // namespace

// Each id gives two names, since an id does not tell whether its node has a twin; a missing one
// comes back as 404. 20 ids make 40 names and 32 workers. With no ids no worker starts and the
// result is empty.
rt::Task<NodeTest> test_nodes(std::vector<std::int64_t> ids, std::uint16_t ctl_port, std::string secret) {
  auto run = std::make_shared<ProbeRun>();
  run->test_url = net::encode_test_url(net::CONNECTIVITY_TEST_URL);
  run->ctl = net::CoreController{ctl_port, std::move(secret)};
  for (auto id : ids) {
    run->names.push_back("n-" + std::to_string(id));
    run->names.push_back("n-" + std::to_string(id) + "-pub");
  }
  const std::size_t workers = std::min<std::size_t>(32, run->names.size());
  for (std::size_t i = 0; i < workers; ++i) rt::spawn(probe_worker(run));
  for (std::size_t i = 0; i < workers; ++i)
    (void)co_await run->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));

  NodeTest out;
  std::size_t ok = 0, dns = 0, pub_only = 0, air_only = 0;
  std::lock_guard<std::mutex> l(run->mu);
  auto result = [&](const std::string& name) -> Probe {
    auto it = run->results.find(name);
    return it == run->results.end() ? Probe{false, 0} : it->second;
  };
  for (auto id : ids) {
    const Probe plain = result("n-" + std::to_string(id));
    const Probe twin = result("n-" + std::to_string(id) + "-pub");
    const bool w1 = plain.present && plain.delay != 0, w2 = twin.present && twin.delay != 0;
    std::uint32_t ms = 0;
    if (twin.present) ++dns;
    if (w1) {
      ++ok;
      ms = plain.delay;
      if (twin.present && !w2) ++air_only;
      // Plain 120 and twin 80 give 80 and a preference for the twin. An id where both fail is
      // still listed, with latency 0.
      if (w2 && twin.delay < plain.delay) {
        ms = twin.delay;
        out.prefer_pub.insert(id);
      }
    } else if (w2) {
      ++ok;
      ++pub_only;
      ms = twin.delay;
      out.prefer_pub.insert(id);
    }
    out.latency[id] = ms;
  }
  log::info("proxy", fmt::format("测速：{} 个节点通 {} 个；有机场 DNS 的 {} 个里，只有公共 DNS 解析的通 {} 个，只有机场 DNS 解析的通 {} 个",
                                    ids.size(), ok, dns, pub_only, air_only));
  co_return out;
}

}  // namespace pexil::hostproxy
