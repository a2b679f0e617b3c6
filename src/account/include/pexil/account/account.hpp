#pragma once
// Account and purchases: the subsystem's object, Account, and the pure rules it uses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/account/records.hpp"
#include "pexil/api/fwd.hpp"
#include "pexil/api/http.hpp"
#include "pexil/api/records.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/fwd.hpp"

namespace pexil::account {

// What login, logout and the payment page need of the subsystems above this one (routes,
// host proxy) and of the shell (the default browser). The composition root hands its
// implementation to the constructor.
class Links {
 public:
  virtual ~Links() = default;
  // Resumes the entry forwarders and route cores of machines left running; never fails.
  virtual rt::Task<void> resume_routes() = 0;
  // Stops every route core, then every entry forwarder, waiting for every task to end;
  // never while a resumption of the routes runs.
  virtual rt::Task<void> stop_routes() = 0;
  // Stops the host proxy and restores the system proxy, leaving its saved settings alone.
  virtual rt::Task<void> stop_host_proxy() = 0;
  // Hands an address to the default browser without waiting. Blocking; runs on the pool.
  virtual Status open_in_browser(const std::string& url) = 0;
};

// ---- the pure rules ----
// Trimmed of Unicode white space at both ends, then lower-cased by the Unicode rules.
std::string normalize_email(std::string_view email);
// The account-switch guard's refusal, or none when this e-mail may log in here.
std::optional<std::string> account_switch_refusal(const app::State& st, std::string_view normalized_email);
// The body of POST /api/orders: the renewal form when a subscription is given.
json::Value new_order_body(const std::optional<std::string>& plan_id, std::uint32_t quantity,
                           const std::optional<std::string>& subscription_id);
// Marks each device local exactly when a machine of the state has its (non-empty) id.
void mark_local(std::vector<CloudDevice>& devices, const app::State& st);
// Whether a payment page address may be handed to the browser: decided on the parsed
// address, https with a host, or plain http to this computer only; never with user-info.
bool is_allowed_pay_url(std::string_view url);
// The command's reply for an order outcome.
Result<json::Value> order_reply(const Result<Order>& r);

inline constexpr std::string_view kUnsafePayUrl = "支付地址不安全，已拒绝打开";
inline constexpr std::string_view kBadDeviceId = "虚拟机 ID 不正确";
inline constexpr std::string_view kDeviceIsLocal = "这台虚拟机就在这台电脑上，请在虚拟机列表里删除它";

// ---- requests of the account's own calls ----
api::Request register_request(std::string_view base, std::string_view email, std::string_view password);
api::Request login_request(std::string_view base, std::string_view email, std::string_view password);
// POST /api/logout with the bearer token and its own 5-second limit.
api::Request logout_request(std::string_view base, std::string_view access_token);
// One authorised request read into an Order.
rt::Task<Result<Order>> order_request(api::SessionPtr s, std::string method, std::string path,
                                      std::optional<json::Value> body, std::optional<std::string> idempotency_key);
// DELETE /api/devices/<id>; the reply must be JSON and is dropped.
rt::Task<Status> delete_device(api::SessionPtr s, std::string device_id);

// The account and shop: login, registration and logout, session and account information,
// password change, configuration codes, plans, orders and the payment page, bills,
// subscriptions and cloud devices. Its commands are its member functions.
class Account {
 public:
  Account(app::Store& store, api::Service& api, Links& links) : store_(store), api_(api), links_(links) {}
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  void bind(cmd::Registry& registry);

  // ---- login, registration and logout ----
  rt::Task<Status> login(std::string server, std::string email, std::string password);
  rt::Task<Status> register_account(std::string server, std::string email, std::string password);
  rt::Task<void> logout();

  // ---- session, account, password, configuration code ----
  rt::Task<SessionInfo> session_info();
  rt::Task<Result<api::Me>> account_info();
  rt::Task<Status> change_password(std::string current, std::string fresh);
  rt::Task<Result<BootCodeReply>> apply_boot_code(std::string code);

  // ---- plans, orders, bills ----
  rt::Task<Result<std::vector<Plan>>> plans();
  rt::Task<Result<Order>> create_order(std::optional<std::string> plan_id, std::uint32_t quantity,
                                       std::optional<std::string> subscription_id);
  rt::Task<Result<Order>> order_status(std::string order_id);
  Status reopen_pay_page(std::string url);
  rt::Task<Result<std::vector<api::BillingRecord>>> billing();

  // ---- subscriptions and cloud devices ----
  rt::Task<Result<std::vector<Subscription>>> subscriptions();
  rt::Task<Result<std::vector<CloudDevice>>> cloud_devices();
  rt::Task<Status> release_cloud_device(std::string device_id);

 private:
  // The shared operation of login and registration.
  rt::Task<Status> sign_in(std::string server, std::string email, std::string password,
                           bool registration);
  rt::Task<Status> sign_in_and_resume(std::string server, std::string email, std::string password,
                                      bool registration);
  template <class T>
  rt::Task<Result<T>> get_record(std::string path);
  rt::Task<Status> open_in_browser(std::string url);
  rt::Task<Status> move_saved_server(std::string reachable);

  app::Store& store_;
  api::Service& api_;
  Links& links_;
};

}  // namespace pexil::account
