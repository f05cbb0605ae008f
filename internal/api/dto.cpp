/*
 * Decodes the API's JSON request bodies into request structs. Each decoder lists its keys with a
 * typed setter for each key. decodeFields checks the content type and the bracket depth and parses
 * the body. applyFields then matches the object's keys without regard to case and runs the
 * setters. Unknown keys are ignored, and a null value leaves its field untouched. A wrong type or
 * an out-of-range number rejects the whole body as nullopt. An empty body decodes as null, which
 * keeps every field at its default.
 */
#include "internal/api/dto.h"

#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>

#include "internal/api/http.h"
#include "internal/id/id.h"

namespace velmora::api {
namespace {

// Assigns one decoded value to its field; false when the value has the wrong
// type or range for it. A JSON null leaves the field as it is.
using Setter = std::function<bool(const ojson&)>;

// A setter holds a reference to its target field, so a Field is used only while the request struct
// it writes is alive.
struct Field {
  const char* name;
  Setter set;
};

bool isJSONType(std::string_view contentType) {
  // Only the media type before any ';' counts; it is trimmed and compared without case, so
  // "Application/JSON ; charset=utf-8" passes and "text/plain" does not.
  std::string_view mt = contentType.substr(0, contentType.find(';'));
  return equalFold(trimSpace(mt), "application/json");
}

// The nesting depth of brackets outside strings; stops counting past limit.
bool tooDeep(std::string_view body, int limit) {
  // For example, {"a":[1]} reaches depth 2, and brackets inside strings such as "[[" are not
  // counted.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (inString) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\')
        i++;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Returns as soon as the depth first passes the limit, without scanning the rest.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

bool applyFields(const ojson& obj, std::initializer_list<Field> fields) {
  // A null body (the empty body) succeeds without touching any field.
  if (obj.is_null()) return true;
  // A top-level array, string or number is refused.
  if (!obj.is_object()) return false;
  for (const auto& [key, value] : obj.items()) {
    for (const Field& f : fields) {
      // A key matches regardless of case, so "URI" sets the uri field.
      if (!equalFold(key, f.name)) continue;
      // Null values never reach a setter, and the first setter that fails rejects the body.
      if (!value.is_null() && !f.set(value)) return false;
    }
  }
  return true;
}

// The body as a JSON value: null for an empty body, nullopt when refused.
std::optional<ojson> parseBody(std::string_view contentType, std::string_view body) {
  // The empty body is accepted before the content type is looked at, so it decodes under any
  // content type, even none.
  if (body.empty()) return ojson(nullptr);
  if (!isJSONType(contentType)) return std::nullopt;
  // The depth is checked before parsing, so the parser never sees nesting deeper than
  // kMaxBodyDepth.
  if (tooDeep(body, kMaxBodyDepth)) return std::nullopt;
  // With exceptions off, invalid JSON comes back as a discarded value instead of throwing.
  ojson v = ojson::parse(body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool decodeFields(std::string_view contentType, std::string_view body,
                  std::initializer_list<Field> fields) {
  auto v = parseBody(contentType, body);
  return v && applyFields(*v, fields);
}

Setter str(std::string& out) {
  return [&out](const ojson& v) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
}

Setter integer(int& out) {
  return [&out](const ojson& v) {
    // The JSON value keeps signed and unsigned integers apart, so each branch checks its own range
    // against int. For example, -5 is taken, 3000000000 is refused, and 2.0 is not an integer at
    // all, so it is refused.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      int64_t n = v.get<int64_t>();
      if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return false;
      out = static_cast<int>(n);
      return true;
    }
    if (v.is_number_unsigned()) {
      uint64_t n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
      out = static_cast<int>(n);
      return true;
    }
    return false;
  };
}

Setter number(double& out) {
  return [&out](const ojson& v) {
    // Any JSON number is taken, integers included, but a non-finite result is refused.
    if (!v.is_number()) return false;
    double d = v.get<double>();
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
  };
}

Setter strList(std::vector<std::string>& out) {
  return [&out](const ojson& v) {
    if (!v.is_array()) return false;
    std::vector<std::string> list;
    for (const auto& e : v) {
      // A null element becomes an empty string, e.g. ["a", null] gives {"a", ""}; any other
      // non-string rejects the list.
      if (e.is_null()) {
        list.emplace_back();
        continue;
      }
      if (!e.is_string()) return false;
      list.push_back(e.get<std::string>());
    }
    // The output is written only once the whole list has decoded, so a failed list leaves the
    // field as it was.
    out = std::move(list);
    return true;
  };
}

// The same setters for keys whose absence means something: the field is set
// only when the key is there (and not null).
template <class T, class Make>
Setter present(std::optional<T>& out, Make make) {
  // make binds an ordinary setter to a local value, and the optional is set only on success. An
  // absent or null key thus leaves it empty, which tells "not given" apart from a given default.
  return [&out, make](const ojson& v) {
    T val{};
    if (!make(val)(v)) return false;
    out = std::move(val);
    return true;
  };
}

Setter optStr(std::optional<std::string>& out) {
  return present(out, [](std::string& v) { return str(v); });
}
Setter optNumber(std::optional<double>& out) {
  return present(out, [](double& v) { return number(v); });
}
Setter optInteger(std::optional<int>& out) {
  return present(out, [](int& v) { return integer(v); });
}

Setter endpoints(std::optional<std::vector<contracts::SpotifyEndpoint>>& out) {
  return [&out](const ojson& v) {
    if (!v.is_array()) return false;
    std::vector<contracts::SpotifyEndpoint> list;
    // Unlike strList, a null element here is refused because it is not an object.
    for (const auto& e : v) {
      contracts::SpotifyEndpoint ep;
      std::vector<std::string> players;
      if (!e.is_object() ||
          !applyFields(e,
                       {{"id", str(ep.ID)}, {"name", str(ep.Name)}, {"players", strList(players)}}))
        return false;
      // Every player must parse as an ID; one bad ID rejects the whole body.
      for (const auto& p : players) {
        auto id = id::Parse(p);
        if (!id) return false;
        ep.Players.push_back(*id);
      }
      list.push_back(std::move(ep));
    }
    out = std::move(list);
    return true;
  };
}

}  // namespace

// Every field is optional, so the patch changes only the keys the body names.
std::optional<NodePatchReq> decodeNodePatchReq(std::string_view ct, std::string_view body) {
  NodePatchReq r;
  if (!decodeFields(ct, body,
                    {{"name", optStr(r.Name)},
                     {"volume", optNumber(r.Volume)},
                     {"outputDelayMs", optInteger(r.OutputDelayMs)},
                     {"outputDevice", optStr(r.OutputDevice)},
                     {"channel", optStr(r.Channel)},
                     {"disabled",
                      present(r.Disabled, [](std::vector<std::string>& v) { return strList(v); })},
                     {"spotifyEndpoints", endpoints(r.SpotifyEndpoints)}}))
    return std::nullopt;
  return r;
}

std::optional<ForgetNodeReq> decodeForgetNodeReq(std::string_view ct, std::string_view body) {
  ForgetNodeReq r;
  if (!decodeFields(ct, body, {{"target", str(r.Target)}})) return std::nullopt;
  return r;
}

std::optional<AssignPlaybackReq> decodeAssignPlaybackReq(std::string_view ct,
                                                         std::string_view body) {
  AssignPlaybackReq r;
  if (!decodeFields(ct, body, {{"node", str(r.Node)}, {"master", str(r.Master)}}))
    return std::nullopt;
  return r;
}

std::optional<PatchPlaybackReq> decodePatchPlaybackReq(std::string_view ct, std::string_view body) {
  PatchPlaybackReq r;
  if (!decodeFields(ct, body,
                    {{"node", str(r.Node)},
                     {"name", optStr(r.Name)},
                     {"volume", optNumber(r.Volume)},
                     {"outputDelayMs", optInteger(r.OutputDelayMs)},
                     {"following", optStr(r.Following)},
                     {"channel", optStr(r.Channel)}}))
    return std::nullopt;
  return r;
}

std::optional<FollowReq> decodeFollowReq(std::string_view ct, std::string_view body) {
  FollowReq r;
  if (!decodeFields(ct, body, {{"target", str(r.Target)}})) return std::nullopt;
  return r;
}

std::optional<GroupNameReq> decodeGroupNameReq(std::string_view ct, std::string_view body) {
  GroupNameReq r;
  if (!decodeFields(ct, body, {{"group", str(r.Group)}, {"name", str(r.Name)}}))
    return std::nullopt;
  return r;
}

std::optional<PlayReq> decodePlayReq(std::string_view ct, std::string_view body) {
  PlayReq r;
  if (!decodeFields(ct, body, {{"uri", str(r.URI)}, {"file", str(r.File)}})) return std::nullopt;
  return r;
}

std::optional<QueueAddReq> decodeQueueAddReq(std::string_view ct, std::string_view body) {
  QueueAddReq r;
  if (!decodeFields(ct, body, {{"uris", strList(r.URIs)}})) return std::nullopt;
  return r;
}

std::optional<QueueRemoveReq> decodeQueueRemoveReq(std::string_view ct, std::string_view body) {
  QueueRemoveReq r;
  if (!decodeFields(ct, body, {{"index", integer(r.Index)}, {"uri", str(r.URI)}}))
    return std::nullopt;
  return r;
}

std::optional<SeekReq> decodeSeekReq(std::string_view ct, std::string_view body) {
  SeekReq r;
  if (!decodeFields(ct, body, {{"positionSec", number(r.PositionSec)}})) return std::nullopt;
  return r;
}

std::optional<contracts::GroupSettings> decodeGroupSettings(std::string_view ct,
                                                            std::string_view body) {
  contracts::GroupSettings r;
  if (!decodeFields(ct, body,
                    {{"codec", str(r.Codec)},
                     {"transport", str(r.Transport)},
                     {"bufferMs", integer(r.BufferMs)}}))
    return std::nullopt;
  return r;
}

std::optional<CalibrateReq> decodeCalibrateReq(std::string_view ct, std::string_view body) {
  CalibrateReq r;
  if (!decodeFields(
          ct, body,
          {{"mode", str(r.Mode)}, {"clickHz", integer(r.ClickHz)}, {"level", number(r.Level)}}))
    return std::nullopt;
  return r;
}

std::optional<StreamPresetReq> decodeStreamPresetReq(std::string_view ct, std::string_view body) {
  StreamPresetReq r;
  // Auth is assigned only after the whole auth object has decoded. A null auth never reaches this
  // setter, so Auth is left as it was.
  Setter auth = [&r](const ojson& v) {
    StreamAuthDTO a;
    if (!v.is_object()) return false;
    if (!applyFields(v, {{"scheme", str(a.Scheme)},
                         {"user", str(a.User)},
                         {"pass", str(a.Pass)},
                         {"token", str(a.Token)}}))
      return false;
    r.Auth = std::move(a);
    return true;
  };
  if (!decodeFields(
          ct, body,
          {{"id", str(r.ID)}, {"name", str(r.Name)}, {"url", str(r.URL)}, {"auth", auth}}))
    return std::nullopt;
  return r;
}

std::optional<StreamPresetDeleteReq> decodeStreamPresetDeleteReq(std::string_view ct,
                                                                 std::string_view body) {
  StreamPresetDeleteReq r;
  if (!decodeFields(ct, body, {{"id", str(r.ID)}})) return std::nullopt;
  return r;
}

std::optional<EmptyReq> decodeEmptyReq(std::string_view ct, std::string_view body) {
  // With no fields, only the body's form is checked: "{}" or {"x":1} pass since unknown keys are
  // ignored, while "[]" or a non-JSON content type with a body are refused.
  if (!decodeFields(ct, body, {})) return std::nullopt;
  return EmptyReq{};
}

}  // namespace velmora::api
