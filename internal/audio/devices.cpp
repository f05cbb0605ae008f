/*
 * Lists the audio capture devices offered to the user. ListInputDevices finds the capture tool;
 * when it is pw-record, pactl's source list is asked first, and when that yields nothing, or the
 * tool is another, the ALSA PCM listing is read instead. Both text formats go through pure parsers
 * that return id/description pairs, and any non-empty result starts with an entry with an empty id
 * called "system default". Failures at any step give an empty list rather than an error.
 */
#include "internal/audio/devices.h"
#include "internal/audio/text.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "internal/audio/file.h"
#include "internal/audio/input.h"
#include "internal/proc/proc.h"

namespace velmora::audio {

using text::lower;
using text::trim;

namespace {

// Keeps the piece after the last newline, so "a\nb\n" gives "a", "b" and a trailing empty line.
// The <= makes an empty input give one empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Strips leading zeros but never returns empty: "00" and "" give "0", "07" gives "7".
std::string noLeadingZeros(std::string_view s) {
  while (!s.empty() && s.front() == '0')
    s.remove_prefix(1);
  return s.empty() ? "0" : std::string(s);
}

}  // namespace

// Each "Source #" header flushes the previous block through emit and opens a new one; the Name,
// Description and Monitor lines fill the current block. A block is dropped when unnamed, when
// "Monitor of Sink:" has a value other than "n/a", or when its name ends in ".monitor". A missing
// description falls back to the name.
std::vector<InputDevice> parsePactlSources(std::string_view text) {
  std::vector<InputDevice> out;
  std::string name, desc;
  // open stays false until the first header, so the emit at that header does not turn preamble
  // lines into a device.
  bool monitor = false, open = false;
  auto emit = [&] {
    if (open && !name.empty() && !monitor && !name.ends_with(".monitor"))
      out.push_back({name, desc.empty() ? name : desc});
    name.clear();
    desc.clear();
    monitor = false;
  };
  for (auto raw : lines(text)) {
    auto l = trim(raw);
    if (l.starts_with("Source #")) {
      emit();
      open = true;
    } else if (l.starts_with("Name:")) {
      name = trim(l.substr(5));
    } else if (l.starts_with("Description:")) {
      desc = trim(l.substr(12));
    } else if (l.starts_with("Monitor of Sink:")) {
      auto rest = trim(l.substr(16));
      monitor = !rest.empty() && rest != "n/a";
    }
  }
  // The last block has no following header, so it is flushed here.
  emit();
  return out;
}

// Returns an empty list when LookPath finds no pactl, when the child cannot start, or when it does
// not exit successfully.
std::vector<InputDevice> pipewireSources() {
  const std::string pactl = proc::LookPath("pactl");
  if (pactl.empty()) return {};
  proc::Options o;
  o.path = pactl;
  o.args = {"list", "sources"};
  o.out = proc::Stream::Pipe;
  auto child = proc::Child::Start(o);
  if (!child) return {};
  std::string text;
  char buf[8192];
  // Drains stdout to EOF before Wait, retrying on EINTR. Reading first keeps pactl from blocking
  // on a full pipe while the parent waits.
  for (;;) {
    ssize_t n = ::read((*child)->StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!(*child)->Wait().Success()) return {};
  return parsePactlSources(text);
}

// Each line is split on ':'. The first field's leading token must have text on both sides of a
// dash, and some field must contain "capture" in any case. Example: "00-02: ALC : ALC : playback 1
// : capture 1" becomes id "hw:0,2" with description "ALC".
std::vector<InputDevice> parseAsoundPCM(std::string_view text) {
  std::vector<InputDevice> out;
  for (auto raw : lines(text)) {
    auto l = trim(raw);
    if (l.empty()) continue;
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (true) {
      size_t j = l.find(':', i);
      parts.push_back(l.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    if (parts.size() < 2) continue;
    auto first = trim(parts[0]);
    // Cuts at the first whitespace so only the card-device token is used.
    auto field = first.substr(0, first.find_first_of(" \t\r\v\f"));
    size_t dash = field.find('-');
    if (field.empty() || dash == std::string_view::npos || dash == 0 || dash == field.size() - 1)
      continue;
    bool capture = false;
    for (auto p : parts)
      capture = capture || lower(p).find("capture") != std::string::npos;
    if (!capture) continue;
    std::string id = "hw:" + noLeadingZeros(field.substr(0, dash)) + "," +
                     noLeadingZeros(field.substr(dash + 1));
    auto desc = trim(parts[1]);
    // Falls back to the card-device token, such as "00-02", when the second field is blank.
    out.push_back({id, desc.empty() ? std::string(field) : std::string(desc)});
  }
  return out;
}

std::vector<InputDevice> alsaCaptureDevices(const std::string& pcmFile) {
  std::ifstream in(pcmFile);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return parseAsoundPCM(ss.str());
}

std::vector<InputDevice> ListInputDevices() {
  const std::string tool = findCaptureBinary();
  if (tool.empty()) return {};
  std::vector<InputDevice> found;
  // pactl results are used when there are any. The ALSA listing is read only for other tools, or
  // when pactl gave nothing.
  if (baseName(tool) == "pw-record") found = pipewireSources();
  if (found.empty()) found = alsaCaptureDevices();
  std::vector<InputDevice> out{{"", "system default"}};
  out.insert(out.end(), found.begin(), found.end());
  return out;
}

}  // namespace velmora::audio
