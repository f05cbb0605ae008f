// Requests and answers as the routes and handlers see them: plain records
// that the server's I/O layer fills and sends, so that nothing but that layer
// depends on the HTTP library.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::api {

using ojson = nlohmann::ordered_json;

// Largest request body the API reads.
inline constexpr int64_t kMaxBodyBytes = 1 << 20;

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // the target's path, not decoded
  std::string rawQuery;  // after "?", not decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The declared Content-Length is above kMaxBodyBytes; the body was not read.
  bool bodyTooLarge = false;
  // The body grew past kMaxBodyBytes while it was read; body holds nothing.
  bool bodyOverflow = false;
  bool wsUpgrade = false;  // a WebSocket upgrade request
  std::string remoteIP;    // of the connection
  std::stop_token ctx;

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  // The first query parameter of that name, percent-decoded, or "".
  std::string Query(std::string_view name) const;
};

// A request to pass on to another node, as the proxy step decided it: the
// I/O layer sends it and streams the answer back.
struct Forward {
  std::string target;              // the node's ID, 32 hex digits
  std::vector<std::string> addrs;  // IP addresses, best first
  int port = 0;                    // its HTTP port
  std::string pathQuery;           // path and query on the other node
  std::string from;                // this node's ID, 32 hex digits
};

struct Response {
  int status = 0;  // 0 until the answer has been started
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set by the WebSocket handler: the I/O layer completes the upgrade.
  bool upgradeWS = false;
  // Set by the proxy step instead of an answer.
  std::optional<Forward> forward;

  bool Started() const { return status != 0; }
  void SetHeader(std::string name, std::string value);
  void JSON(int st, const ojson& v);
  void Text(int st, std::string_view contentType, std::string b);
  void NoContent() { status = 204; }
};

// JSON text that never throws: invalid UTF-8 in tag texts and the like is
// replaced, not refused.
std::string dumpJSON(const ojson& v);

// Decodes %XX escapes; plusIsSpace for query texts.
std::string percentDecode(std::string_view s, bool plusIsSpace = true);

// Case-insensitive ASCII comparison.
bool equalFold(std::string_view a, std::string_view b);

std::string trimSpace(std::string_view s);

// True when the request carries an Origin that is not the host it was sent
// to: a page of another site, driven by a visitor's browser.
bool foreignOrigin(const Request& r);

}  // namespace velmora::api
