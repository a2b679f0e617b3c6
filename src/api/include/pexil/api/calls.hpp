#pragma once
// Typed calls of the service API. Each runs the authorised request loop of send_call with
// its own path, method and body, then reads its reply record where send reads a JSON value.
#include <string>
#include <vector>

#include "pexil/api/records.hpp"
#include "pexil/api/session.hpp"
#include "pexil/api/status.hpp"

namespace pexil::api {

namespace detail {
template <class T>
Result<T> decode(std::string_view body) {
  if constexpr (std::is_same_v<T, DeviceReply>) return read_device_reply(body);
  else return json::read<T>(body);
}
}  // namespace detail

// check_status, then the body as a T; a body that does not read is the decoding error.
template <class T>
Result<T> read_record(const Reply& reply) {
  auto body = checked_body(reply);
  if (!body) return std::unexpected(std::move(body).error());
  auto v = detail::decode<T>(*body);
  if (!v) return std::unexpected(decoding_error(std::move(v).error()));
  return v;
}

// The authorised loop with a typed reply.
template <class T>
rt::Task<Result<T>> fetch(SessionPtr s, Call call) {
  PEXIL_CO_AWAIT(auto reply, send_call(std::move(s), std::move(call)));
  co_return read_record<T>(reply);
}

rt::Task<Result<Me>> me(SessionPtr s);
rt::Task<Result<std::vector<Announcement>>> announcements(SessionPtr s);

// POST /api/devices with {credential, name[, plan_id][, subscription_id]} (members sorted).
rt::Task<Result<DeviceReply>> register_device(SessionPtr s, std::string name, std::string credential,
                                              std::string plan_id, std::string subscription_id);
std::string registration_body(std::string_view name, std::string_view credential, std::string_view plan_id,
                              std::string_view subscription_id);
// True exactly when the reply is an object whose "done" is JSON true.
rt::Task<Result<bool>> device_sso_done(SessionPtr s, std::string device_id);
rt::Task<Result<std::vector<AirportNode>>> device_airport(SessionPtr s, std::string device_id);

}  // namespace pexil::api
