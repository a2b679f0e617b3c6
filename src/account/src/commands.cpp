// The command bodies of the account and shop, and the links into later subsystems.
#include "pexil/account/account.hpp"
#include "pexil/base/provided.hpp"
#include "pexil/cmd/def.hpp"

namespace pexil::account {

namespace {
Provided<Links> g_links{"account::Links"};
}  // namespace

Links& links() { return *g_links; }

void register_commands(Links& l) {
  g_links.provide(l);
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
