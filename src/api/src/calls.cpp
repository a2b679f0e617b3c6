/*
 * Turns typed calls on a session into requests to the service, and their JSON replies into records
 * or plain values. Calls with a fixed reply record go through fetch, while the two device look-ups
 * use send and pick what they need out of the raw JSON. Device ids pass through encode_segment
 * before they join a path.
 */
#include "pexil/api/calls.hpp"

#include "pexil/api/url.hpp"

namespace pexil::api {

rt::Task<Result<Me>> me(SessionPtr s) { return fetch<Me>(std::move(s), make_call("GET", "/api/me")); }

namespace {
rt::Task<Result<std::vector<Announcement>>> announcements_task(SessionPtr s) {
  // The reply wraps the list in a record, which is unwrapped here; a failed fetch ends the
  // coroutine with its error.
  PEXIL_CO_AWAIT(auto r, fetch<AnnouncementList>(std::move(s), make_call("GET", "/api/announcements")));
  co_return std::move(r.announcements);
}
}  // namespace

rt::Task<Result<std::vector<Announcement>>> announcements(SessionPtr s) { return announcements_task(std::move(s)); }

std::string registration_body(std::string_view name, std::string_view credential, std::string_view plan_id,
                              std::string_view subscription_id) {
  // Members in ascending name order, as a sorted map writes them.
  json::Value body = json::Value::object();
  body["credential"] = std::string(credential);
  body["name"] = std::string(name);
  // An empty id is left out of the body rather than sent as an empty string.
  if (!plan_id.empty()) body["plan_id"] = std::string(plan_id);
  if (!subscription_id.empty()) body["subscription_id"] = std::string(subscription_id);
  return json::dump(body);
}

rt::Task<Result<DeviceReply>> register_device(SessionPtr s, std::string name, std::string credential,
                                              std::string plan_id, std::string subscription_id) {
  Call c;
  c.method = "POST";
  c.path = "/api/devices";
  // The body is already JSON text, so the Call is filled in by hand; make_call takes a
  // json::Value.
  c.body_json = registration_body(name, credential, plan_id, subscription_id);
  return fetch<DeviceReply>(std::move(s), std::move(c));
}

namespace {
rt::Task<Result<bool>> sso_task(SessionPtr s, std::string device_id) {
  PEXIL_CO_AWAIT(auto v, send(std::move(s), "GET", "/api/devices/" + encode_segment(device_id) + "/sso"));
  // A reply that is not an object, lacks "done" or holds a non-boolean there counts as not done,
  // not as an error.
  if (!v.is_object()) co_return false;
  auto it = v.find("done");
  co_return it != v.end() && it->is_boolean() && it->get<bool>();
}

rt::Task<Result<std::vector<AirportNode>>> airport_task(SessionPtr s, std::string device_id) {
  PEXIL_CO_AWAIT(auto v, send(std::move(s), "GET", "/api/devices/" + encode_segment(device_id) + "/airport"));
  co_return parse_airport_nodes(v);
}
}  // namespace

rt::Task<Result<bool>> device_sso_done(SessionPtr s, std::string device_id) {
  return sso_task(std::move(s), std::move(device_id));
}

rt::Task<Result<std::vector<AirportNode>>> device_airport(SessionPtr s, std::string device_id) {
  return airport_task(std::move(s), std::move(device_id));
}

}  // namespace pexil::api
