/*
 * Decodes one event message from the event stream. Parsing does not throw on bad syntax, and each
 * known field is then type-checked in turn. The first field that fails ends the whole decode with
 * a reason, and absent or null fields keep their defaults. For example,
 * {"type":"x","data":{"duration":-5}} fails with "duration is not a count of milliseconds".
 */
#include "internal/spotify/event.h"

#include <nlohmann/json.hpp>

namespace velmora::spotify {
namespace {

// Larger values are nonsense from the program; about 31 years of audio.
constexpr int64_t kMaxMs = 1'000'000'000'000;

}  // namespace

errs::Result<Event> decodeEvent(std::string_view msg) {
  using nlohmann::json;
  auto fail = [](std::string_view why) {
    return errs::Fail(errs::Errorf("spotify: event: {}", why));
  };
  try {
    // The false argument makes syntax errors return a discarded value instead of throwing.
    json j = json::parse(msg, nullptr, false);
    if (j.is_discarded()) return fail("malformed JSON");
    if (!j.is_object()) return fail("not an object");
    Event e;
    std::string bad;
    // An absent or null key succeeds and leaves out unchanged. Any other non-string records a
    // reason in bad and returns false.
    auto str = [&](const json& o, const char* key, std::string& out) {
      auto it = o.find(key);
      if (it == o.end() || it->is_null()) return true;
      if (!it->is_string()) {
        bad = fmt::format("{} is not a string", key);
        return false;
      }
      out = it->get<std::string>();
      return true;
    };
    auto millis = [&](const json& o, const char* key, std::optional<int64_t>& out) {
      auto it = o.find(key);
      if (it == o.end() || it->is_null()) return true;
      // Only integers in [0, kMaxMs] pass. Floats such as 1.5, negatives and strings are rejected.
      // The unsigned branch comes first because nlohmann also reports unsigned values as integers.
      bool ok = it->is_number_unsigned()  ? it->get<uint64_t>() <= uint64_t(kMaxMs)
                : it->is_number_integer() ? it->get<int64_t>() >= 0 && it->get<int64_t>() <= kMaxMs
                                          : false;
      if (!ok) {
        bad = fmt::format("{} is not a count of milliseconds", key);
        return false;
      }
      // The conversion is exact because the value was just bounded by kMaxMs.
      out = it->get<int64_t>();
      return true;
    };
    if (!str(j, "type", e.type)) return fail(bad);
    auto data = j.find("data");
    // With no data the event carries only its type.
    if (data == j.end() || data->is_null()) return e;
    if (!data->is_object()) return fail("data is not an object");
    std::string uri;
    std::optional<int64_t> duration;
    if (!str(*data, "uri", uri) || !str(*data, "name", e.name) ||
        !str(*data, "album_name", e.album) || !str(*data, "album_cover_url", e.coverURL) ||
        !millis(*data, "duration", duration) || !millis(*data, "position", e.positionMs))
      return fail(bad);
    // A missing duration becomes 0, while a missing position stays empty.
    e.durationMs = duration.value_or(0);
    if (auto a = data->find("artist_names"); a != data->end() && !a->is_null()) {
      if (!a->is_array()) return fail("artist_names is not a list");
      // Every element is checked before the first is used, so ["A", 3] is rejected.
      for (const auto& name : *a)
        if (!name.is_string()) return fail("artist_names is not a list of strings");
      if (!a->empty()) e.artist = a->front().get<std::string>();
    }
    return e;
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
}

}  // namespace velmora::spotify
