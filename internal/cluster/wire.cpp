#include "internal/cluster/wire.h"

#include <limits>

namespace velmora::cluster {

namespace {

[[noreturn]] void bad(std::string what) {
  throw DecodeError{std::move(what)};
}

}  // namespace

ojson textList(const std::vector<std::string>& v) {
  return v.empty() ? ojson(nullptr) : ojson(v);
}

ojson toJSON(const Capabilities& c) {
  ojson j;
  j["playback"] = c.Playback;
  j["codecs"] = textList(c.Codecs);
  j["backends"] = textList(c.Backends);
  j["sources"] = textList(c.Sources);
  j["formats"] = textList(c.Formats);
  return j;
}

ojson toJSON(const SpotifyEndpoint& e) {
  ojson j;
  j["id"] = e.ID;
  j["name"] = e.Name;
  if (e.Players.empty()) {
    j["players"] = nullptr;
  } else {
    ojson a = ojson::array();
    for (const auto& p : e.Players)
      a.push_back(p.String());
    j["players"] = std::move(a);
  }
  return j;
}

ojson toJSON(const SourceStats& s) {
  ojson j;
  j["clients"] = s.Clients;
  j["connects"] = s.Connects;
  j["restarts"] = s.Restarts;
  j["primes"] = s.Primes;
  j["released"] = s.Released;
  j["parity"] = s.Parity;
  return j;
}

ojson toJSON(const TrackMetadata& m) {
  ojson j;
  j["title"] = m.Title;
  if (!m.Artist.empty()) j["artist"] = m.Artist;
  if (!m.Album.empty()) j["album"] = m.Album;
  if (!m.ArtURL.empty()) j["artUrl"] = m.ArtURL;
  if (m.DurationSec != 0) j["durationSec"] = m.DurationSec;
  if (m.HasArt) j["hasArt"] = true;
  return j;
}

ojson toJSON(const StreamAuth& a) {
  ojson j;
  j["scheme"] = a.Scheme;
  if (!a.User.empty()) j["user"] = a.User;
  if (!a.Pass.empty()) j["pass"] = a.Pass;
  if (!a.Token.empty()) j["token"] = a.Token;
  return j;
}

namespace {

// Decoding. Unknown keys are ignored and null reads as the zero value, as
// for records written by older or newer nodes; a known key with a value of
// the wrong type is an error.

void needObject(const ojson& j, const char* what) {
  if (!j.is_object()) bad(std::string(what) + ": want an object");
}

std::string text(const ojson& j) {
  if (j.is_null()) return {};
  if (!j.is_string()) bad("want a string");
  const auto& s = j.get_ref<const std::string&>();
  if (s.size() > kMaxTextBytes) bad("text too long");
  return s;
}

bool boolean(const ojson& j) {
  if (j.is_null()) return false;
  if (!j.is_boolean()) bad("want a boolean");
  return j.get<bool>();
}

int64_t i64(const ojson& j) {
  if (j.is_null()) return 0;
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) bad("integer too large");
    return static_cast<int64_t>(v);
  }
  if (!j.is_number_integer()) bad("want an integer");
  return j.get<int64_t>();
}

uint64_t u64(const ojson& j) {
  if (j.is_null()) return 0;
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  if (!j.is_number_integer() || j.get<int64_t>() < 0) bad("want an unsigned integer");
  return static_cast<uint64_t>(j.get<int64_t>());
}

int i32(const ojson& j) {
  int64_t v = i64(j);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    bad("integer out of range");
  return static_cast<int>(v);
}

int port(const ojson& j) {
  int v = i32(j);
  if (v < 0 || v > 65535) bad("port out of range");
  return v;
}

uint64_t version(const ojson& j) {
  uint64_t v = u64(j);
  if (v > kMaxVersion) bad("version too large");
  return v;
}

double f64(const ojson& j) {
  if (j.is_null()) return 0;
  if (!j.is_number()) bad("want a number");
  return j.get<double>();
}

template <class Fn>
void list(const ojson& j, Fn&& each) {
  if (j.is_null()) return;
  if (!j.is_array()) bad("want a list");
  if (j.size() > kMaxListItems) bad("list too long");
  for (const auto& e : j)
    each(e);
}

