// The account's commands, bound as its member functions.
#include "pexil/account/account.hpp"
#include "pexil/cmd/def.hpp"

namespace pexil::account {

// Each name list follows the order of the member function's parameters, so reordering parameters
// means reordering the names too. Commands without a list take no arguments.
void Account::bind(cmd::Registry& registry) {
  cmd::Binder b(registry, *this);
  b.def("login", &Account::login, {"server", "email", "password"});
  b.def("register", &Account::register_account, {"server", "email", "password"});
  b.def("logout", &Account::logout);
  b.def("session_info", &Account::session_info);
  b.def("account_info", &Account::account_info);
  // The page's key is "new", a C++ keyword, so the parameter it fills is called fresh.
  b.def("change_password", &Account::change_password, {"current", "new"});
  b.def("apply_boot_code", &Account::apply_boot_code, {"code"});
  b.def("plans", &Account::plans);
  b.def("create_order", &Account::create_order, {"planId", "quantity", "subscriptionId"});
  b.def("order_status", &Account::order_status, {"orderId"});
  // This member returns a plain Status, not a task, and is marked as blocking.
  b.def("reopen_pay_page", &Account::reopen_pay_page, {"url"}, cmd::blocking);
  b.def("billing", &Account::billing);
  b.def("subscriptions", &Account::subscriptions);
  b.def("cloud_devices", &Account::cloud_devices);
  b.def("release_cloud_device", &Account::release_cloud_device, {"deviceId"});
}

}  // namespace pexil::account
