/*
 * Decodes, normalises and stores a node's settings as a JSON file. decodeNodeFile reads the bytes
 * with keys matched without regard to case, turns any wrong type into ErrCorrupt and then
 * normalises every setting, while encodeNodeFile writes them back in a fixed key order. Store
 * serialises all access with its mutex: LoadOrCreate reads the file or creates one with a new ID,
 * and each setter goes through writeAtomic, which re-reads the file, checks its ID, applies one
 * change, normalises again and replaces the file through a synced temporary file and a rename.
 */
#include "internal/config/node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/config/text.h"

namespace velmora::config {

using json = nlohmann::json;
using contracts::SpotifyEndpoint;

// NaN passes through unchanged because both comparisons are false; encodeNodeFile refuses
// non-finite volumes.
double clampVolume(double v) {
  if (v < 0) return 0;
  if (v > 1) return 1;
  return v;
}

// Takes a long long so that a delay decoded from JSON beyond int range clamps before narrowing:
// 10000000000 becomes 500.
int clampDelayMs(long long ms) {
  return static_cast<int>(std::clamp<long long>(ms, -500, 500));
}

// Blank or all-space names fall back to "default"; otherwise the trimmed name is kept, capped at
// 64 bytes.
std::string normalizeDevice(std::string_view device) {
  std::string_view d = trimSpace(device);
  if (d.empty()) return "default";
  if (d.size() > 64) {
    // Cut at 64 bytes, backing off to the start of a character so that the
    // stored name stays valid UTF-8.
    size_t cut = 64;
    // d[cut] is the first byte dropped; while it is a continuation byte (10xxxxxx) its character
    // straddles the cut, so the cut moves back to that character's lead byte. A two-byte character
    // at bytes 63 and 64 moves the cut from 64 to 63.
    while (cut > 0 && (static_cast<unsigned char>(d[cut]) & 0xC0) == 0x80)
      cut--;
    d = d.substr(0, cut);
  }
  return std::string(d);
}

// Only the exact strings L and R survive, case included; anything else, even empty, becomes
// stereo.
std::string normalizeChannel(std::string_view channel) {
  if (channel == "L" || channel == "R") return std::string(channel);
  return "stereo";
}

// Keeps trimmed entries found in kKnownFeatures, dropping unknown names and repeats, then sorts,
// so the same features given in any order normalise to the same list.
std::vector<std::string> normalizeDisabled(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string_view e = trimSpace(entry);
    bool known = std::find(std::begin(kKnownFeatures), std::end(kKnownFeatures), e) !=
                 std::end(kKnownFeatures);
    if (known && std::find(out.begin(), out.end(), e) == out.end()) out.emplace_back(e);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the trimmed text only when id::Parse accepts it; anything else becomes empty, meaning no
// node is followed.
std::string normalizeFollowing(std::string_view text) {
  std::string_view t = trimSpace(text);
  return id::Parse(t) ? std::string(t) : std::string();
}

// Lower-cases the trimmed text, keeps ASCII letters and digits and turns each run of other
// characters into one hyphen, with none at the start or end: " Living Room! " gives living-room. A
// multibyte character adds one hyphen at its lead byte and none for its continuation bytes.
std::string slugify(std::string_view text) {
  const std::string lower = toLower(trimSpace(text));
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
      // A continuation byte belongs to the character already replaced.
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-')
    out.pop_back();
  return out;
}

// Drops endpoints with a blank name, derives each ID from a slug of the given ID, else of the
// name, else ep, and keeps IDs unique among earlier entries by appending -2, -3 and so on. Players
// lose zero IDs and repeats, first occurrences keeping their order. Two endpoints named Kitchen
// with no ID become kitchen and kitchen-2.
std::vector<SpotifyEndpoint> normalizeEndpoints(const std::vector<SpotifyEndpoint>& list) {
  std::vector<SpotifyEndpoint> out;
  for (const auto& ep : list) {
    const std::string name(trimSpace(ep.Name));
    if (name.empty()) continue;
    std::string base = slugify(ep.ID);
    if (base.empty()) base = slugify(name);
    if (base.empty()) base = "ep";
    auto taken = [&](const std::string& candidate) {
      return std::any_of(out.begin(), out.end(),
                         [&](const SpotifyEndpoint& e) { return e.ID == candidate; });
    };
    std::string chosen = base;
    // Each candidate is checked against every ID chosen so far; with kitchen and kitchen-2 both
    // taken, a third Kitchen gets kitchen-3.
    for (int n = 2; taken(chosen); n++)
      chosen = fmt::format("{}-{}", base, n);
    std::vector<id::ID> players;
    for (const auto& p : ep.Players) {
      if (p.IsZero() || std::find(players.begin(), players.end(), p) != players.end()) continue;
      players.push_back(p);
    }
    out.push_back(SpotifyEndpoint{chosen, name, std::move(players)});
  }
  return out;
}

namespace {

// Reads the members of a JSON object with keys compared without regard to
// case; a key given twice counts once, the later value winning.
class Fields {
 public:
  // The map holds pointers into obj, so a Fields must not outlive the JSON it was built from.
  explicit Fields(const json& obj) {
    for (auto it = obj.begin(); it != obj.end(); ++it)
      byKey_[toLower(it.key())] = &it.value();
  }
  // The value of key, or nullptr when absent or null.
  const json* get(std::string_view key) const {
    auto it = byKey_.find(toLower(key));
    // Treating null as absent leaves the field's default in place when the file stores null.
    if (it == byKey_.end() || it->second->is_null()) return nullptr;
    return it->second;
  }

 private:
  std::map<std::string, const json*> byKey_;
};

// Thrown by the readers below on a type mismatch; decodeNodeFile turns it into ErrCorrupt.
struct BadType {};

const std::string& asString(const json& v) {
  if (!v.is_string()) throw BadType{};
  return v.get_ref<const std::string&>();
}

// Accepts signed integers and unsigned ones up to INT64_MAX; floating-point numbers, even whole
// ones written as 3.0, are rejected rather than truncated.
long long asInteger(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(INT64_MAX)) throw BadType{};
    return static_cast<long long>(u);
  }
  throw BadType{};
}

// Any JSON number, integer or float, is read as a double.
double asNumber(const json& v) {
  if (!v.is_number()) throw BadType{};
  return v.get<double>();
}

const json& asArray(const json& v) {
  if (!v.is_array()) throw BadType{};
  return v;
}

const json& asObject(const json& v) {
  if (!v.is_object()) throw BadType{};
  return v;
}

// A null element yields an endpoint with empty fields and a null player a zero ID;
// normalizeEndpoints later drops the first for its blank name and the second as zero. A player
// string id::Parse rejects makes the whole file corrupt.
std::vector<SpotifyEndpoint> decodeEndpoints(const json& arr) {
  std::vector<SpotifyEndpoint> out;
  for (const json& item : asArray(arr)) {
    SpotifyEndpoint ep;
    if (!item.is_null()) {
      Fields f(asObject(item));
      if (const json* v = f.get("id")) ep.ID = asString(*v);
      if (const json* v = f.get("name")) ep.Name = asString(*v);
      if (const json* v = f.get("players")) {
        for (const json& p : asArray(*v)) {
          if (p.is_null()) {
            ep.Players.push_back(id::ID{});
            continue;
          }
          auto parsed = id::Parse(asString(p));
          if (!parsed) throw BadType{};
          ep.Players.push_back(*parsed);
        }
      }
    }
    out.push_back(std::move(ep));
  }
  return out;
}

}  // namespace

