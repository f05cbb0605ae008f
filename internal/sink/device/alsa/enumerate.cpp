/*
 * Turns the kernel's /proc/asound/pcm listing into playback device entries, and builds the
 * ordered, repeat-free list of ALSA devices to try. parseProcPcm walks the text line by line
 * through string views, copying only the pieces it keeps. ListOutputDevices just reads the file
 * and passes its text on. candidatesFrom merges a preferred name, "default" and the parsed devices
 * into Candidates.
 */
#include "internal/sink/device/alsa/enumerate.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace velmora::sink::device::alsa {

namespace {

bool blank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

// Normalizes card and device numbers: "00" becomes "0" and "03" becomes "3", and an all-zero or
// empty half still yields "0".
std::string withoutLeadingZeros(std::string_view s) {
  while (!s.empty() && s.front() == '0')
    s.remove_prefix(1);
  return s.empty() ? "0" : std::string(s);
}

// Lowercases a copy, so "PLAYBACK" and "playback" both match.
bool mentionsPlayback(std::string_view part) {
  std::string lower(part);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return lower.find("playback") != std::string::npos;
}

}  // namespace

std::vector<OutputDevice> parseProcPcm(std::string_view text) {
  std::vector<OutputDevice> found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // When no newline is left, the whole remainder is consumed, so the last line needs no
    // terminator.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;

    std::vector<std::string_view> parts;
    // Splits on every colon. The last part runs to the end of the line because npos is passed as
    // its length.
    for (size_t start = 0;;) {
      auto colon = line.find(':', start);
      parts.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    // A line without any colon cannot carry an id and a description, so it is skipped.
    if (parts.size() < 2) continue;

    std::string_view first = trim(parts[0]);
    // The id is the first whitespace-free word of the first part, for example "00-03".
    std::string_view word = first.substr(0, std::ranges::find_if(first, blank) - first.begin());
    auto dash = word.find('-');
    // The dash must separate two non-empty halves, which rejects "-1" and "2-".
    if (dash == std::string_view::npos || dash == 0 || dash == word.size() - 1) continue;
    // The word may appear in any part, so capture-only lines drop out.
    if (!std::ranges::any_of(parts, mentionsPlayback)) continue;

    std::string desc(trim(parts[1]));
    // An empty description falls back to the id word, which is never empty here, so Desc always
    // has text.
    if (desc.empty()) desc = word;
    // "00-03" becomes "hw:0,3".
    found.push_back({"hw:" + withoutLeadingZeros(word.substr(0, dash)) + "," +
                         withoutLeadingZeros(word.substr(dash + 1)),
                     std::move(desc)});
  }
  // "default" is put first only when at least one playback device was found.
  if (found.empty()) return found;
  found.insert(found.begin(), OutputDevice{"default", "system default"});
  return found;
}

std::vector<OutputDevice> ListOutputDevices() {
  std::ifstream in("/proc/asound/pcm");
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return parseProcPcm(ss.str());
}

std::vector<Candidate> candidatesFrom(const std::string& preferred,
                                      const std::vector<OutputDevice>& devices) {
  std::vector<std::string> names;
  // Keeps the first occurrence only. A preferred "default", or a preferred id that is also listed,
  // therefore appears once, in its earliest position.
  auto add = [&](const std::string& d) {
    if (std::ranges::find(names, d) == names.end()) names.push_back(d);
  };
  if (!preferred.empty()) add(preferred);
  add("default");
  for (const auto& d : devices)
    add(d.ID);
  std::vector<Candidate> out;
  for (auto& n : names)
    out.push_back(Candidate::Make("alsa", std::move(n)));
  return out;
}

std::vector<Candidate> candidates(const std::string& preferred) {
  return candidatesFrom(preferred, ListOutputDevices());
}

}  // namespace velmora::sink::device::alsa
