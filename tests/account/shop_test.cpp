// Plans, orders and the payment page, bills, subscriptions and cloud devices against
// sim/service.
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "pexil/app/util.hpp"

using namespace pexil;
using namespace pexil::test;
using json::Value;

namespace {

// Starts each test logged in, with the request log emptied after the login. Counts and indexes
// into sim.requests() therefore cover only what the test itself caused. Most replies are scripted
// for one request, after which the simulated service answers by itself again.
class Shop : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    log_in();
  }

  // Expects a failure whose text contains `part`.
  template <class R>
  void expect_failure(const R& r, const std::string& part, const std::string& what) {
    // Stops before error() is read on a result that succeeded. The ASSERT leaves only this helper,
    // so a loop in the calling test goes on with its next case.
    ASSERT_FALSE(r) << what;
    EXPECT_NE(r.error().wire().find(part), std::string::npos) << what << ": " << r.error().wire();
  }

  // A complete record as the simulated service keeps it, for patching into its data. Tests of how
  // a device list is read script their own shorter replies instead.
  Value device(const std::string& id, const std::string& name) {
    return {{"device_id", id}, {"email", "user@example.test"}, {"credential", "cred-" + id}, {"name", name},
            {"plan_id", ""}, {"subscription_id", ""}, {"created", 1700000000}, {"status", "active"}};
  }
};

// Leaves out in_use and device_id on purpose: they are optional in a reply and read as false and
// "".
Value sub(const std::string& id) {
  return {{"id", id}, {"plan_id", "monthly"}, {"plan_name", "月付"}, {"status", "active"}, {"expires_at", 1800000000},
          {"auto_renew", true}, {"price_cents", 9900}};
}

// Works on its own copy, as with() does, so one base record can be varied in many cases without
// the cases affecting each other.
Value without(Value v, const std::string& key) {
  v.erase(key);
  return v;
}

Value with(Value v, const std::string& key, Value x) {
  v[key] = std::move(x);
  return v;
}

}  // namespace

TEST_F(Shop, PlansComeAsTheServiceListsThemAndBadPricesRefuseTheList) {
  // The members are out of order and one is unknown. The expected text below has them in the
  // client's own order, without "extra".
  Value plan = {{"period", "month"}, {"price_cents", 9900}, {"name", "月付"}, {"id", "monthly"}, {"extra", 1}};
  sim.script(scripted("/api/plans", {{"json", {{"plans", {plan, with(plan, "id", "yearly")}}}}}));
  auto r = rt::block_on(acct().plans());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(json::dump(json::to_value(*r)),
            R"([{"id":"monthly","name":"月付","price_cents":9900,"period":"month"},)"
            R"({"id":"yearly","name":"月付","price_cents":9900,"period":"month"}])");

  // One bad plan refuses the whole list. A price must be a whole number of cents from 0 up, so -1
  // and 1.5 both fail and neither is rounded or clamped.
  const std::pair<Value, std::string> bad[] = {
      {{{"plans", {with(plan, "price_cents", -1)}}}, "invalid value: integer `-1`, expected u64"},
      {{{"plans", {with(plan, "price_cents", 1.5)}}}, "invalid type: floating point `1.5`, expected u64"},
      {{{"plans", {without(plan, "period")}}}, "missing field `period`"},
      {Value::object(), "missing field `plans`"},
  };
  for (const auto& [reply, part] : bad) {
    sim.script(scripted("/api/plans", {{"json", reply}}));
    expect_failure(rt::block_on(acct().plans()), part, json::dump(reply));
  }
  // Memory and store both have to be emptied: with the entry still there, the client would build a
  // new session from it and the call would go through.
  drop_held_session();
  store.clear();
  auto none = rt::block_on(acct().plans());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().wire(), "UNAUTHORIZED|未登录");
}

