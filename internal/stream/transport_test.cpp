/*
 * Tests the length-prefixed stream framing over a connected AF_UNIX stream socket pair. The
 * fixture writes raw bytes or frames on fds_[0], and the tests read frames from fds_[1] into the
 * shared buffer buf_. The cases cover round trips at the length bounds, the four-byte big-endian
 * prefix, out-of-range lengths, the end of stream between and inside frames, and writing to a
 * closed peer.
 */
#include "internal/stream/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/stream/wire.h"

namespace velmora::stream {
namespace {

// A connected stream pair: the test writes raw bytes on one end and reads
// frames on the other.
class TCPFramingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  void raw(std::vector<uint8_t> b) {
    ASSERT_EQ(::write(fds_[0], b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  void rawLength(uint32_t n) {
    std::vector<uint8_t> b(4);
    PutU32(b.data(), n);
    raw(b);
  }
  void closeWriter() {
    ::close(fds_[0]);
    // Setting the end to -1 stops TearDown from closing it a second time.
    fds_[0] = -1;
  }
  // Bytes still unread on the reading end.
  size_t pending() {
    std::vector<uint8_t> b(1 << 17);
    // With MSG_DONTWAIT the call returns at once when nothing is queued, and that error counts as
    // zero bytes. The bytes read here are consumed, so the next case starts on an empty socket.
    ssize_t n = ::recv(fds_[1], b.data(), b.size(), MSG_DONTWAIT);
    return n < 0 ? 0 : static_cast<size_t>(n);
  }

  int fds_[2] = {-1, -1};
  std::vector<uint8_t> buf_;
};

TEST_F(TCPFramingTest, RoundTripsAtBothLengthBounds) {
  // buf_ is reused for each size. The jthread joins at the end of each iteration, so each write
  // completes before the next one starts.
  for (size_t n : {kMinFramed, size_t{3864}, kMaxFramed}) {
    std::vector<uint8_t> msg(n);
    // i * 7 cut to a byte gives a changing pattern, so a shifted or reordered byte shows up in the
    // comparison.
    for (size_t i = 0; i < n; i++)
      msg[i] = static_cast<uint8_t>(i * 7);
    // The largest frame may exceed the socket buffer: write from another thread.
    std::jthread writer([&] { ASSERT_TRUE(writeFrame(fds_[0], msg).has_value()); });
    auto got = readFrame(fds_[1], buf_);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), msg);
  }
}

TEST_F(TCPFramingTest, WireFormIsLengthThenMessage) {
  std::vector<uint8_t> msg(24, 0xab);
  ASSERT_TRUE(writeTCPFrame(fds_[0], msg).has_value());
  std::vector<uint8_t> b(28);
  // The 28 bytes are 4 length bytes and 24 message bytes. In big-endian, 24 reads 0x00 0x00 0x00
  // 0x18.
  ASSERT_EQ(::recv(fds_[1], b.data(), b.size(), MSG_WAITALL), 28);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 24);
  EXPECT_EQ(b[4], 0xab);
}

TEST_F(TCPFramingTest, LengthOutOfRangeIsRejectedBeforeThePayload) {
  struct Case {
    uint32_t length;
    bool serverSide;
    const errs::Kind* err;
  };
  // Given the same prefixes, readFrame must fail with ErrChunkTooLarge, while readTCPFrame reports
  // 23 and 65537 as ErrUnexpectedEOF. In every case only the four length bytes may be read.
  const Case cases[] = {
      {23, false, &ErrChunkTooLarge}, {65537, false, &ErrChunkTooLarge},
      {0, false, &ErrChunkTooLarge},  {0xffffffff, false, &ErrChunkTooLarge},
      {23, true, &ErrUnexpectedEOF},  {65537, true, &ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    rawLength(c.length);
    raw(std::vector<uint8_t>(30, 1));
    auto got = c.serverSide ? readTCPFrame(fds_[1], buf_) : readFrame(fds_[1], buf_);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(*c.err));
    EXPECT_EQ(got.error().Text(), c.err->text);
    EXPECT_EQ(pending(), 30u) << "no payload byte may be consumed";
  }
}

TEST_F(TCPFramingTest, EndOfStream) {
  // Clean end before a frame.
  closeWriter();
  auto got = readFrame(fds_[1], buf_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrEOF));
}

TEST_F(TCPFramingTest, EndInsideAFrame) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> shortBody = {0, 0, 0, 30};
  // The length says 30, but only 10 message bytes follow before the writer closes.
  shortBody.resize(4 + 10);
  const Case cases[] = {{"inside the length", {0, 0}}, {"inside the message", shortBody}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // closeWriter in the previous case left no writer, so each case builds a new pair.
    TearDown();
    SetUp();
    raw(c.bytes);
    closeWriter();
    auto got = readTCPFrame(fds_[1], buf_);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrUnexpectedEOF));
    EXPECT_EQ(got.error().Text(), "unexpected EOF");
  }
}

TEST_F(TCPFramingTest, WriteToClosedPeerFails) {
  ::close(fds_[1]);
  fds_[1] = -1;
  auto st = writeFrame(fds_[0], std::vector<uint8_t>(24));
  ASSERT_FALSE(st.has_value());
  // The error text only has to contain "write"; no particular error kind is required.
  EXPECT_NE(st.error().Text().find("write"), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace velmora::stream
