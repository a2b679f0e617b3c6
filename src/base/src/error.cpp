/*
 * Splits an error's text into an optional code and a message at the first '|', and flattens a
 * chain of causes into one line. A single predicate decides whether a code is present, so the code
 * and message accessors agree.
 */
#include "pexil/base/error.hpp"

namespace pexil {

bool has_error_code(std::string_view text) {
  auto bar = text.find('|');
  // A bar at index 0 would mean an empty code, so "|x" is plain text.
  if (bar == std::string_view::npos || bar == 0) return false;
  for (char c : text.substr(0, bar))
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

// The code needs at least one character, all from A-Z and '_', to be read back: with "e1",
// message() returns the whole "e1|...".
Error Error::coded(std::string_view code, std::string_view message) {
  std::string t;
  t.reserve(code.size() + 1 + message.size());
  t.append(code).push_back('|');
  t.append(message);
  return Error(std::move(t));
}

std::optional<std::string_view> Error::code() const {
  if (!has_error_code(text_)) return std::nullopt;
  return std::string_view(text_).substr(0, text_.find('|'));
}

std::string_view Error::message() const {
  if (!has_error_code(text_)) return text_;
  return std::string_view(text_).substr(text_.find('|') + 1);
}

namespace {

// Every link of the failure, outermost first, each as `part` says it, joined by ": ".
template <class Part>
std::string joined(const Error& e, Part part) {
  std::string out(part(e));
  for (const Error* c = e.cause(); c; c = c->cause()) {
    out += ": ";
    out += part(*c);
  }
  return out;
}

}  // namespace

std::string Error::chain() const {
  return joined(*this, [](const Error& e) -> std::string_view { return e.text(); });
}

std::string Error::logged() const {
  return joined(*this, [](const Error& e) { return e.message(); });
}

}  // namespace pexil