// Parses without exceptions, so malformed JSON or a root that is not an object is reported as
// ErrCorrupt; values are read inside the try so that a wrong type anywhere is reported the same
// way. Settings that are missing keep NodeFile's defaults, but the ID must parse, and every
// setting is normalised before the file is returned.
errs::Result<NodeFile> decodeNodeFile(std::string_view bytes) {
  json doc = json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return errs::Fail(ErrCorrupt);
  NodeFile f;
  std::string idText;
  try {
    Fields fields(doc);
    if (const json* v = fields.get("id")) idText = asString(*v);
    if (const json* v = fields.get("name")) f.Name = asString(*v);
    if (const json* v = fields.get("volume")) f.Volume = asNumber(*v);
    long long delay = 0;
    if (const json* v = fields.get("outputDelayMs")) delay = asInteger(*v);
    f.OutputDelayMs = clampDelayMs(delay);
    if (const json* v = fields.get("outputDevice")) f.OutputDevice = asString(*v);
    if (const json* v = fields.get("channel")) f.Channel = asString(*v);
    if (const json* v = fields.get("disabled")) {
      // Null entries become empty strings and then go through normalizeDisabled like any other
      // entry.
      for (const json& e : asArray(*v))
        f.Disabled.push_back(e.is_null() ? "" : asString(e));
    }
    if (const json* v = fields.get("following")) f.Following = asString(*v);
    if (const json* v = fields.get("spotifyEndpoints")) f.SpotifyEndpoints = decodeEndpoints(*v);
  } catch (const BadType&) {
    return errs::Fail(ErrCorrupt);
  } catch (const json::exception&) {
    return errs::Fail(ErrCorrupt);
  }
  // The ID is parsed only after every other field has decoded; text id::Parse rejects makes the
  // file corrupt.
  auto parsed = id::Parse(idText);
  if (!parsed) return errs::Fail(ErrCorrupt);
  f.ID = *parsed;
  f.Volume = clampVolume(f.Volume);
  f.OutputDevice = normalizeDevice(f.OutputDevice);
  f.Channel = normalizeChannel(f.Channel);
  f.Disabled = normalizeDisabled(f.Disabled);
  f.Following = normalizeFollowing(f.Following);
  f.SpotifyEndpoints = normalizeEndpoints(f.SpotifyEndpoints);
  return f;
}