TEST_F(Shop, PurchaseAndRenewalOrdersOpenTheirPaymentPage) {
  auto r = rt::block_on(acct().create_order("monthly", 2, std::nullopt));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status, "pending");
  EXPECT_EQ(r->pay_url, base + "/pay/" + r->order_id);
  EXPECT_EQ(urls_opened(), std::vector<std::string>{r->pay_url});
  EXPECT_EQ(log_lines("INFO", "pay").back(), "已创建订单 " + r->order_id + "（2 台）");
  EXPECT_EQ(json::dump(account::order_reply(r).value()),
            R"({"order_id":")" + r->order_id + R"(","status":"pending","pay_url":")" + r->pay_url + R"("})");

  // The simulated service has to know the subscription before it can be renewed.
  sim.patch({{"subscriptions", {{"user@example.test", {sub("sub-7")}}}}});
  auto renew = rt::block_on(acct().create_order("monthly", 5, "sub-7"));
  ASSERT_TRUE(renew) << renew.error().chain();
  EXPECT_EQ(log_lines("INFO", "pay").back(), "已创建续费订单 " + renew->order_id + "（订阅 sub-7）");

  auto posts = sim.requests("POST", "/api/orders");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["body"], R"({"plan_id":"monthly","quantity":2})");
  // The plan and the quantity of 5 passed above are both dropped. A renewal is sent as quantity 1
  // with the subscription alone.
  EXPECT_EQ(posts[1]["body"], R"({"quantity":1,"subscription_id":"sub-7"})");
  std::string k0 = SimService::header(posts[0], "Idempotency-Key");
  std::string k1 = SimService::header(posts[1], "Idempotency-Key");
  EXPECT_TRUE(app::is_uuid_v4(k0)) << k0;
  EXPECT_TRUE(app::is_uuid_v4(k1)) << k1;
  EXPECT_NE(k0, k1) << "two calls, two keys";
}

TEST_F(Shop, EveryResendOfOneCallCarriesTheSameKey) {
  // The 401 is given once. The client then refreshes its tokens and sends the order again, which
  // makes two posts and one refresh.
  sim.script(scripted("/api/orders", {{"status", 401}}));
  ASSERT_TRUE(rt::block_on(acct().create_order("monthly", 1, std::nullopt)));
  auto posts = sim.requests("POST", "/api/orders");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(count("POST", "/api/refresh"), 1u);
  // The key is made once per call, not per request. With a new key on the resend, the service
  // could not tell it from a second purchase.
  EXPECT_EQ(SimService::header(posts[0], "Idempotency-Key"), SimService::header(posts[1], "Idempotency-Key"));
}

TEST_F(Shop, AnUnsafePaymentAddressIsRefusedAfterTheOrderIsLogged) {
  // The three ways to fail: no address at all, plain HTTP to a host that is not local, and an
  // address whose real host is evil.example because everything before the "@" is user information.
  const std::pair<Value, std::string> cases[] = {
      {{{"order_id", "o-1"}, {"status", "pending"}}, std::string(account::kUnsafePayUrl)},
      {{{"order_id", "o-2"}, {"status", "pending"}, {"pay_url", "http://pay.example.test/p"}},
       std::string(account::kUnsafePayUrl)},
      {{{"order_id", "o-3"}, {"status", "pending"}, {"pay_url", "https://pay.example.test@evil.example/"}},
       std::string(account::kUnsafePayUrl)},
  };
  for (const auto& [reply, want] : cases) {
    sim.script(scripted("/api/orders", {{"json", reply}}));
    auto r = rt::block_on(acct().create_order("monthly", 1, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().wire(), want);
    // The line is logged although the call fails, since the order already exists at the service by
    // then and the log keeps its number.
    EXPECT_EQ(log_lines("INFO", "pay").back(), "已创建订单 " + reply["order_id"].get<std::string>() + "（1 台）");
  }
  EXPECT_TRUE(urls_opened().empty());

  // A null address is not an absent one: the reply does not read.
  sim.script(scripted("/api/orders", {{"json", {{"order_id", "o-4"}, {"status", "pending"}, {"pay_url", nullptr}}}}));
  expect_failure(rt::block_on(acct().create_order("monthly", 1, std::nullopt)), "invalid type: null", "null");

  // The same order asked about later reads fine without an address.
  sim.script(scripted("/api/orders/o-1", {{"json", {{"order_id", "o-1"}, {"status", "paid"}}}}));
  auto st = rt::block_on(acct().order_status("o-1"));
  ASSERT_TRUE(st) << st.error().chain();
  // A missing address reads as "" for both calls; only create_order, which has to open the page,
  // turns it into an error.
  EXPECT_EQ(st->pay_url, "");
  EXPECT_EQ(st->status, "paid");
}

TEST_F(Shop, TheBrowsersFailureIsTheCommandsFailure) {
  links.browser_result = fail("No such file or directory (os error 2)");
  auto r = rt::block_on(acct().create_order("monthly", 1, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "No such file or directory (os error 2)");
  // Reopening only checks the address and calls the browser link, so it returns its result
  // directly and needs no block_on.
  auto again = acct().reopen_pay_page("https://pay.example.test/p");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().wire(), "No such file or directory (os error 2)");
}

// The bad address is refused before the browser link is called, so just the good one is recorded.
// Neither call sends a request.
TEST_F(Shop, ReopeningNeedsNoSessionButASafeAddress) {
  rt::block_on(acct().logout());
  sim.clear_log();
  EXPECT_TRUE(acct().reopen_pay_page("https://pay.example.test/p?o=1"));
  auto bad = acct().reopen_pay_page("http://pay.example.test/p");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().wire(), account::kUnsafePayUrl);
  EXPECT_EQ(urls_opened(), std::vector<std::string>{"https://pay.example.test/p?o=1"});
  EXPECT_TRUE(sent().empty());
}

