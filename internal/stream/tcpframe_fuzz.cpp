// A TCP subscriber's connection is a byte stream from the network: the frame
// readers must take any stream apart into frames within 24..65536 bytes or
// stop with an error, never reading past what they were given.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/stream/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::stream;
  if (size == 0 || size > 60000) return 0;  // must fit in the pipe at once
  // The first byte picks the reader; the rest is the stream.
  const bool serverSide = data[0] & 1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  if (::write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  ::close(fds[1]);
  std::vector<uint8_t> buf;
  size_t consumed = 0;
  for (;;) {
    auto f = serverSide ? readTCPFrame(fds[0], buf) : readFrame(fds[0], buf);
    if (!f) {
      const auto& e = f.error();
      if (!e.Is(ErrEOF) && !e.Is(ErrUnexpectedEOF) && !e.Is(ErrChunkTooLarge)) std::abort();
      if (e.Is(ErrEOF) && consumed != size - 1) std::abort();
      break;
    }
    if (f->size() < kMinFramed || f->size() > kMaxFramed) std::abort();
    consumed += 4 + f->size();
    if (consumed > size - 1) std::abort();
  }
  ::close(fds[0]);
  return 0;
}