std::vector<std::string> texts(const ojson& j) {
  std::vector<std::string> out;
  list(j, [&](const ojson& e) { out.push_back(text(e)); });
  return out;
}

// Calls each(key, value) for every member of an object.
template <class Fn>
void fields(const ojson& j, const char* what, Fn&& each) {
  needObject(j, what);
  for (const auto& [k, v] : j.items())
    each(std::string_view(k), v);
}

template <class Dev>
std::vector<Dev> devices(const ojson& j) {
  std::vector<Dev> out;
  list(j, [&](const ojson& e) {
    Dev d;
    fields(e, "device", [&](std::string_view k, const ojson& v) {
      if (k == "id")
        d.ID = text(v);
      else if (k == "desc")
        d.Desc = text(v);
    });
    out.push_back(std::move(d));
  });
  return out;
}

Capabilities caps(const ojson& j) {
  Capabilities c;
  if (j.is_null()) return c;
  fields(j, "caps", [&](std::string_view k, const ojson& v) {
    if (k == "playback")
      c.Playback = boolean(v);
    else if (k == "codecs")
      c.Codecs = texts(v);
    else if (k == "backends")
      c.Backends = texts(v);
    else if (k == "sources")
      c.Sources = texts(v);
    else if (k == "formats")
      c.Formats = texts(v);
  });
  return c;
}

SpotifyEndpoint endpoint(const ojson& j) {
  SpotifyEndpoint e;
  fields(j, "spotify endpoint", [&](std::string_view k, const ojson& v) {
    if (k == "id")
      e.ID = text(v);
    else if (k == "name")
      e.Name = text(v);
    else if (k == "players")
      list(v, [&](const ojson& p) { e.Players.push_back(idFromJSON(p)); });
  });
  return e;
}

SourceStats sourceStats(const ojson& j) {
  SourceStats s;
  if (j.is_null()) return s;
  fields(j, "source", [&](std::string_view k, const ojson& v) {
    if (k == "clients")
      s.Clients = i32(v);
    else if (k == "connects")
      s.Connects = u64(v);
    else if (k == "restarts")
      s.Restarts = u64(v);
    else if (k == "primes")
      s.Primes = u64(v);
    else if (k == "released")
      s.Released = u64(v);
    else if (k == "parity")
      s.Parity = u64(v);
  });
  return s;
}

TrackMetadata metadata(const ojson& j) {
  TrackMetadata m;
  fields(j, "metadata", [&](std::string_view k, const ojson& v) {
    if (k == "title")
      m.Title = text(v);
    else if (k == "artist")
      m.Artist = text(v);
    else if (k == "album")
      m.Album = text(v);
    else if (k == "artUrl")
      m.ArtURL = text(v);
    else if (k == "durationSec")
      m.DurationSec = i32(v);
    else if (k == "hasArt")
      m.HasArt = boolean(v);
  });
  return m;
}

StreamAuth auth(const ojson& j) {
  StreamAuth a;
  fields(j, "auth", [&](std::string_view k, const ojson& v) {
    if (k == "scheme")
      a.Scheme = text(v);
    else if (k == "user")
      a.User = text(v);
    else if (k == "pass")
      a.Pass = text(v);
    else if (k == "token")
      a.Token = text(v);
  });
  return a;
}

// A present, non-null member decodes into an optional.
template <class Rec>
void optionalRecord(const ojson& j, std::optional<Rec>& out) {
  if (j.is_null()) return;
  Rec r;
  fromJSON(j, r);
  out = std::move(r);
}

}  // namespace

id::ID idFromJSON(const ojson& j) {
  if (!j.is_string()) bad("want an id");
  auto r = id::Parse(j.get_ref<const std::string&>());
  if (!r) bad(r.error().Text());
  return *r;
}

