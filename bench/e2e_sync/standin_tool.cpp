// A stand-in for a player tool such as aplay: reads raw 48 kHz stereo S16LE
// from standard input and plays it into a virtual sound card, which consumes
// it at its own crystal rate from the buffer the tool was asked for
// (--buffer-time=MICROSECONDS, default 40 ms) and logs click times.
// E2E_TOOL_PPM sets the crystal, E2E_TOOL_CLICKS the click log.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/e2e_sync/vcard.h"

int main(int argc, char** argv) {
  int64_t bufferNs = 40'000'000;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--buffer-time=", 14) == 0)
      bufferNs = std::atoll(argv[i] + 14) * 1000;
  }
  const char* ppm = std::getenv("E2E_TOOL_PPM");
  const char* clicks = std::getenv("E2E_TOOL_CLICKS");
  velmora::e2e::VirtualCard card(ppm ? std::atof(ppm) : 0, bufferNs, clicks ? clicks : "");
  std::vector<uint8_t> frame(3840);
  for (;;) {
    size_t got = 0;
    while (got < frame.size()) {
      const ssize_t n = ::read(0, frame.data() + got, frame.size() - got);
      if (n <= 0) return 0;
      got += static_cast<size_t>(n);
    }
    if (!card.Write(frame)) return 1;
  }
}
