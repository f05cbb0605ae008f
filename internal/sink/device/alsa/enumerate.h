// The machine's ALSA playback devices, from /proc/asound/pcm.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/sink/device/registry.h"

namespace velmora::sink::device::alsa {

// Parses /proc/asound/pcm ("00-03: HDMI 0 : HDMI 0 : playback 1"): one
// "hw:C,D" entry per playback device, preceded by "default" when any exist.
std::vector<OutputDevice> parseProcPcm(std::string_view text);
// parseProcPcm of /proc/asound/pcm; empty when it cannot be read.
std::vector<OutputDevice> ListOutputDevices();

// The ALSA part of the output chain: preferred (when given), "default", then
// the devices, without repeats.
std::vector<Candidate> candidatesFrom(const std::string& preferred,
                                      const std::vector<OutputDevice>& devices);
std::vector<Candidate> candidates(const std::string& preferred);

}  // namespace velmora::sink::device::alsa