template <class Rec>
void mapFromJSON(const ojson& j, std::map<id::ID, Rec>& m, size_t max) {
  m.clear();
  if (j.is_null()) return;
  needObject(j, "map");
  if (j.size() > max) bad("too many records");
  for (const auto& [k, v] : j.items()) {
    auto key = id::Parse(k);
    if (!key) bad("bad key: " + key.error().Text());
    if constexpr (std::is_same_v<Rec, std::string>) {
      m[*key] = text(v);
    } else if constexpr (std::is_same_v<Rec, id::ID>) {
      m[*key] = idFromJSON(v);
    } else {
      Rec r;
      fromJSON(v, r);
      m[*key] = std::move(r);
    }
  }
}
template void mapFromJSON(const ojson&, std::map<id::ID, std::string>&, size_t);
template void mapFromJSON(const ojson&, std::map<id::ID, id::ID>&, size_t);
template void mapFromJSON(const ojson&, std::map<id::ID, GroupNameRecord>&, size_t);
template void mapFromJSON(const ojson&, std::map<id::ID, GroupSettingsRecord>&, size_t);
template void mapFromJSON(const ojson&, std::map<id::ID, StreamPresetRecord>&, size_t);

ojson toJSON(const NodeRecord& r) {
  ojson j;
  j["id"] = r.ID.String();
  j["name"] = r.Name;
  j["volume"] = r.Volume;
  j["outputDelayMs"] = r.OutputDelayMs;
  j["outputDevice"] = r.OutputDevice;
  j["channel"] = r.Channel;
  j["outputDevices"] = devices(r.OutputDevices);
  if (!r.OutputBackend.empty()) j["outputBackend"] = r.OutputBackend;
  j["inputDevices"] = devices(r.InputDevices);
  j["addrs"] = textList(r.Addrs);
  j["httpPort"] = r.HTTPPort;
  j["streamPort"] = r.StreamPort;
  j["sourcePort"] = r.SourcePort;
  j["gossipPort"] = r.GossipPort;
  j["caps"] = toJSON(r.Caps);
  j["disabled"] = textList(r.Disabled);
  j["following"] = r.Following.String();
  ojson obs = ojson::object();
  for (const auto& [k, e] : r.Observed)
    obs[k.String()] = ojson{{"ip", e.IP}, {"lastSeen", e.LastSeenUnix}};
  j["observed"] = std::move(obs);
  if (!r.AppVersion.empty()) j["appVersion"] = r.AppVersion;
  j["version"] = r.Version;
  j["updatedAt"] = r.UpdatedAt;
  if (r.PlaybackNode) j["playbackNode"] = true;
  if (r.ControlPort != 0) j["controlPort"] = r.ControlPort;
  if (!r.SpotifyEndpoints.empty()) {
    ojson a = ojson::array();
    for (const auto& e : r.SpotifyEndpoints)
      a.push_back(toJSON(e));
    j["spotifyEndpoints"] = std::move(a);
  }
  return j;
}

ojson toJSON(const GroupNameRecord& r) {
  ojson j;
  j["name"] = r.Name;
  j["version"] = r.Version;
  j["updatedAt"] = r.UpdatedAt;
  j["writer"] = r.Writer.String();
  return j;
}

ojson toJSON(const PlaybackRecord& r) {
  ojson j;
  j["state"] = r.State;
  j["uri"] = r.URI;
  j["startedAt"] = r.StartedUnix;
  j["positionSec"] = r.PositionSec;
  j["codec"] = r.Codec;
  j["transport"] = r.Transport;
  j["source"] = toJSON(r.Source);
  if (r.Metadata) j["metadata"] = toJSON(*r.Metadata);
  if (r.QueueLen != 0) j["queueLen"] = r.QueueLen;
  if (r.QueueRev != 0) j["queueRev"] = r.QueueRev;
  if (r.Seekable) j["seekable"] = true;
  j["version"] = r.Version;
  j["updatedAt"] = r.UpdatedAt;
  j["writer"] = r.Writer.String();
  return j;
}

ojson toJSON(const GroupSettingsRecord& r) {
  ojson j;
  j["codec"] = r.Codec;
  j["transport"] = r.Transport;
  j["bufferMs"] = r.BufferMs;
  j["version"] = r.Version;
  j["updatedAt"] = r.UpdatedAt;
  j["writer"] = r.Writer.String();
  return j;
}

