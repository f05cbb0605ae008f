/*
 * Feeds arbitrary bytes to parseProcPcm and aborts on any broken shape. Any result must begin with
 * "default", followed only by hw: entries with descriptions, and candidates must start with
 * "default" even when nothing was parsed.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/sink/device/alsa/enumerate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::sink::device::alsa;
  auto devices = parseProcPcm(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!devices.empty() && devices[0].ID != "default") std::abort();
  for (size_t i = 1; i < devices.size(); i++) {
    if (!devices[i].ID.starts_with("hw:") || devices[i].Desc.empty()) std::abort();
  }
  auto cands = candidatesFrom("", devices);
  if (cands.empty() || cands[0].Arg != "default") std::abort();
  return 0;
}
