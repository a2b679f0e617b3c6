#include "pexil/base/error.hpp"

namespace pexil {

bool has_error_code(std::string_view text) {
  auto bar = text.find('|');
  if (bar == std::string_view::npos || bar == 0) return false;
  for (char c : text.substr(0, bar))
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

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

std::string Error::chain() const {
  std::string out = text_;
  for (const Error* c = cause(); c; c = c->cause()) {
    out += ": ";
    out += c->text_;
  }
  return out;
}

std::string Error::logged() const {
  std::string out(message());
  for (const Error* c = cause(); c; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace pexil