ojson toJSON(const TombstoneRecord& r) {
  ojson j;
  j["killedVersion"] = r.KilledVersion;
  j["updatedAt"] = r.UpdatedAt;
  return j;
}

ojson toJSON(const StreamPresetRecord& r) {
  ojson j;
  j["name"] = r.Name;
  j["url"] = r.URL;
  if (r.Auth) j["auth"] = toJSON(*r.Auth);
  if (r.Deleted) j["deleted"] = true;
  j["version"] = r.Version;
  j["updatedAt"] = r.UpdatedAt;
  j["writer"] = r.Writer.String();
  return j;
}

ojson toJSON(const Document& d) {
  ojson j;
  j["nodes"] = mapToJSON(d.Nodes);
  j["groups"] = mapToJSON(d.Groups);
  j["playback"] = mapToJSON(d.Playback);
  j["settings"] = mapToJSON(d.Settings);
  if (!d.Tombstones.empty()) j["tombstones"] = mapToJSON(d.Tombstones);
  if (!d.StreamPresets.empty()) j["streamPresets"] = mapToJSON(d.StreamPresets);
  return j;
}

ojson toJSON(const delta& d) {
  ojson j;
  j["group"] = d.Group.String();
  if (d.Node) {
    j["node"] = toJSON(*d.Node);
    if (d.ObservedOmitted) j["node"].erase("observed");
  }
  if (d.Name) j["name"] = toJSON(*d.Name);
  if (d.Playback) j["playback"] = toJSON(*d.Playback);
  if (d.Settings) j["settings"] = toJSON(*d.Settings);
  if (d.Tombstone) j["tombstone"] = toJSON(*d.Tombstone);
  if (d.Preset) j["preset"] = toJSON(*d.Preset);
  return j;
}

void fromJSON(const ojson& j, NodeRecord& r) {
  r = {};
  fields(j, "node", [&](std::string_view k, const ojson& v) {
    if (k == "id")
      r.ID = idFromJSON(v);
    else if (k == "name")
      r.Name = text(v);
    else if (k == "volume")
      r.Volume = f64(v);
    else if (k == "outputDelayMs")
      r.OutputDelayMs = i32(v);
    else if (k == "outputDevice")
      r.OutputDevice = text(v);
    else if (k == "channel")
      r.Channel = text(v);
    else if (k == "outputDevices")
      r.OutputDevices = devices<OutputDevice>(v);
    else if (k == "outputBackend")
      r.OutputBackend = text(v);
    else if (k == "inputDevices")
      r.InputDevices = devices<InputDevice>(v);
    else if (k == "addrs")
      r.Addrs = texts(v);
    else if (k == "httpPort")
      r.HTTPPort = port(v);
    else if (k == "streamPort")
      r.StreamPort = port(v);
    else if (k == "sourcePort")
      r.SourcePort = port(v);
    else if (k == "gossipPort")
      r.GossipPort = port(v);
    else if (k == "caps")
      r.Caps = caps(v);
    else if (k == "disabled")
      r.Disabled = texts(v);
    else if (k == "following")
      r.Following = v.is_null() ? id::ID{} : idFromJSON(v);
    else if (k == "observed") {
      if (v.is_null()) return;
      needObject(v, "observed");
      if (v.size() > kMaxNodes) bad("too many observations");
      for (const auto& [ok, ov] : v.items()) {
        auto key = id::Parse(ok);
        if (!key) bad("bad key: " + key.error().Text());
        obsEntry e;
        fields(ov, "observation", [&](std::string_view f, const ojson& x) {
          if (f == "ip")
            e.IP = text(x);
          else if (f == "lastSeen")
            e.LastSeenUnix = i64(x);
        });
        r.Observed[*key] = std::move(e);
      }
    } else if (k == "appVersion")
      r.AppVersion = text(v);
    else if (k == "version")
      r.Version = version(v);
    else if (k == "updatedAt")
      r.UpdatedAt = i64(v);
    else if (k == "playbackNode")
      r.PlaybackNode = boolean(v);
    else if (k == "controlPort")
      r.ControlPort = port(v);
    else if (k == "spotifyEndpoints")
      list(v, [&](const ojson& e) { r.SpotifyEndpoints.push_back(endpoint(e)); });
  });
}

