/*
 * Trims blanks from both ends of a view without copying, lowercases bytes, and reads a yes-like
 * flag.
 */
#include "internal/config/text.h"

#include <cctype>

namespace velmora::config {

namespace {

// Length of the blank at the start (front) or end of s, or 0.
size_t blankAt(std::string_view s, bool front) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(front ? s.front() : s.back());
  // Space and the bytes from tab to carriage return count as one-byte blanks.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2) {
    std::string_view two = front ? s.substr(0, 2) : s.substr(s.size() - 2);
    // These are the two-byte UTF-8 forms of the header's Unicode blanks, matched at whichever end
    // is asked for.
    if (two == "\xC2\x85" || two == "\xC2\xA0") return 2;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // Loops because blanks repeat; each pass removes one or two bytes, and an all-blank text ends
  // empty.
  while (size_t n = blankAt(s, true))
    s.remove_prefix(n);
  while (size_t n = blankAt(s, false))
    s.remove_suffix(n);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isTruthy(std::string_view s) {
  const std::string t = toLower(trimSpace(s));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

}  // namespace velmora::config
