/*
 * Plain value records, each tied to its JSON form by a mapping further down that pairs a key with
 * a member. Plans, Subs and CloudDevices stand for the outer object of a list reply; the
 * subscription and device calls fetch that wrapper and hand on only the vector inside. SessionInfo
 * and BootCodeReply are filled by Account itself as answers to its commands. A new field needs
 * both a member and a line in the mapping, since the mapping names its members one by one.
 */
#pragma once
// Records of the account and shop: what the service sends for plans, orders,
// subscriptions and devices, and what the account commands answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/json.hpp"

namespace pexil::account {

struct Plan {
  std::string id;
  std::string name;
  std::uint64_t price_cents = 0;
  std::string period;
  bool operator==(const Plan&) const = default;
};

// The outer object of the plans reply, {"plans": [...]}.
struct Plans {
  std::vector<Plan> plans;
};

struct Order {
  std::string order_id;
  std::string status;
  std::string pay_url;  // absent: empty
  // Compares every member, so a field added later takes part without a change here.
  bool operator==(const Order&) const = default;
};

struct Subscription {
  std::string id;
  std::string plan_id;
  std::string plan_name;
  std::string status;
  std::int64_t expires_at = 0;
  bool auto_renew = false;
  std::uint64_t price_cents = 0;
  // This and device_id may be missing from a reply; the subscription then reads as not in use,
  // with an empty id.
  bool in_use = false;
  std::string device_id;
  bool operator==(const Subscription&) const = default;
};

struct Subs {
  std::vector<Subscription> subscriptions;
};

struct CloudDevice {
  std::string device_id;
  std::string name;
  std::int64_t created = 0;
  std::string status;
  // Account::cloud_devices sets this through mark_local for every device, so a value sent by the
  // service does not survive.
  bool local = false;
  bool operator==(const CloudDevice&) const = default;
};

struct CloudDevices {
  std::vector<CloudDevice> devices;
};

struct SessionInfo {
  bool logged_in = false;
  std::string email;
  std::string server_url;
  std::string app_version;
  // Account::session_info never assigns this, so its reply carries the default.
  std::string platform = "windows";
};

struct BootCodeReply {
  std::vector<std::string> api;
  // The first address in api that passed the health probe, or none when no address did.
  std::optional<std::string> reachable;
  bool newer = false;
};

}  // namespace pexil::account

PEXIL_JSON_RECORD(pexil::account::Plan, "Plan",
                  required("id", &pexil::account::Plan::id),
                  required("name", &pexil::account::Plan::name),
                  required("price_cents", &pexil::account::Plan::price_cents),
                  required("period", &pexil::account::Plan::period));
PEXIL_JSON_RECORD(pexil::account::Plans, "Plans", required("plans", &pexil::account::Plans::plans));
// An order without a payment address is still a valid record, which is why pay_url alone is
// optional here.
PEXIL_JSON_RECORD(pexil::account::Order, "Order",
                  required("order_id", &pexil::account::Order::order_id),
                  required("status", &pexil::account::Order::status),
                  optional("pay_url", &pexil::account::Order::pay_url));
PEXIL_JSON_RECORD(pexil::account::Subscription, "Subscription",
                  required("id", &pexil::account::Subscription::id),
                  required("plan_id", &pexil::account::Subscription::plan_id),
                  required("plan_name", &pexil::account::Subscription::plan_name),
                  required("status", &pexil::account::Subscription::status),
                  required("expires_at", &pexil::account::Subscription::expires_at),
                  required("auto_renew", &pexil::account::Subscription::auto_renew),
                  required("price_cents", &pexil::account::Subscription::price_cents),
                  optional("in_use", &pexil::account::Subscription::in_use),
                  optional("device_id", &pexil::account::Subscription::device_id));
PEXIL_JSON_RECORD(pexil::account::Subs, "Subs",
                  required("subscriptions", &pexil::account::Subs::subscriptions));
// Only the id must be present: {"device_id": "a1"} is enough for a device, and the other members
// keep their defaults.
PEXIL_JSON_RECORD(pexil::account::CloudDevice, "CloudDevice",
                  required("device_id", &pexil::account::CloudDevice::device_id),
                  optional("name", &pexil::account::CloudDevice::name),
                  optional("created", &pexil::account::CloudDevice::created),
                  optional("status", &pexil::account::CloudDevice::status),
                  optional("local", &pexil::account::CloudDevice::local));
PEXIL_JSON_RECORD(pexil::account::CloudDevices, "CloudDevices",
                  required("devices", &pexil::account::CloudDevices::devices));
PEXIL_JSON_RECORD(pexil::account::SessionInfo, "SessionInfo",
                  required("logged_in", &pexil::account::SessionInfo::logged_in),
                  required("email", &pexil::account::SessionInfo::email),
                  required("server_url", &pexil::account::SessionInfo::server_url),
                  required("app_version", &pexil::account::SessionInfo::app_version),
                  required("platform", &pexil::account::SessionInfo::platform));
// The key "reachable" is listed as required although its member is an optional.
PEXIL_JSON_RECORD(pexil::account::BootCodeReply, "BootCodeReply",
                  required("api", &pexil::account::BootCodeReply::api),
                  required("reachable", &pexil::account::BootCodeReply::reachable),
                  required("newer", &pexil::account::BootCodeReply::newer));