void fromJSON(const ojson& j, GroupNameRecord& r) {
  r = {};
  fields(j, "group name", [&](std::string_view k, const ojson& v) {
    if (k == "name")
      r.Name = text(v);
    else if (k == "version")
      r.Version = version(v);
    else if (k == "updatedAt")
      r.UpdatedAt = i64(v);
    else if (k == "writer")
      r.Writer = idFromJSON(v);
  });
}

void fromJSON(const ojson& j, PlaybackRecord& r) {
  r = {};
  fields(j, "playback", [&](std::string_view k, const ojson& v) {
    if (k == "state")
      r.State = text(v);
    else if (k == "uri")
      r.URI = text(v);
    else if (k == "startedAt")
      r.StartedUnix = i64(v);
    else if (k == "positionSec")
      r.PositionSec = f64(v);
    else if (k == "codec")
      r.Codec = text(v);
    else if (k == "transport")
      r.Transport = text(v);
    else if (k == "source")
      r.Source = sourceStats(v);
    else if (k == "metadata") {
      if (!v.is_null()) r.Metadata = metadata(v);
    } else if (k == "queueLen")
      r.QueueLen = i32(v);
    else if (k == "queueRev")
      r.QueueRev = i64(v);
    else if (k == "seekable")
      r.Seekable = boolean(v);
    else if (k == "version")
      r.Version = version(v);
    else if (k == "updatedAt")
      r.UpdatedAt = i64(v);
    else if (k == "writer")
      r.Writer = idFromJSON(v);
  });
}

void fromJSON(const ojson& j, GroupSettingsRecord& r) {
  r = {};
  fields(j, "settings", [&](std::string_view k, const ojson& v) {
    if (k == "codec")
      r.Codec = text(v);
    else if (k == "transport")
      r.Transport = text(v);
    else if (k == "bufferMs")
      r.BufferMs = i32(v);
    else if (k == "version")
      r.Version = version(v);
    else if (k == "updatedAt")
      r.UpdatedAt = i64(v);
    else if (k == "writer")
      r.Writer = idFromJSON(v);
  });
}

void fromJSON(const ojson& j, TombstoneRecord& r) {
  r = {};
  fields(j, "tombstone", [&](std::string_view k, const ojson& v) {
    if (k == "killedVersion")
      r.KilledVersion = version(v);
    else if (k == "updatedAt")
      r.UpdatedAt = i64(v);
  });
}

void fromJSON(const ojson& j, StreamPresetRecord& r) {
  r = {};
  fields(j, "preset", [&](std::string_view k, const ojson& v) {
    if (k == "name")
      r.Name = text(v);
    else if (k == "url")
      r.URL = text(v);
    else if (k == "auth") {
      if (!v.is_null()) r.Auth = auth(v);
    } else if (k == "deleted")
      r.Deleted = boolean(v);
    else if (k == "version")
      r.Version = version(v);
    else if (k == "updatedAt")
      r.UpdatedAt = i64(v);
    else if (k == "writer")
      r.Writer = idFromJSON(v);
  });
}

void fromJSON(const ojson& j, Document& d) {
  d = {};
  fields(j, "document", [&](std::string_view k, const ojson& v) {
    if (k == "nodes") {
      if (v.is_null()) return;
      needObject(v, "nodes");
      if (v.size() > kMaxNodes) bad("too many records");
      for (const auto& [nk, nv] : v.items()) {
        NodeRecord r;
        fromJSON(nv, r);
        if (r.ID.String() != nk) bad("node record filed under another id");
        d.Nodes[r.ID] = std::move(r);
      }
    } else if (k == "groups")
      mapFromJSON(v, d.Groups, kMaxGroups);
    else if (k == "playback")
      mapFromJSON(v, d.Playback, kMaxGroups);
    else if (k == "settings")
      mapFromJSON(v, d.Settings, kMaxGroups);
    else if (k == "tombstones")
      mapFromJSON(v, d.Tombstones, kMaxNodes);
    else if (k == "streamPresets")
      mapFromJSON(v, d.StreamPresets, kMaxPresets);
  });
}

