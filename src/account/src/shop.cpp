// Plans, orders and the payment page, and bills.
#include <fmt/format.h>

#include "pexil/account/account.hpp"
#include "pexil/api/calls.hpp"
#include "pexil/api/url.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/util.hpp"
#include "pexil/api/service.hpp"

namespace pexil::account {

// Fetches plans and bills, creates and looks up orders, and shows an order's payment page in the
// browser. The member requests first take the current session from api_ and end with its error if
// there is none. The check below guards both ways to the browser, create_order and
// reopen_pay_page, because open_in_browser itself tests nothing. It accepts https with a usable
// host and leaves every other scheme to is_local_http_url.
bool is_allowed_pay_url(std::string_view url) {
  // A URL holds no white space or control characters; such a text is no address.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  if (!url.starts_with("https://")) return api::is_local_http_url(url);
  auto a = api::parse_authority(url, "https://");
  // "[]" is a bracketed host with nothing inside; it is not an empty string, so it needs its own
  // test.
  return a && !a->host.empty() && a->host != "[]";
}

Result<json::Value> order_reply(const Result<Order>& r) {
  if (!r) return std::unexpected(r.error());
  return json::to_value(*r);
}

rt::Task<Result<Order>> order_request(api::SessionPtr s, std::string method, std::string path,
                                      std::optional<json::Value> body, std::optional<std::string> idempotency_key) {
  // make_call gets a pointer into body, which lives in this coroutine's frame; without a body it
  // gets null.
  api::Call call =
      api::make_call(std::move(method), std::move(path), body ? &*body : nullptr, std::move(idempotency_key));
  auto task = api::fetch<Order>(std::move(s), std::move(call));
  co_return co_await std::move(task);
}

template <class T>
rt::Task<Result<T>> Account::get_record(std::string path) {
  PEXIL_CO_AWAIT(auto s, api_.current_session());
  api::Call call = api::make_call("GET", std::move(path));
  auto task = api::fetch<T>(std::move(s), std::move(call));
  co_return co_await std::move(task);
}

rt::Task<Status> Account::open_in_browser(std::string url) {
  // The lambda owns the address but only refers to links_, so the Account must outlive the task.
  auto open = [url = std::move(url), &browser = links_]() -> Status { return browser.open_in_browser(url); };
  co_return co_await rt::blocking(std::move(open));
}

rt::Task<Result<std::vector<Plan>>> Account::plans() {
  auto task = get_record<Plans>("/api/plans");
  PEXIL_CO_AWAIT(auto r, std::move(task));
  co_return std::move(r.plans);
}

// With a subscription id, plan_id and quantity are ignored: plan "p1", quantity 3 and subscription
// "s9" give quantity 1 and "s9". Without the subscription they give "p1" and 3.
json::Value new_order_body(const std::optional<std::string>& plan_id, std::uint32_t quantity,
                           const std::optional<std::string>& subscription_id) {
  // Members in alphabetical order, the way the service's own clients write them.
  json::Value body = json::Value::object();
  if (subscription_id) {
    body["quantity"] = 1;
    body["subscription_id"] = *subscription_id;
  } else {
    body["plan_id"] = plan_id.value_or("");
    body["quantity"] = quantity;
  }
  return body;
}

// The order already exists at the service when the address check or the browser fails; the caller
// then gets that error instead of the order. Calling again uses a new key.
rt::Task<Result<Order>> Account::create_order(std::optional<std::string> plan_id,
                                              std::uint32_t quantity, std::optional<std::string> subscription_id) {
  // One key for every send of this call, resends after a refresh or a fail-over included.
  std::string key = app::new_uuid();
  PEXIL_CO_AWAIT(auto s, api_.current_session());
  json::Value body = new_order_body(plan_id, quantity, subscription_id);
  std::string method = "POST";
  std::string path = "/api/orders";
  auto task = order_request(std::move(s), std::move(method), std::move(path), std::move(body), key);
  PEXIL_CO_AWAIT(auto order, std::move(task));
  if (subscription_id)
    log::info("pay", fmt::format("已创建续费订单 {}（订阅 {}）", order.order_id, *subscription_id));
  else
    log::info("pay", fmt::format("已创建订单 {}（{} 台）", order.order_id, quantity));
  if (!is_allowed_pay_url(order.pay_url)) co_return fail(std::string(kUnsafePayUrl));
  auto open = open_in_browser(order.pay_url);
  PEXIL_CO_AWAIT(std::ignore, std::move(open));
  co_return order;
}

rt::Task<Result<Order>> Account::order_status(std::string order_id) {
  PEXIL_CO_AWAIT(auto s, api_.current_session());
  // The id is data: encoded as one path segment, so "/" or "?" in it stay inside it.
  std::string method = "GET";
  std::string path = "/api/orders/" + api::encode_segment(order_id);
  auto task = order_request(std::move(s), std::move(method), std::move(path), std::nullopt, std::nullopt);
  co_return co_await std::move(task);
}

// Runs on the caller's thread, unlike open_in_browser, and checks the address again because it
// comes from the caller.
Status Account::reopen_pay_page(std::string url) {
  if (!is_allowed_pay_url(url)) return fail(std::string(kUnsafePayUrl));
  return links_.open_in_browser(url);
}

rt::Task<Result<std::vector<api::BillingRecord>>> Account::billing() {
  auto task = get_record<api::Billing>("/api/billing");
  PEXIL_CO_AWAIT(auto r, std::move(task));
  co_return std::move(r.records);
}

}  // namespace pexil::account
