// The node list: the lenient reading of /api/host-proxy and its cache.
#include <gtest/gtest.h>

#include "api/sim_service.hpp"
#include "hp_fixture.hpp"
#include "pexil/hostproxy/runtime.hpp"

namespace pexil::test {
namespace {

using hostproxy::read_host_proxy_state;

json::Value parse(std::string_view text) { return json::Value::parse(text); }

TEST(HostProxyNodes, ReadsTheReplyLeniently) {
  struct Case {
    const char* reply;
    bool allowed;
    std::string reason;
    std::vector<std::string> block;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {R"({"allowed": true, "nodes": [{"id": 1, "outbound": {"type": "direct"}}]})", true, "", {}, {1}},
      {R"({})", false, "", {}, {}},
      {R"([true])", true, "", {}, {}},
      {R"([true, "r", ["a"], 5])", false, "", {}, {}},
      {R"("x")", false, "", {}, {}},
      {R"({"allowed": false, "reason": "no_sub", "block_domains": ["x.com"]})", false, "no_sub", {"x.com"}, {}},
      // A record that does not read still brings the nodes that do.
      {R"({"allowed": "yes", "nodes": [{"id": 3, "outbound": {"type": "direct"}}]})", false, "", {}, {3}},
      // Nodes: each on its own; equal ids all kept; the array form.
      {R"({"allowed": true, "nodes": [
           {"outbound": {"type": "direct"}},
           {"id": 1.5, "outbound": {"type": "direct"}},
           {"id": 2, "outbound": "socks://x"},
           {"id": 4, "name": null, "outbound": {"type": "direct"}},
           {"id": 5, "outbound": {"type": "direct"}, "id": 5},
           {"id": -9223372036854775808, "outbound": {"type": "direct"}},
           {"id": 7, "outbound": {"type": "direct"}},
           {"id": 7, "outbound": {"type": "direct"}},
           [8, "八", "jp", {"type": "direct"}],
           [9, "九", "jp", {"type": "direct"}, ["udp://1.1.1.1:53"]],
           [10, "十", "jp"],
           [11, "x", "y", {"type": "direct"}, [], 1],
           9]})",
       true, "", {}, {5, INT64_MIN, 7, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    auto st = read_host_proxy_state(parse(c.reply));
    EXPECT_EQ(st.allowed, c.allowed) << c.reply;
    EXPECT_EQ(st.reason, c.reason) << c.reply;
    EXPECT_EQ(st.block_domains, c.block) << c.reply;
    std::vector<std::int64_t> ids;
    for (const auto& n : st.nodes) ids.push_back(n.id);
    EXPECT_EQ(ids, c.ids) << c.reply;
  }
  // The node's own DNS servers travel in its outbound, replacing what the service put there.
  auto st = read_host_proxy_state(parse(R"({"nodes": [
      {"id": 1, "outbound": {"type": "socks", "_pexil_dns": ["old"]}, "dns": ["udp://1.1.1.1:53", "tls://9.9.9.9:853"]},
      {"id": 2, "outbound": {"type": "socks"}, "dns": []}]})"));
  ASSERT_EQ(st.nodes.size(), 2u);
  EXPECT_EQ(st.nodes[0].outbound["_pexil_dns"], parse(R"(["udp://1.1.1.1:53", "tls://9.9.9.9:853"])"));
  EXPECT_FALSE(st.nodes[1].outbound.contains("_pexil_dns"));
}

// Before the first answer a failure is also the status error; once a list is cached it is not.
TEST_F(HostProxyFixture, FetchCachesAndReportsFailuresUntilTheFirstSuccess) {
  auto& hp = runtime();
  sim().script(json::Value{{"match", {{"path", "/api/host-proxy"}}}, {"times", 1}, {"reply", {{"status", 404}}}});
  auto first = rt::block_on(hostproxy::fetch_nodes(hp, session()));
  ASSERT_FALSE(first);
  // The page reads the code; the log what the service said.
  EXPECT_EQ(first.error().code(), "HP_OLD");
  EXPECT_EQ(first.error().logged(), "后台还不支持代理服务: 服务器返回 404 Not Found");
  EXPECT_TRUE(hp.members.lock()->err.starts_with("HP_OLD|后台还不支持代理服务")) << hp.members.lock()->err;
  EXPECT_FALSE(hp.members.lock()->nodes);

  sim().script(json::Value{{"match", {{"path", "/api/host-proxy"}}}, {"times", 1},
                           {"reply", {{"status", 500}, {"json", {{"error", "后台出错了"}}}}}});
  auto second = rt::block_on(hostproxy::fetch_nodes(hp, session()));
  ASSERT_FALSE(second);
  EXPECT_EQ(hp.members.lock()->err, "后台出错了");

  auto ok = rt::block_on(hostproxy::fetch_nodes(hp, session()));
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_TRUE(ok->allowed);
  EXPECT_EQ(hp.members.lock()->err, "后台出错了");  // a success leaves the old text
  EXPECT_TRUE(hp.members.lock()->nodes_at);
  const auto cached = hp.members.lock()->nodes->nodes.size();
  EXPECT_EQ(cached, ok->nodes.size());

  sim().script(json::Value{{"match", {{"path", "/api/host-proxy"}}}, {"times", 1}, {"reply", {{"status", 404}}}});
  set_error(hp, "");
  EXPECT_FALSE(rt::block_on(hostproxy::fetch_nodes(hp, session())));
  EXPECT_EQ(hp.members.lock()->err, "");  // a list is cached: the failure is not the status
  EXPECT_EQ(hp.members.lock()->nodes->nodes.size(), cached);
}

}  // namespace
}  // namespace pexil::test
