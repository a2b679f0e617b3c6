// The node list of /api/host-proxy and its cache in the runtime record.
#include <fmt/format.h>

#include "pexil/api/status.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostproxy/runtime.hpp"

namespace pexil::hostproxy {

namespace {
// Members 1 to 3 of the reply; the nodes are read element by element beside it.
struct StateHead {
  bool allowed = false;
  std::string reason;
  std::vector<std::string> block_domains;
};
}  // namespace

}  // namespace pexil::hostproxy

template <>
struct pexil::json::PositionalRecord<pexil::hostproxy::StateHead> : std::true_type {};
PEXIL_JSON_RECORD(pexil::hostproxy::StateHead, "HostProxyState",
                  optional("allowed", &pexil::hostproxy::StateHead::allowed),
                  optional("reason", &pexil::hostproxy::StateHead::reason),
                  optional("block_domains", &pexil::hostproxy::StateHead::block_domains));

namespace pexil::hostproxy {

void set_error(HostProxyRuntime& hp, std::string text) { hp.members.lock()->err = std::move(text); }

Error not_allowed_error(const std::string& reason) {
  return Error(fmt::format("HP_{}|代理服务现在不能用（{}）", text::to_upper_ascii(reason), reason));
}

HostProxyState read_host_proxy_state(const json::Value& reply) {
  HostProxyState st;
  if (auto head = json::from_value<StateHead>(reply)) {
    st.allowed = head->allowed;
    st.reason = std::move(head->reason);
    st.block_domains = std::move(head->block_domains);
  }
  st.nodes = api::parse_airport_nodes(reply);
  return st;
}

rt::Task<Result<HostProxyState>> fetch_nodes(HostProxyRuntime& hp, api::SessionPtr session) {
  auto sent = api::send_call(std::move(session), api::make_call("GET", "/api/host-proxy"));
  auto got = co_await std::move(sent);
  // A service that does not know the endpoint is one from before the host proxy; the page
  // reads the code, the log what the service said.
  auto old_service = [](const api::Reply& r) { return Error("HP_OLD|后台还不支持代理服务", api::check_status(r).error()); };
  Result<json::Value> reply = !got                  ? Result<json::Value>(std::unexpected(std::move(got).error()))
                              : got->status == 404 ? Result<json::Value>(fail(old_service(*got)))
                                                   : api::read_json(*got);
  if (!reply) {
    const bool cached = hp.members.lock()->nodes.has_value();
    if (!cached) set_error(hp, reply.error().chain());
    co_return std::unexpected(std::move(reply).error());
  }
  auto st = read_host_proxy_state(*reply);
  {
    auto m = hp.members.lock();
    m->nodes = st;
    m->nodes_at = clock().now();
  }
  co_return st;
}

}  // namespace pexil::hostproxy