// NaN and infinite volumes are refused with an error naming the value, as JSON cannot hold them;
// keys are written in a fixed order with two-space indentation and a trailing newline.
errs::Result<std::string> encodeNodeFile(const NodeFile& f) {
  if (!std::isfinite(f.Volume)) {
    return errs::Fail(errs::Errorf("json: unsupported value: {}", std::isnan(f.Volume) ? "NaN"
                                                                  : f.Volume > 0       ? "+Inf"
                                                                                       : "-Inf"));
  }
  nlohmann::ordered_json j;
  j["id"] = f.ID.String();
  j["name"] = f.Name;
  // Whole numbers are written without a fraction ("volume": 1).
  if (f.Volume == std::trunc(f.Volume)) {
    j["volume"] = static_cast<long long>(f.Volume);
  } else {
    j["volume"] = f.Volume;
  }
  j["outputDelayMs"] = f.OutputDelayMs;
  j["outputDevice"] = f.OutputDevice;
  j["channel"] = f.Channel;
  // An empty disabled list is written as null, which decodes back to an empty list because null
  // reads as absent.
  j["disabled"] =
      f.Disabled.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(f.Disabled);
  j["following"] = f.Following;
  // The key is left out when there are no endpoints, which also decodes to an empty list.
  if (!f.SpotifyEndpoints.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& ep : f.SpotifyEndpoints) {
      nlohmann::ordered_json e;
      e["id"] = ep.ID;
      e["name"] = ep.Name;
      e["players"] = nlohmann::ordered_json::array();
      for (const auto& p : ep.Players)
        e["players"].push_back(p.String());
      arr.push_back(std::move(e));
    }
    j["spotifyEndpoints"] = std::move(arr);
  }
  // Invalid UTF-8 in a string is replaced rather than making dump throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Shares the store lock with writeAtomic, so a first start that creates the file cannot interleave
// with a setter's read and write.
errs::Result<NodeFile> Store::LoadOrCreate(const std::string& initialName) {
  std::lock_guard lock(mu_);
  return loadOrCreateLocked(initialName);
}

// Only a missing file leads to creation; other open or read failures are returned wrapped, and
// bytes that fail to decode come back as ErrCorrupt, so a damaged node.json is not replaced here.
errs::Result<NodeFile> Store::loadOrCreateLocked(const std::string& initialName) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return create(initialName);
    return errs::Fail(errs::Wrap(errs::Sys("open", path_, errno), "config: read node.json"));
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Interrupted reads are retried, and a read of zero bytes marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return errs::Fail(errs::Wrap(errs::Sys("read", path_, e), "config: read node.json"));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return decodeNodeFile(bytes);
}

// Without an initial name the ID's short form is used; the file is returned only once it has been
// written.
errs::Result<NodeFile> Store::create(const std::string& initialName) {
  NodeFile f;
  f.ID = id::New();
  f.Name = initialName.empty() ? f.ID.Short() : initialName;
  if (auto st = write(f); !st) return errs::Fail(st.error());
  return f;
}

