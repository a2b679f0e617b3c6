// The command bodies of the account and shop, and the hooks into later subsystems.
#include "pexil/account/account.hpp"
#include "pexil/app/command.hpp"
#include "pexil/ui/look.hpp"

namespace pexil::account {

namespace {

rt::Task<void> nothing(AppState&) { co_return; }

Hooks defaults() {
  Hooks h;
  h.resume_after_login = nothing;
  h.stop_all_cores = nothing;
  h.stop_all_forwarders = nothing;
  h.stop_host_proxy = nothing;
  h.open_url_in_browser = [](const std::string& url) { return commands::open_url_in_browser(url); };
  return h;
}

Hooks& hook_table() {
  static Hooks h = defaults();
  return h;
}

cmd::Reply null_or(const Status& st) {
  if (!st) return std::unexpected(st.error());
  return json::Value(nullptr);
}

template <class T>
cmd::Reply value_or(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return json::to_value(*r);
}

// Each body is a named coroutine taking its arguments by value, so no frame refers to
// a closure or an argument object that ends before it.
rt::Task<cmd::Reply> login_body(cmd::Ctx c, cmd::Args a) {
  auto task = login(c.state, a.str("server"), a.str("email"), a.str("password"));
  auto r = co_await std::move(task);
  co_return null_or(r);
}

rt::Task<cmd::Reply> register_body(cmd::Ctx c, cmd::Args a) {
  auto task = register_account(c.state, a.str("server"), a.str("email"), a.str("password"));
  auto r = co_await std::move(task);
  co_return null_or(r);
}

rt::Task<cmd::Reply> logout_body(cmd::Ctx c, cmd::Args) {
  auto task = logout(c.state);
  co_await std::move(task);
  co_return json::Value(nullptr);
}

rt::Task<cmd::Reply> session_info_body(cmd::Ctx c, cmd::Args) {
  auto task = session_info(c.state);
  auto info = co_await std::move(task);
  co_return json::to_value(info);
}

rt::Task<cmd::Reply> account_info_body(cmd::Ctx c, cmd::Args) {
  auto task = account_info(c.state);
  auto r = co_await std::move(task);
  co_return value_or(r);
}

rt::Task<cmd::Reply> change_password_body(cmd::Ctx c, cmd::Args a) {
  auto task = change_password(c.state, a.str("current"), a.str("new"));
  auto r = co_await std::move(task);
  co_return null_or(r);
}

rt::Task<cmd::Reply> apply_boot_code_body(cmd::Ctx c, cmd::Args a) {
  auto task = apply_boot_code(c.state, a.str("code"));
  auto r = co_await std::move(task);
  co_return value_or(r);
}

rt::Task<cmd::Reply> plans_body(cmd::Ctx c, cmd::Args) {
  auto task = plans(c.state);
  auto r = co_await std::move(task);
  co_return value_or(r);
}

rt::Task<cmd::Reply> create_order_body(cmd::Ctx c, cmd::Args a) {
  auto task = create_order(c.state, a.opt_str("planId"), a.u32("quantity"), a.opt_str("subscriptionId"));
  auto r = co_await std::move(task);
  co_return commands::order_reply(r);
}

rt::Task<cmd::Reply> order_status_body(cmd::Ctx c, cmd::Args a) {
  auto task = order_status(c.state, a.str("orderId"));
  auto r = co_await std::move(task);
  co_return commands::order_reply(r);
}

rt::Task<cmd::Reply> reopen_pay_page_body(cmd::Ctx, cmd::Args a) {
  auto task = reopen_pay_page(a.str("url"));
  auto r = co_await std::move(task);
  co_return null_or(r);
}

rt::Task<cmd::Reply> billing_body(cmd::Ctx c, cmd::Args) {
  auto task = billing(c.state);
  auto r = co_await std::move(task);
  co_return value_or(r);
}

rt::Task<cmd::Reply> subscriptions_body(cmd::Ctx c, cmd::Args) {
  auto task = subscriptions(c.state);
  auto r = co_await std::move(task);
  co_return value_or(r);
}

rt::Task<cmd::Reply> cloud_devices_body(cmd::Ctx c, cmd::Args) {
  auto task = cloud_devices(c.state);
  auto r = co_await std::move(task);
  co_return value_or(r);
}

rt::Task<cmd::Reply> release_cloud_device_body(cmd::Ctx c, cmd::Args a) {
  auto task = release_cloud_device(c.state, a.str("deviceId"));
  auto r = co_await std::move(task);
  co_return null_or(r);
}

}  // namespace

Hooks& hooks() { return hook_table(); }

void reset_hooks() { hook_table() = defaults(); }

void register_commands() {
  cmd::register_async("login", login_body);
  cmd::register_async("register", register_body);
  cmd::register_async("logout", logout_body);
  cmd::register_async("session_info", session_info_body);
  cmd::register_async("account_info", account_info_body);
  cmd::register_async("change_password", change_password_body);
  cmd::register_async("apply_boot_code", apply_boot_code_body);
  cmd::register_async("plans", plans_body);
  cmd::register_async("create_order", create_order_body);
  cmd::register_async("order_status", order_status_body);
  cmd::register_async("reopen_pay_page", reopen_pay_page_body);
  cmd::register_async("billing", billing_body);
  cmd::register_async("subscriptions", subscriptions_body);
  cmd::register_async("cloud_devices", cloud_devices_body);
  cmd::register_async("release_cloud_device", release_cloud_device_body);
}

}  // namespace pexil::account
