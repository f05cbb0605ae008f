// Error values: a fixed text, an optional wrapped cause and, for the fixed
// kinds, an identity that survives any amount of wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velmora::errs {

// A fixed error kind. Its address is its identity, so a kind is declared once
// (usually `inline const Kind ErrX{"module: text"};` in a header) and compared
// with Is, never by text.
struct Kind {
  std::string_view text;
};

class Error {
 public:
  // An error of a fixed kind, carrying the kind's own text.
  explicit Error(const Kind& kind);
  // A one-off error with no kind.
  explicit Error(std::string text);

  // text is the whole message, usually including the cause's text.
  static Error Wrap(std::string text, const Error& cause);

  const std::string& Text() const { return rep_->text; }
  // The kind this error itself was created with; nullptr for wrappers.
  const Kind* OwnKind() const { return rep_->kind; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

  // True when this error or any error it wraps is of the kind.
  bool Is(const Kind& kind) const;

 private:
  struct Rep {
    std::string text;
    const Kind* kind = nullptr;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(const Kind& k) {
  return std::unexpected<Error>(Error(k));
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf formats the whole message; the cause itself is normally one of the
// arguments (Error is formattable as its text).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// "prefix: cause".
Error Wrap(const Error& cause, std::string_view prefix);

// An error from a failed system call: "op target: message" (the target is
// left out when empty), with the message in lower case as users expect.
Error Sys(std::string_view op, std::string_view target, int errnum);

// Quote renders s in double quotes with backslash escapes for quotes,
// backslashes, control characters and bytes that are not UTF-8.
std::string Quote(std::string_view s);

}  // namespace velmora::errs

template <>
struct fmt::formatter<velmora::errs::Error> : fmt::formatter<std::string_view> {
  auto format(const velmora::errs::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
