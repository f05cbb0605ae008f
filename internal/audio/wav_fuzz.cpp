// The RIFF/WAVE header walk and sample reading on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/audio/source.h"
#include "internal/audio/wav.h"

using namespace velmora::audio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemReader r(std::span<const uint8_t>(data, size));
  auto w = newWAVSource(r);
  if (!w) {
    // A failed open must carry ErrCannotOpen; any other error kind aborts as a finding.
    if (!w.error().Is(ErrCannotOpen)) std::abort();
    return 0;
  }
  auto [rate, channels] = (*w)->info();
  if (rate <= 0 || (channels != 1 && channels != 2)) std::abort();
  std::vector<int16_t> out;
  bool sought = false;
  for (int i = 0; i < 10000; i++) {
    const size_t before = out.size();
    auto st = (*w)->read(out);
    // Each read must append whole frames; 3 new samples from a stereo source abort.
    if ((out.size() - before) % static_cast<size_t>(channels) != 0) std::abort();
    if (!st) {
      if (!st.error().Is(ErrEOF)) std::abort();
      // The first EOF leads to one seek and more reads; the second EOF ends the run.
      if (sought) break;
      // Seek somewhere the input names and read on.
      double at = size > 0 ? data[size - 1] / 64.0 - 1 : 0;
      auto sk = (*w)->seek(at);
      if (!sk && !sk.error().Is(ErrCannotOpen) && !sk.error().Is(ErrNotSeekable)) std::abort();
      sought = true;
    }
    out.clear();
  }
  return 0;
}
