// The command bodies of the account and shop, and the hooks into later subsystems.
#include "pexil/platform/launch.hpp"
#include "pexil/account/account.hpp"
#include "pexil/cmd/def.hpp"

namespace pexil::account {

namespace {

rt::Task<void> nothing(AppState&) { co_return; }

Hooks defaults() {
  Hooks h;
  h.resume_after_login = nothing;
  h.stop_all_cores = nothing;
  h.stop_all_forwarders = nothing;
  h.stop_host_proxy = nothing;
  h.open_url_in_browser = [](const std::string& url) { return platform::open_url_in_browser(url); };
  return h;
}

Hooks& hook_table() {
  static Hooks h = defaults();
  return h;
}

}  // namespace

Hooks& hooks() { return hook_table(); }

void reset_hooks() { hook_table() = defaults(); }

void register_commands() {
  cmd::def("login", &login, {"server", "email", "password"});
  cmd::def("register", &register_account, {"server", "email", "password"});
  cmd::def("logout", &logout);
  cmd::def("session_info", &session_info);
  cmd::def("account_info", &account_info);
  cmd::def("change_password", &change_password, {"current", "new"});
  cmd::def("apply_boot_code", &apply_boot_code, {"code"});
  cmd::def("plans", &plans);
  cmd::def("create_order", &create_order, {"planId", "quantity", "subscriptionId"});
  cmd::def("order_status", &order_status, {"orderId"});
  cmd::def("reopen_pay_page", &reopen_pay_page, {"url"}, cmd::blocking);
  cmd::def("billing", &billing);
  cmd::def("subscriptions", &subscriptions);
  cmd::def("cloud_devices", &cloud_devices);
  cmd::def("release_cloud_device", &release_cloud_device, {"deviceId"});
}

}  // namespace pexil::account