TEST_F(Shop, OrderIdsTravelAsOnePathSegment) {
  // The current orders are read, extended and patched back, so that the ones already there are
  // kept.
  auto orders = sim.data()["orders"];
  orders["ord/1?x y"] = {{"order_id", "ord/1?x y"}, {"status", "canceled"}, {"pay_url", ""},
                         {"email", "user@example.test"}, {"plan_id", "monthly"}, {"quantity", 1},
                         {"subscription_id", ""}, {"key", nullptr}};
  sim.patch({{"orders", orders}});
  auto r = rt::block_on(acct().order_status("ord/1?x y"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status, "canceled");
  // "/" becomes %2F, "?" becomes %3F and the space %20. Left as they are, the first two would
  // change the path or start a query.
  EXPECT_EQ(sim.requests("GET", "/api/orders/ord%2F1%3Fx%20y").size(), 1u);
  // The dots are escaped as well: a plain ".." could be resolved as a step up, and the request
  // would then reach another path.
  auto missing = rt::block_on(acct().order_status(".."));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().wire(), "NOT_FOUND|订单不存在");
  EXPECT_EQ(sim.requests("GET", "/api/orders/%2E%2E").size(), 1u);
}

TEST_F(Shop, BillsKeepTheServiceOrderAndEveryMemberIsRequired) {
  // A negative paid_at is accepted because the time is signed, while a negative amount_cents is
  // refused further down.
  Value rec = {{"order_id", "o-2"}, {"plan_name", "月付"}, {"quantity", 1}, {"amount_cents", 9900},
               {"paid_at", -86400}, {"status", "refunded"}};
  // "o-2" comes before "o-1" here and in the result, so the client does not sort the bills.
  sim.script(scripted("/api/billing", {{"json", {{"records", {rec, with(rec, "order_id", "o-1")}}}}}));
  auto r = rt::block_on(acct().billing());
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].order_id, "o-2");
  EXPECT_EQ((*r)[0].paid_at, -86400);
  EXPECT_EQ(json::dump(json::to_value((*r)[1])),
            R"({"order_id":"o-1","plan_name":"月付","quantity":1,"amount_cents":9900,"paid_at":-86400,"status":"refunded"})");

  // The scripted reply is used up, so this one comes from the service itself: an empty list is a
  // success, unlike a reply without "records".
  EXPECT_TRUE(rt::block_on(acct().billing()).value().empty()) << "the simulated user has no bills";
  for (const auto& [reply, part] : std::vector<std::pair<Value, std::string>>{
           {{{"records", {with(rec, "amount_cents", -1)}}}, "expected u64"},
           {{{"records", {without(rec, "status")}}}, "missing field `status`"},
           {Value::object(), "missing field `records`"}}) {
    sim.script(scripted("/api/billing", {{"json", reply}}));
    expect_failure(rt::block_on(acct().billing()), part, json::dump(reply));
  }
}

TEST_F(Shop, SubscriptionsReadStrictlyAndComeBackWithEveryMember) {
  // One entry has both optional members and an unknown one, the other has none of these. The
  // result must fill in the defaults for "s-2" and drop "unknown".
  Value extra = with(with(sub("s-1"), "in_use", true), "device_id", "abc1");
  extra["unknown"] = "dropped";
  Value list = {{"subscriptions", {sub("s-2"), extra}}, {"more", 1}};
  sim.script(scripted("/api/subscriptions", {{"json", list}}));
  auto r = rt::block_on(acct().subscriptions());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(json::dump(json::to_value(*r)),
            R"([{"id":"s-2","plan_id":"monthly","plan_name":"月付","status":"active","expires_at":1800000000,)"
            R"("auto_renew":true,"price_cents":9900,"in_use":false,"device_id":""},)"
            R"({"id":"s-1","plan_id":"monthly","plan_name":"月付","status":"active","expires_at":1800000000,)"
            R"("auto_renew":true,"price_cents":9900,"in_use":true,"device_id":"abc1"}])");

  // Optional means that a member may be absent, not null, hence the first case. In the last, two
  // members are missing and the error names plan_id, although status was removed first.
  const std::pair<Value, std::string> bad[] = {
      {with(sub("s"), "device_id", nullptr), "invalid type: null, expected a string"},
      {with(sub("s"), "price_cents", -1), "expected u64"},
      {with(sub("s"), "expires_at", 1.5), "floating point `1.5`"},
      {without(without(sub("s"), "status"), "plan_id"), "missing field `plan_id`"},
  };
  for (const auto& [s, part] : bad) {
    sim.script(scripted("/api/subscriptions", {{"json", {{"subscriptions", {s}}}}}));
    expect_failure(rt::block_on(acct().subscriptions()), part, json::dump(s));
  }
  sim.script(scripted("/api/subscriptions", {{"json", Value::object()}}));
  expect_failure(rt::block_on(acct().subscriptions()), "missing field `subscriptions`", "no list");
  // Sent as raw text, because a JSON value cannot carry the extra "x" after its end. A valid
  // beginning is not enough for the reply to be read.
  sim.script(scripted("/api/subscriptions", {{"body", "{\"subscriptions\":[]} x"}}));
  expect_failure(rt::block_on(acct().subscriptions()), "trailing characters", "trailing");
}

