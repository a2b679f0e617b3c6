// Subscriptions and cloud devices.
#include <fmt/format.h>

#include "pexil/account/account.hpp"
#include "pexil/api/calls.hpp"
#include "pexil/api/url.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/store.hpp"
#include "pexil/api/service.hpp"
#include "pexil/base/text.hpp"

namespace pexil::account {

rt::Task<Status> delete_device(api::SessionPtr s, std::string device_id) {
  // The id is data: one encoded path segment.
  std::string method = "DELETE";
  // With encoding, an id such as "a/b" stays one segment and cannot address another path.
  std::string path = "/api/devices/" + api::encode_segment(device_id);
  auto task = api::send(std::move(s), std::move(method), std::move(path));
  PEXIL_CO_AWAIT(std::ignore, std::move(task));
  co_return Status{};
}

namespace {

// An empty id never matches, so a machine that has no device id yet cannot make a device without
// one look local.
bool is_local_device(const app::State& st, std::string_view id) {
  if (id.empty()) return false;
  for (const auto& vm : st.vms)
    if (!vm.device_id.empty() && vm.device_id == id) return true;
  return false;
}

}  // namespace

rt::Task<Result<std::vector<Subscription>>> Account::subscriptions() {
  PEXIL_CO_AWAIT(auto s, api_.current_session());
  api::Call call = api::make_call("GET", "/api/subscriptions");
  auto task = api::fetch<Subs>(std::move(s), std::move(call));
  PEXIL_CO_AWAIT(auto r, std::move(task));
  // The wrapper is only needed for reading; its vector is moved out, not copied.
  co_return std::move(r.subscriptions);
}

void mark_local(std::vector<CloudDevice>& devices, const app::State& st) {
  // Assigns in both directions, so a stale true is cleared as well.
  for (auto& d : devices) d.local = is_local_device(st, d.device_id);
}

rt::Task<Result<std::vector<CloudDevice>>> Account::cloud_devices() {
  PEXIL_CO_AWAIT(auto s, api_.current_session());
  api::Call call = api::make_call("GET", "/api/devices");
  auto task = api::fetch<CloudDevices>(std::move(s), std::move(call));
  PEXIL_CO_AWAIT(auto r, std::move(task));
  // The state is read after the reply has arrived, so machines added during the request are
  // counted.
  mark_local(r.devices, store_.state());
  co_return std::move(r.devices);
}

rt::Task<Status> Account::release_cloud_device(std::string device_id) {
  // Starts false for an empty id, and one bad character keeps it false: "12g4" fails at the g.
  bool hex = !device_id.empty();
  for (char c : device_id) hex = hex && text::is_hex_digit(c);
  if (!hex) co_return fail(std::string(kBadDeviceId));
  // Both refusals come before the session is asked for, so a refused id causes no request.
  if (is_local_device(store_.state(), device_id)) co_return fail(std::string(kDeviceIsLocal));
  PEXIL_CO_AWAIT(auto s, api_.current_session());
  // The id is copied because the log line below still needs it.
  auto task = delete_device(std::move(s), device_id);
  PEXIL_CO_AWAIT(std::ignore, std::move(task));
  log::warn("vm", fmt::format("已解除不在本机的虚拟机 {} 对订阅的占用", device_id));
  co_return Status{};
}

}  // namespace pexil::account
