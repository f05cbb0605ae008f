// The capture devices a node offers: sound-server sources or ALSA capture PCMs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/audio/source.h"

namespace velmora::audio {

// "system default" first, then what the capture tool can record from; empty
// without a capture tool. Never fails.
std::vector<InputDevice> ListInputDevices();

// The sources `pactl list sources` names, without monitors of sinks.
std::vector<InputDevice> pipewireSources();
std::vector<InputDevice> parsePactlSources(std::string_view text);

// Capture PCMs of /proc/asound/pcm (or the file given) as hw:card,device.
std::vector<InputDevice> alsaCaptureDevices(const std::string& pcmFile = "/proc/asound/pcm");
std::vector<InputDevice> parseAsoundPCM(std::string_view text);

}  // namespace velmora::audio