void fromJSON(const ojson& j, delta& d) {
  d = {};
  bool group = false;
  fields(j, "delta", [&](std::string_view k, const ojson& v) {
    if (k == "group") {
      d.Group = idFromJSON(v);
      group = true;
    } else if (k == "node")
      optionalRecord(v, d.Node);
    else if (k == "name")
      optionalRecord(v, d.Name);
    else if (k == "playback")
      optionalRecord(v, d.Playback);
    else if (k == "settings")
      optionalRecord(v, d.Settings);
    else if (k == "tombstone")
      optionalRecord(v, d.Tombstone);
    else if (k == "preset")
      optionalRecord(v, d.Preset);
  });
  if (!group) bad("delta without group");
  if (d.Node) d.ObservedOmitted = !j.at("node").contains("observed");
}

template void mapFromJSON(const ojson&, std::map<id::ID, PlaybackRecord>&, size_t);
template void mapFromJSON(const ojson&, std::map<id::ID, TombstoneRecord>&, size_t);

errs::Result<ojson> parseBounded(std::span<const uint8_t> bytes) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (uint8_t c : bytes) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return errs::Fail(errs::Error("json: nested too deeply"));
    } else if (c == ']' || c == '}')
      depth--;
  }
  ojson j = ojson::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) return errs::Fail(errs::Error("json: syntax error"));
  return j;
}

namespace {

template <class T>
errs::Result<T> decodeAs(std::span<const uint8_t> bytes) {
  auto j = parseBounded(bytes);
  if (!j) return errs::Fail(j.error());
  try {
    T out;
    fromJSON(*j, out);
    return out;
  } catch (const DecodeError& e) {
    return errs::Fail(errs::Error("json: " + e.what));
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(errs::Error(std::string("json: ") + e.what()));
  }
}

}  // namespace

std::string encodeDocument(const Document& d) {
  return toJSON(d).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

errs::Result<Document> decodeDocument(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxStateBytes) return errs::Fail(errs::Error("json: state too large"));
  return decodeAs<Document>(bytes);
}

std::vector<uint8_t> encodeDelta(Kind k, const delta& d) {
  ojson j = toJSON(d);
  std::string body = j.dump(-1, ' ', false, ojson::error_handler_t::replace);
  if (d.Node && !d.ObservedOmitted && body.size() + 1 > kDeltaFitBytes) {
    j["node"].erase("observed");
    body = j.dump(-1, ' ', false, ojson::error_handler_t::replace);
  }
  std::vector<uint8_t> out;
  out.reserve(body.size() + 1);
  out.push_back(static_cast<uint8_t>(k));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

errs::Result<decodedDelta> decodeDelta(std::span<const uint8_t> msg) {
  if (msg.size() < 2) return errs::Fail(ErrEmptyDelta);
  if (msg.size() > kMaxDeltaBytes) return errs::Fail(errs::Error("json: delta too large"));
  auto d = decodeAs<delta>(msg.subspan(1));
  if (!d) return errs::Fail(d.error());
  return decodedDelta{msg[0], std::move(*d)};
}

delta deltaOf(const NodeRecord& r) {
  delta d;
  d.Node = r;
  return d;
}

namespace {

template <class Rec>
delta keyed(const id::ID& key, std::optional<Rec> delta::*field, const Rec& r) {
  delta d;
  d.Group = key;
  d.*field = r;
  return d;
}

}  // namespace

delta deltaOf(const id::ID& k, const GroupNameRecord& r) {
  return keyed(k, &delta::Name, r);
}
delta deltaOf(const id::ID& k, const PlaybackRecord& r) {
  return keyed(k, &delta::Playback, r);
}
delta deltaOf(const id::ID& k, const GroupSettingsRecord& r) {
  return keyed(k, &delta::Settings, r);
}
delta deltaOf(const id::ID& k, const TombstoneRecord& r) {
  return keyed(k, &delta::Tombstone, r);
}
delta deltaOf(const id::ID& k, const StreamPresetRecord& r) {
  return keyed(k, &delta::Preset, r);
}

std::string broadcastKey(Kind k, const id::ID& key) {
  return static_cast<char>(k) + key.String();
}

}  // namespace velmora::cluster
