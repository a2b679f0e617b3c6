/*
 * Gathers what the user interface needs to know about the host proxy into one record and turns
 * that record into JSON. status_snapshot reads the runtime asynchronously and fills an HpStatus,
 * then status_json converts the finished record; HostProxy::answer runs the two in that order. The
 * records described at the end fix the JSON keys, so a new member also has to be listed there to
 * be part of that description.
 */
#pragma once
// The status object every host-proxy command answers with.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/json.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/hostproxy/runtime.hpp"
#include "pexil/hostproxy/settings.hpp"

namespace pexil::hostproxy {

// One node as the status lists it. A reader has to test `ms` for presence before looking at its
// value, since 0 does not mean a fast node.
struct HpNode {
  std::int64_t id = 0;
  std::string name;
  std::string region;
  std::optional<std::uint32_t> ms;  // 0: a measured failure; none: not measured
};

// The initial values are themselves an answer: a record that nothing filled says the platform is
// supported but that the service is neither known nor allowed.
struct HpStatus {
  bool supported = true;
  bool cli_supported = true;
  bool known = false;
  bool allowed = false;
  std::string reason;
  bool on = false;
  bool want = false;
  std::uint16_t port = 0;
  std::string mode;
  std::string pick;
  bool cli_env = false;
  bool intro_done = false;
  std::optional<std::int64_t> now_id;
  std::string now_name;
  std::optional<std::uint32_t> now_ms;
  std::vector<HpNode> nodes;
  std::string taken;
  std::string err;
  std::vector<std::string> block;
  std::string take;
  bool tun_supported = false;  // the TUN take's elevated helper is not in this build
  bool on_tun = false;
  std::vector<UserRule> rules;
  bool no_builtin = false;
  std::vector<std::string> builtin;
};

// A proxy entry's last measured delay: the "delay" of the last element of its "history", when
// that is a non-negative integer.
std::optional<std::uint32_t> last_delay(const json::Value& entry);
// Never fails: what cannot be read keeps its default.
rt::Task<HpStatus> status_snapshot(HostProxyRuntime& hp);
// Works on the finished record alone, so it neither waits nor touches the runtime.
json::Value status_json(const HpStatus& st);

}  // namespace pexil::hostproxy

// The quoted keys are separate from the C++ names: renaming a member leaves the JSON as it was
// while its string stays.
PEXIL_JSON_RECORD(pexil::hostproxy::HpNode, "HpNode", optional("id", &pexil::hostproxy::HpNode::id),
                  optional("name", &pexil::hostproxy::HpNode::name),
                  optional("region", &pexil::hostproxy::HpNode::region),
                  optional("ms", &pexil::hostproxy::HpNode::ms));
// Kept in step with the struct by hand. `nodes` and `rules` hold records themselves, described
// above and in settings.hpp, and those descriptions have to be seen before this one is used.
PEXIL_JSON_RECORD(pexil::hostproxy::HpStatus, "HpStatus", optional("supported", &pexil::hostproxy::HpStatus::supported),
                  optional("cli_supported", &pexil::hostproxy::HpStatus::cli_supported),
                  optional("known", &pexil::hostproxy::HpStatus::known),
                  optional("allowed", &pexil::hostproxy::HpStatus::allowed),
                  optional("reason", &pexil::hostproxy::HpStatus::reason),
                  optional("on", &pexil::hostproxy::HpStatus::on), optional("want", &pexil::hostproxy::HpStatus::want),
                  optional("port", &pexil::hostproxy::HpStatus::port),
                  optional("mode", &pexil::hostproxy::HpStatus::mode),
                  optional("pick", &pexil::hostproxy::HpStatus::pick),
                  optional("cli_env", &pexil::hostproxy::HpStatus::cli_env),
                  optional("intro_done", &pexil::hostproxy::HpStatus::intro_done),
                  optional("now_id", &pexil::hostproxy::HpStatus::now_id),
                  optional("now_name", &pexil::hostproxy::HpStatus::now_name),
                  optional("now_ms", &pexil::hostproxy::HpStatus::now_ms),
                  optional("nodes", &pexil::hostproxy::HpStatus::nodes),
                  optional("taken", &pexil::hostproxy::HpStatus::taken),
                  optional("err", &pexil::hostproxy::HpStatus::err),
                  optional("block", &pexil::hostproxy::HpStatus::block),
                  optional("take", &pexil::hostproxy::HpStatus::take),
                  optional("tun_supported", &pexil::hostproxy::HpStatus::tun_supported),
                  optional("on_tun", &pexil::hostproxy::HpStatus::on_tun),
                  optional("rules", &pexil::hostproxy::HpStatus::rules),
                  optional("no_builtin", &pexil::hostproxy::HpStatus::no_builtin),
                  optional("builtin", &pexil::hostproxy::HpStatus::builtin));