TEST_F(Shop, CloudDevicesAreLocalOnlyWhenAMachineHereHasTheirId) {
  save_machine("user@example.test", "abc1", base);
  // Both devices arrive with the wrong mark. "abc1" is the saved machine's id and becomes local;
  // "ABC1" differs in letter case and loses its mark. The second also shows the defaults for name,
  // created and status.
  Value d1 = {{"device_id", "abc1"}, {"name", "here"}, {"created", 1700000000}, {"status", "active"}, {"local", false}};
  Value d2 = {{"device_id", "ABC1"}, {"local", true}};
  sim.script(scripted("/api/devices", {{"json", {{"devices", {d1, d2}}}}}));
  auto r = rt::block_on(acct().cloud_devices());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(json::dump(json::to_value(*r)),
            R"([{"device_id":"abc1","name":"here","created":1700000000,"status":"active","local":true},)"
            R"({"device_id":"ABC1","name":"","created":0,"status":"","local":false}])");
  sim.script(scripted("/api/devices", {{"json", {{"devices", {with(d1, "created", nullptr)}}}}}));
  expect_failure(rt::block_on(acct().cloud_devices()), "invalid type: null", "null created");
}

TEST_F(Shop, ReleasingADeviceChecksItsIdAndThatItIsNotHere) {
  sim.patch({{"devices", {{"abc2", device("abc2", "old pc")}, {"abc3", device("abc3", "other")}}}});
  save_machine("user@example.test", "abc1", base);
  sim.clear_log();
  // The id becomes part of a DELETE path, so its form is checked first. "xyz" has only letters and
  // is still refused, while "ABC1" passes this check further down.
  for (const char* id : {"", "ab-12", "ab 12", "xyz", "abc2/../abc3"}) {
    auto r = rt::block_on(acct().release_cloud_device(id));
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().wire(), account::kBadDeviceId) << id;
  }
  EXPECT_TRUE(sent().empty()) << "a refused id never reaches the service";

  // A machine of this computer is refused before the session is even looked at.
  auto tokens = store.peek("PEXIL", "session");
  store.clear();
  drop_held_session();
  auto here = rt::block_on(acct().release_cloud_device("abc1"));
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().wire(), account::kDeviceIsLocal);
  // With no session, the two errors show the order of the checks: "abc1" stops at the local
  // machine, "ABC1" gets past it and fails for want of a login.
  auto other_case = rt::block_on(acct().release_cloud_device("ABC1"));
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().wire(), "UNAUTHORIZED|未登录") << "letter case makes it another device";
  // Writing the entry is enough: the slot is empty, so the next call builds its session from the
  // store.
  ASSERT_TRUE(store.write("PEXIL", "session", *tokens));

  ASSERT_TRUE(rt::block_on(acct().release_cloud_device("abc2")));
  EXPECT_EQ(sim.requests("DELETE", "/api/devices/abc2").size(), 1u);
  EXPECT_FALSE(sim.data()["devices"].contains("abc2"));
  EXPECT_EQ(log_lines("WARN", "vm").back(), "已解除不在本机的虚拟机 abc2 对订阅的占用");

  // "abc3" exists and the request is sent, so only the empty reply can make this call fail.
  sim.script(scripted("/api/devices/abc3", {{"body", ""}}));
  auto empty = rt::block_on(acct().release_cloud_device("abc3"));
  ASSERT_FALSE(empty) << "a reply that is not JSON fails the release";
  // "abc9" has a valid form and is not a machine here, so the answer is the service's own refusal.
  auto gone = rt::block_on(acct().release_cloud_device("abc9"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().wire(), "NOT_FOUND|设备不存在");
}
