/*
 * Checks the /proc/asound/pcm parser against ordinary and malformed lines, and checks the order in
 * which preferred, default and listed devices become candidates.
 */
#include "internal/sink/device/alsa/enumerate.h"

#include <gtest/gtest.h>

namespace velmora::sink::device::alsa {
namespace {

TEST(ParseProcPcm, PlaybackDevicesOnly) {
  // Besides two ordinary entries, the text holds a capture-only line, an uppercase PLAYBACK line
  // with empty descriptions, dashes at either end of the id, an id without a dash, and a line
  // without a colon. Of these only the uppercase line is kept, described by its id.
  const char* text =
      "00-00: ALC892 Analog : ALC892 Analog : playback 1 : capture 1\n"
      "  00-03: HDMI 0 : HDMI 0 : playback 1  \n"
      "\n"
      "01-00: USB Audio : USB Audio : capture 1\n"
      "10-12:  :  : PLAYBACK 1\n"
      "-1: broken : broken : playback 1\n"
      "2-: broken : broken : playback 1\n"
      "no dash here : x : playback 1\n"
      "03-00 playback without colon\n";
  EXPECT_EQ(parseProcPcm(text), (std::vector<OutputDevice>{
                                    {"default", "system default"},
                                    {"hw:0,0", "ALC892 Analog"},
                                    {"hw:0,3", "HDMI 0"},
                                    {"hw:10,12", "10-12"},
                                }));
}

TEST(ParseProcPcm, NothingFoundIsEmpty) {
  EXPECT_TRUE(parseProcPcm("").empty());
  EXPECT_TRUE(parseProcPcm("01-00: USB Audio : USB Audio : capture 1\n").empty());
  // The host may have no readable listing, so an empty result is allowed too.
  EXPECT_TRUE(ListOutputDevices().empty() || ListOutputDevices()[0].ID == "default");
}

TEST(Candidates, PreferredThenDefaultThenDevices) {
  auto devices = parseProcPcm(
      "00-00: A : A : playback 1\n"
      "01-00: B : B : playback 1\n");
  // A preferred id that is already listed moves to the front without repeating. A preferred
  // "default" leaves the usual order, and an unlisted name such as plughw:0,0 is simply put first.
  struct Case {
    std::string preferred;
    std::vector<std::string> want;
  } cases[] = {
      {"hw:1,0", {"alsa(hw:1,0)", "alsa(default)", "alsa(hw:0,0)"}},
      {"", {"alsa(default)", "alsa(hw:0,0)", "alsa(hw:1,0)"}},
      {"default", {"alsa(default)", "alsa(hw:0,0)", "alsa(hw:1,0)"}},
      {"plughw:0,0", {"alsa(plughw:0,0)", "alsa(default)", "alsa(hw:0,0)", "alsa(hw:1,0)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels;
    for (const auto& cand : candidatesFrom(c.preferred, devices)) {
      EXPECT_EQ(cand.Kind, "alsa");
      labels.push_back(cand.Label);
    }
    EXPECT_EQ(labels, c.want) << c.preferred;
  }
  // Without a sound card the chain still tries "default".
  EXPECT_EQ(candidatesFrom("", {}), (std::vector<Candidate>{Candidate::Make("alsa", "default")}));
}

}  // namespace
}  // namespace velmora::sink::device::alsa