// The bytes go to a temporary file in the same directory, so the rename stays on one filesystem,
// are synced and then renamed over path_; readers see the old file or the new one, never a partial
// write.
errs::Status Store::write(const NodeFile& f) {
  auto bytes = encodeNodeFile(f);
  if (!bytes) return errs::Fail(errs::Wrap(bytes.error(), "config: marshal node.json"));

  const size_t slash = path_.rfind('/');
  // A path without a slash refers to the working directory.
  const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
  std::string tmp = dir + "/node.json.tmp-XXXXXX";
  // mkostemp rewrites the Xs in tmp with the unique name that fail and rename use afterwards.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return errs::Fail(errs::Wrap(errs::Sys("open", dir + "/node.json.tmp-*", errno),
                                 "config: create temp node.json"));
  }
  // Closes fd only while it is still open and removes the temporary file, so a failed write leaves
  // no stray file behind.
  auto fail = [&](std::string_view op, std::string_view what, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return errs::Fail(errs::Wrap(errs::Sys(op, tmp, e), what));
  };
  std::string_view rest = *bytes;
  // write may accept fewer bytes than asked; the loop resumes after what was written and retries
  // on EINTR.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", "config: write temp node.json", errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync", "config: sync temp node.json", errno);
  int rc = ::close(fd);
  // fd is cleared before close's result is checked, so fail does not close it a second time.
  fd = -1;
  if (rc != 0) return fail("close", "config: close temp node.json", errno);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return fail("rename", "config: replace node.json", errno);
  }
  // Make the rename itself durable; a failure here loses nothing already
  // written, so it is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Read, change and write run as one step under the store lock, so concurrent setters cannot lose
// each other's changes. A missing file is recreated with an empty initial name; a file whose ID
// differs from expect fails with ErrIDImmutable and is left as it was. The returned NodeFile is
// exactly what was written.
errs::Result<NodeFile> Store::writeAtomic(const id::ID& expect,
                                          const std::function<void(NodeFile&)>& change) {
  std::lock_guard lock(mu_);
  // Re-reading rather than caching picks up any edit made to node.json since the last call.
  auto f = loadOrCreateLocked("");
  if (!f) return f;
  if (f->ID != expect) return errs::Fail(ErrIDImmutable);
  change(*f);
  f->Volume = clampVolume(f->Volume);
  f->OutputDelayMs = clampDelayMs(f->OutputDelayMs);
  f->OutputDevice = normalizeDevice(f->OutputDevice);
  f->Disabled = normalizeDisabled(f->Disabled);
  f->Following = normalizeFollowing(f->Following);
  f->SpotifyEndpoints = normalizeEndpoints(f->SpotifyEndpoints);
  if (auto st = write(*f); !st) return errs::Fail(st.error());
  return f;
}

// The name is stored as given, spaces included; writeAtomic does not normalise it.
errs::Result<NodeFile> Store::Rename(const std::string& name, const id::ID& expect) {
  return writeAtomic(expect, [&](NodeFile& f) { f.Name = name; });
}

// Clamping here and again in writeAtomic gives the same value: 1.7 is stored as 1.
errs::Result<NodeFile> Store::SetVolume(double v, const id::ID& expect) {
  return writeAtomic(expect, [&](NodeFile& f) { f.Volume = clampVolume(v); });
}

errs::Result<NodeFile> Store::SetOutputDelayMs(int ms, const id::ID& expect) {
  return writeAtomic(expect, [&](NodeFile& f) { f.OutputDelayMs = clampDelayMs(ms); });
}

errs::Result<NodeFile> Store::SetOutputDevice(const std::string& device, const id::ID& expect) {
  return writeAtomic(expect, [&](NodeFile& f) { f.OutputDevice = normalizeDevice(device); });
}

errs::Result<NodeFile> Store::SetChannel(const std::string& channel, const id::ID& expect) {
  return writeAtomic(expect, [&](NodeFile& f) { f.Channel = normalizeChannel(channel); });
}

errs::Result<NodeFile> Store::SetDisabled(const std::vector<std::string>& list,
                                          const id::ID& expect) {
  return writeAtomic(expect, [&](NodeFile& f) { f.Disabled = normalizeDisabled(list); });
}

errs::Result<NodeFile> Store::SetFollowing(const id::ID& master, const id::ID& expect) {
  // A zero master is stored as an empty string, meaning no node is followed.
  return writeAtomic(expect,
                     [&](NodeFile& f) { f.Following = master.IsZero() ? "" : master.String(); });
}

errs::Result<NodeFile> Store::SetSpotifyEndpoints(const std::vector<SpotifyEndpoint>& list,
                                                  const id::ID& expect) {
  return writeAtomic(expect, [&](NodeFile& f) { f.SpotifyEndpoints = normalizeEndpoints(list); });
}

}  // namespace velmora::config
