// Every datagram starts with the frame header: any bytes must decode or give
// one of the two header errors, and what decodes must encode back to the
// bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "internal/stream/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::stream;
  std::span<const uint8_t> in(data, size);
  auto f = DecodeFrame(in);
  if (!f) {
    if (!f.error().Is(ErrShortBuffer) && !f.error().Is(ErrBadMagic)) std::abort();
    return 0;
  }
  if (f->H.Magic != kMagic || f->Payload.size() != f->H.PayloadLen) std::abort();
  if (f->Payload.data() != data + kHeaderLen || kHeaderLen + f->Payload.size() > size) std::abort();
  std::vector<uint8_t> again;
  f->H.AppendFrame(again, f->Payload);
  if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  return 0;
}
