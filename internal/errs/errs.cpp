/*
 * Implements the error values. Each Error shares an immutable Rep holding its text, its kind's
 * address and an optional cause, so copies are cheap and wrapping forms a chain. Is walks that
 * chain comparing kind addresses. Sys formats system-call failures. Quote escapes strings for
 * messages with the help of a local UTF-8 decoder.
 */
#include "internal/errs/errs.h"

#include <cctype>
#include <cstring>

namespace velmora::errs {

// Only the kind's address is stored for identity, so two kinds with equal text stay distinct.
Error::Error(const Kind& kind)
    : rep_(std::make_shared<const Rep>(Rep{std::string(kind.text), &kind, nullptr})) {}

Error::Error(std::string text)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr, nullptr})) {}

Error Error::Wrap(std::string text, const Error& cause) {
  // The cause is copied into its own shared Rep, and Cause() points into it.
  return Error(
      std::make_shared<const Rep>(Rep{std::move(text), nullptr, std::make_shared<Error>(cause)}));
}

bool Error::Is(const Kind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->rep_->kind == &kind) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return Error::Wrap(std::move(text), cause);
}

Error Sys(std::string_view op, std::string_view target, int errnum) {
  char buf[256];
  std::string msg = strerror_r(errnum, buf, sizeof buf);
  // The first letter is lowered only when the second is not upper case: "No such file" becomes "no
  // such file", while a message starting with two capitals is left as it is.
  if (!msg.empty() && std::isupper(static_cast<unsigned char>(msg[0])) &&
      !(msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[1])))) {
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  std::string text(op);
  if (!target.empty()) {
    text += ' ';
    text += target;
  }
  text += ": ";
  text += msg;
  return Error(std::move(text));
}

namespace {

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when
// the bytes there are not valid UTF-8.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes to 0,
  // which is below min 0x80, so it is refused.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    // An invalid byte is escaped alone and decoding restarts at the next byte, so a lone "\xc3"
    // becomes \xc3.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r >= 0x80 && r < 0xA0) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace velmora::errs
