#pragma once
// Failures travel as values: an Error is one text plus the chain of its causes.
// A coded error's text is "CODE|message"; the front end acts on the code only when
// the coded error is the outermost link, so wrapping it in context hides the code.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pexil {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "CODE|message": the code is upper-case letters and underscores.
  static Error coded(std::string_view code, std::string_view message);

  // A new outer link whose cause is this error.
  [[nodiscard]] Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  [[nodiscard]] Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // The code when this (outermost) text has the "CODE|message" form.
  std::optional<std::string_view> code() const;
  // The message part of a coded text, else the whole text.
  std::string_view message() const;

  // Every link's text, outermost first, joined by ": ".
  std::string chain() const;
  // The failure as the log says it: every link's message, without the codes the page reads
  // them by, outermost first, joined by ": ".
  std::string logged() const;
  // What the front end receives: a coded error stays "CODE|message"; anything else is the chain.
  std::string wire() const { return chain(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_coded(std::string_view code, std::string_view msg) {
  return std::unexpected(Error::coded(code, msg));
}

// True when `text` starts with an upper-case code and a bar ("UNAUTHORIZED|...").
bool has_error_code(std::string_view text);

}  // namespace pexil

// Propagates the error of a Result expression, else yields its value.
#define PEXIL_TRY(...)                                                  \
  __extension__({                                                       \
    auto&& pexil_try_r_ = (__VA_ARGS__);                                \
    if (!pexil_try_r_) return ::std::unexpected(std::move(pexil_try_r_).error()); \
    std::move(pexil_try_r_).value();                                    \
  })

// Same, adding an outer context text to the error.
#define PEXIL_TRY_CTX(ctx, ...)                                         \
  __extension__({                                                       \
    auto&& pexil_try_r_ = (__VA_ARGS__);                                \
    if (!pexil_try_r_) return ::std::unexpected(std::move(pexil_try_r_).error().context(ctx)); \
    std::move(pexil_try_r_).value();                                    \
  })

// The coroutine form, for a plain call's Result inside a coroutine. An awaited Result goes
// through PEXIL_CO_AWAIT (runtime.hpp), never through this: see the coroutine rule there.
#define PEXIL_CO_TRY(...)                                               \
  __extension__({                                                       \
    auto&& pexil_try_r_ = (__VA_ARGS__);                                \
    if (!pexil_try_r_) co_return ::std::unexpected(std::move(pexil_try_r_).error()); \
    std::move(pexil_try_r_).value();                                    \
  })
