/*
 * Turns HTTP replies into results and error texts. check_status lets a successful reply through,
 * gives 429 its own code with the wait read by retry_after_seconds, and builds other errors from
 * the JSON body. When the body supplies neither message nor code, server_status_error chooses a
 * code from the status number. status_text provides the readable status for these messages and for
 * the boot source errors.
 */
#include "pexil/api/status.hpp"

#include <limits>

#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"

namespace pexil::api {

// Statuses outside the table give an empty view, which status_text replaces with a placeholder, so
// 299 reads "299 <unknown status code>".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Accepts just the delay form of Retry-After: decimal digits with optional blanks around them and
// one leading "+". The date form, an empty value and characters outside tab and printable ASCII
// give none, and check_status then falls back to the message without a number.
std::optional<unsigned long long> retry_after_seconds(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  std::string_view v = value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  unsigned long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With a 64-bit
    // maximum of 18446744073709551615, n = 1844674407370955161 still takes the digit 5, but 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<unsigned long long>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Status check_status(const Reply& reply) {
  if (reply.success()) return {};
  if (reply.status == 429) {
    std::optional<unsigned long long> secs;
    if (auto v = reply.header("Retry-After")) secs = retry_after_seconds(*v);
    if (secs) return fail_coded("TOO_MANY_REQUESTS", "尝试太频繁，请 " + std::to_string(*secs) + " 秒后再试");
    return fail_coded("TOO_MANY_REQUESTS", "尝试太频繁，请稍后再试");
  }
  // A body that failed to arrive whole is treated as empty; it then does not parse as a JSON
  // object, and the error rests on the status alone.
  std::string body = reply.body_error ? std::string() : text::to_utf8_lossy(reply.body);
  std::optional<std::string> message, code;
  if (auto v = json::parse(body); v && v->is_object()) {
    if (auto it = v->find("error"); it != v->end() && it->is_string()) message = it->get<std::string>();
    if (auto it = v->find("code"); it != v->end() && it->is_string() && !it->get<std::string>().empty())
      code = it->get<std::string>();
  }
  std::string msg = message ? *message : "服务器返回 " + status_text(reply.status);
  // The server's code takes precedence: code "X" with error "no" gives "X|no", and without an
  // error text the status message follows the bar. A message without a code is passed on bare,
  // with no prefix added.
  if (code) return fail(*code + "|" + msg);
  if (!message) return fail(server_status_error(reply.status, msg));
  return fail(std::move(msg));
}

// Separates 500 to 599 from the other statuses, so a caller can tell a server failure from a
// refusal by the code.
Error server_status_error(int status, std::string_view text) {
  return Error::coded(status >= 500 && status <= 599 ? "SERVER_ERROR" : "HTTP_STATUS", text);
}

}  // namespace pexil::api
