#include "internal/audio/icy.h"

#include <algorithm>
#include <cctype>

#include "internal/audio/source.h"

namespace velmora::audio {

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

}  // namespace

errs::Result<size_t> icyReader::Read(std::span<uint8_t> buf) {
  if (left == 0) {
    if (auto st = consumeMeta(); !st) {
      // The stream ending inside or right before a block is the end of the audio.
      if (st.error().Is(ErrEOF) || st.error().Is(ErrUnexpectedEOF)) return size_t{0};
      return errs::Fail(st.error());
    }
    left = metaint;
  }
  const size_t want =
      static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
  auto got = r.Read(buf.first(want));
  if (!got) return got;
  left -= static_cast<int64_t>(*got);
  return got;
}

errs::Status icyReader::consumeMeta() {
  uint8_t len = 0;
  std::optional<errs::Error> err;
  readFull(r, std::span<uint8_t>(&len, 1), err);
  if (err) return errs::Fail(*err);
  if (len == 0) return {};
  uint8_t block[255 * 16];
  const size_t n = size_t{len} * 16;
  readFull(r, std::span<uint8_t>(block, n), err);
  if (err) return errs::Fail(*err);
  std::string t = parseStreamTitle(std::string_view(reinterpret_cast<const char*>(block), n));
  if (!t.empty()) meta.set(std::move(t));
  return {};
}

std::string parseStreamTitle(std::string_view block) {
  constexpr std::string_view key = "StreamTitle='";
  size_t i = block.find(key);
  if (i == std::string_view::npos) return "";
  std::string_view rest = block.substr(i + key.size());
  size_t end = rest.find("';");
  if (end == std::string_view::npos) end = rest.find('\'');
  std::string_view t = trimSpace(rest.substr(0, end));
  while (!t.empty() && t.back() == '\0')
    t.remove_suffix(1);
  return std::string(t);
}

std::pair<std::string, std::string> splitArtistTitle(std::string_view title) {
  size_t i = title.find(" - ");
  if (i == std::string_view::npos || i == 0) return {"", std::string(title)};
  return {std::string(trimSpace(title.substr(0, i))), std::string(trimSpace(title.substr(i + 3)))};
}

}  // namespace velmora::audio
