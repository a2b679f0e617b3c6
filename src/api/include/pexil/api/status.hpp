#pragma once
// Mapping of refused service replies to error texts.
#include <optional>
#include <string>
#include <string_view>

#include "pexil/api/http.hpp"
#include "pexil/base/error.hpp"

namespace pexil::api {

// The registered reason phrase of an HTTP status, empty when there is none.
std::string_view reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>" without a registered phrase.
std::string status_text(int status);

// The seconds of a Retry-After value: visible ASCII or tab only, trimmed, an optional "+"
// and decimal digits that fit in 64 bits. Anything else (dates included) gives none.
std::optional<unsigned long long> retry_after_seconds(std::string_view value);

// A 2xx reply passes untouched; any other becomes one error:
//   429: "TOO_MANY_REQUESTS|尝试太频繁，请 N 秒后再试" / "...请稍后再试"
//   else: the body's `error` prefixed by "CODE|" when the body names a non-empty `code`, or
//   "服务器返回 <status text>" as server_status_error words it.
Status check_status(const Reply& reply);

// A refused status said in `text` ("服务器返回 503 Service Unavailable"): SERVER_ERROR for the
// server's own failures (5xx), HTTP_STATUS for the others.
Error server_status_error(int status, std::string_view text);

}  // namespace pexil::api
