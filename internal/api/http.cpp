/*
 * Gives the API's plain request and response records their behaviour: case-insensitive header
 * lookup, query lookup with percent-decoding, and header setting that replaces a name whatever its
 * case. JSON and Text set status, Content-Type and body together, so handlers never build an
 * answer piecemeal. foreignOrigin compares the host part of the Origin header with the Host header
 * to spot requests started by another site's page.
 */
#include "internal/api/http.h"

#include <cctype>

namespace velmora::api {

bool equalFold(std::string_view a, std::string_view b) {
  // Texts of different lengths differ at once; the cast to unsigned char keeps bytes above 0x7f
  // from reaching tolower as negative values, which is undefined.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  // Strips the six ASCII whitespace characters from both ends; a text of only whitespace ends up
  // empty.
  while (!s.empty() && sp(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && sp(s.back()))
    s.remove_suffix(1);
  return std::string(s);
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first matching header wins; later headers of the same name are never returned.
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i++) {
    // With plusIsSpace a literal '+' becomes a space, while "%2B" still decodes to '+'.
    if (s[i] == '+' && plusIsSpace) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Request::Query(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // With no '&' left, this part is the last and the loop ends after it.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = part.find('=');
    // Keys are decoded too and then compared exactly, so "a+b=1" matches the name "a b" but not "A
    // b".
    std::string key = percentDecode(part.substr(0, eq));
    if (key != name) continue;
    // A parameter without '=' gives "", the same as a missing one.
    return eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1));
  }
  return "";
}

void Response::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    // The first case-insensitive match keeps its spelling and takes the new value, so repeated
    // JSON calls never add a second Content-Type.
    if (equalFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string dumpJSON(const ojson& v) {
  // Indent -1 gives compact text; the replace handler turns invalid UTF-8 into U+FFFD instead of
  // throwing, so a "\xff" in a tag comes out as EF BF BD.
  return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void Response::JSON(int st, const ojson& v) {
  status = st;
  SetHeader("Content-Type", "application/json");
  body = dumpJSON(v);
  // JSON answers end with a newline; Text answers do not.
  body += '\n';
}

void Response::Text(int st, std::string_view contentType, std::string b) {
  status = st;
  SetHeader("Content-Type", std::string(contentType));
  body = std::move(b);
}

namespace {

// The host[:port] of an Origin such as "http://host:port".
std::string_view originHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  return origin.substr(0, origin.find('/'));
}

}  // namespace

bool foreignOrigin(const Request& r) {
  std::string origin = r.Header("Origin");
  return !origin.empty() && !equalFold(originHost(origin), r.Header("Host"));
}

}  // namespace velmora::api
