/*
 * Builds the start-up banner and writes it in one call: a 63-column frame of box-drawing lines
 * around the title, then one row per label and value, with labels padded to nine columns.
 */
#include "cmd/velmora/banner.h"

#include <fmt/format.h>

namespace velmora::cmd {

namespace {

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; i++)
    s += unit;
  return s;
}

// Columns taken by a UTF-8 text: one per character.
size_t columns(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string bannerTitle(std::string_view version) {
  return fmt::format("velmora {} \u2014 ready", version);
}

void printBanner(const logging::Writer& w, std::string_view title,
                 const std::vector<std::pair<std::string, std::string>>& rows) {
  const std::string heavy = repeat("\u2550", 63);
  std::string out = "\n" + heavy + "\n  " + std::string(title) + "\n" + repeat("\u2500", 63) + "\n";
  for (const auto& [label, value] : rows) {
    std::string padded = label;
    // A label of nine or more columns gets no padding, only the single space after it.
    for (size_t c = columns(label); c < 9; c++)
      padded += ' ';
    out += "  " + padded + " " + value + "\n";
  }
  out += heavy + "\n\n";
  w(out);
}

}  // namespace velmora::cmd
