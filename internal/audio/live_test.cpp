/*
 * Tests the live audio path with a FakeTime clock, so a reader's 20 ms wait for a frame ends only
 * when a test advances time or something wakes it. Live-reader tests feed frames through a pipe or
 * small sample readers defined inside each test. Raw s16 framing is checked with a reader that
 * returns uneven pieces. Capture tests put shell scripts named arecord and pw-record on a narrowed
 * PATH and check the arguments they received. Device tests parse pactl and ALSA listings, and the
 * last test checks the calib: signal generators.
 */
#include "internal/audio/live.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "internal/audio/devices.h"
#include "internal/audio/input.h"
#include "internal/audio/synthetic.h"
#include "internal/audio/testutil.h"
#include "tests/support/tempdir.h"

namespace velmora::audio {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;
using timebase::FakeTime;
using timebase::kMillisecond;

// A whole frame whose every byte is v, both as written into the pipe and as expected back.
std::vector<uint8_t> frameOf(uint8_t v) {
  return std::vector<uint8_t>(kFrameBytes, v);
}

// A pipe the test writes audio into; closing the write end ends the input.
struct Pipe {
  // fds[0] is the read end handed to FdReader, fds[1] the write end, set to -1 once closed.
  int fds[2];
  // O_CLOEXEC keeps processes spawned during the test from inheriting the ends, which would keep
  // the pipe open after closeWrite.
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    closeWrite();
    ::close(fds[0]);
  }
  // Loops over short writes; a failed write records a fatal failure through ASSERT_GT and returns
  // from this helper.
  void write(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::write(fds[1], b.data() + off, b.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // A second call does nothing more, which the destructor relies on after a test has already
  // closed the write end.
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(LiveReader, SilenceWhenLateFramesWhenThereEndOnlyOnError) {
  FakeTime time;
  Pipe p;
  FdReader r(p.fds[0]);
  std::vector<std::string> calls;
  auto live = newLiveReader(
      newFramer(std::make_unique<rawS16Source>(r, 48000)), [&] { calls.push_back("stop"); },
      [&] { calls.push_back("cleanup"); }, time);
  EXPECT_TRUE(live->Live());

  // Nothing within 20 ms: a silent frame.
  std::vector<uint8_t> buf(kFrameBytes, 0xAA);
  // The read runs on another thread; WaitForSleepers(1) returns once it sleeps, and only advancing
  // the fake clock by 20 ms ends that sleep with nothing queued, so the 0xAA bytes become zeros.
  auto got = std::async(std::launch::async, [&] { return live->ReadFrame(buf); });
  time.WaitForSleepers(1);
  time.Advance(20 * kMillisecond);
  ASSERT_TRUE(got.get());
  EXPECT_EQ(buf, std::vector<uint8_t>(kFrameBytes, 0));

  // A frame that comes while the reader waits is delivered, no time passing.
  got = std::async(std::launch::async, [&] { return live->ReadFrame(buf); });
  time.WaitForSleepers(1);
  // The producer queues this frame and wakes the sleeping reader through its stop token, so got
  // completes although the fake clock never moves.
  p.write(frameOf(3));
  ASSERT_TRUE(got.get());
  EXPECT_EQ(buf, frameOf(3));

  // Queued frames come first; a cleanly ended input then plays silence.
  p.write(frameOf(4));
  p.write(frameOf(5));
  // Closing the write end gives the framer a clean end of input, so the producer finishes without
  // an error.
  p.closeWrite();
  ASSERT_TRUE(live->ReadFrame(buf));
  EXPECT_EQ(buf, frameOf(4));
  ASSERT_TRUE(live->ReadFrame(buf));
  EXPECT_EQ(buf, frameOf(5));
  // Once the producer is done, ReadFrame no longer sleeps, so these calls return silence without
  // any clock movement.
  for (int i = 0; i < 3; i++) {
    buf.assign(kFrameBytes, 0xAA);
    ASSERT_TRUE(live->ReadFrame(buf));
    EXPECT_EQ(buf, std::vector<uint8_t>(kFrameBytes, 0));
  }
  EXPECT_FALSE(live->fatalErr());

  EXPECT_TRUE(live->Close());
  // Close does its work once: the second call adds no entries, and stop comes before cleanup.
  EXPECT_TRUE(live->Close());
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "cleanup"}));
  // After Close a read gives ErrEOF rather than silence.
  EXPECT_TRUE(live->ReadFrame(buf).error().Is(ErrEOF));
}

TEST(LiveReader, ProductionErrorEndsTheSourceAfterItsFrames) {
  class failing final : public sampleReader {
   public:
    std::pair<int, int> info() const override { return {48000, 2}; }
    errs::Status read(std::vector<int16_t>& dst) override {
      // The first call yields one frame of 0x0101 samples, so every byte is 1; every later call
      // fails.
      if (n_++ == 0) {
        dst.assign(kFrameSamples, 0x0101);
        return {};
      }
      return errs::Fail(errs::Error("stream broke"));
    }

   private:
    int n_ = 0;
  };
  FakeTime time;
  auto live = newLiveReader(newFramer(std::make_unique<failing>()), nullptr, nullptr, time);
  std::vector<uint8_t> buf(kFrameBytes);
  ASSERT_TRUE(live->ReadFrame(buf));
  EXPECT_EQ(buf, frameOf(1));
  // If the producer has not finished yet, the reader sleeps until the producer's end wakes it;
  // either way the stored error follows the queued frame.
  auto st = live->ReadFrame(buf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stream broke");
  EXPECT_EQ(live->fatalErr()->Text(), "stream broke");
}

TEST(LiveReader, CloseUnblocksAProducerWithAFullQueue) {
  FakeTime time;
  // An endless producer: the queue fills to one second and it waits for room.
  class endless final : public sampleReader {
   public:
    std::pair<int, int> info() const override { return {48000, 2}; }
    errs::Status read(std::vector<int16_t>& dst) override {
      reads++;
      dst.insert(dst.end(), kFrameSamples, static_cast<int16_t>(reads));
      return {};
    }
    std::atomic<int> reads = 0;
  };
  // The raw pointer keeps the counter readable after the framer takes ownership, until full is
  // destroyed.
  auto* src = new endless();
  auto full = newLiveReader(newFramer(std::unique_ptr<sampleReader>(src)), nullptr, nullptr, time);
  std::vector<uint8_t> buf(kFrameBytes);
  ASSERT_TRUE(full->ReadFrame(buf));
  // The first frame's samples equal 1, whose low byte is the buffer's first byte.
  EXPECT_EQ(buf[0], 1);
  EXPECT_TRUE(full->Close());
  // At most the frame consumed, the 50 that fill the queue and one more read while the producer
  // waited for room.
  EXPECT_LE(src->reads.load(), 1 + 50 + 1);
}

TEST(RawS16, OddPiecesNeverSplitAFrame) {
  class pieces final : public ByteReader {
   public:
    explicit pieces(std::vector<uint8_t> b) : b_(std::move(b)) {}
    // Hands out 3, 5, 1, 7, 2 and 9 bytes in turn, cut short by buf and by what remains, and 0
    // once every byte is out.
    errs::Result<size_t> Read(std::span<uint8_t> buf) override {
      static const size_t sizes[] = {3, 5, 1, 7, 2, 9};
      size_t n = std::min({buf.size(), b_.size() - at_, sizes[k_++ % 6]});
      std::copy_n(b_.begin() + static_cast<long>(at_), n, buf.begin());
      at_ += n;
      return n;
    }

   private:
    std::vector<uint8_t> b_;
    size_t at_ = 0, k_ = 0;
  };
  std::vector<uint8_t> bytes;
  std::vector<int16_t> want;
  // Samples run from -15000 in steps of 300, written little-endian: 101 samples make 202 bytes,
  // and the stray byte makes 203.
  for (int i = 0; i < 101; i++) {
    int16_t v = static_cast<int16_t>(i * 300 - 15000);
    want.push_back(v);
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  bytes.push_back(0x7F);  // a stray byte at the very end
  pieces r(bytes);
  // A rate of 0 falls back to 48000, as the info check shows.
  rawS16Source s(r, 0);
  EXPECT_EQ(s.info(), (std::pair<int, int>{48000, 2}));
  std::vector<int16_t> got;
  for (;;) {
    size_t before = got.size();
    auto st = s.read(got);
    // Every read must add whole stereo pairs, even when a piece ended in the middle of a sample.
    EXPECT_EQ((got.size() - before) % 2, 0u);
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrEOF));
      break;
    }
  }
  // Of the 203 bytes, 200 form 50 stereo pairs; the last sample and the stray byte are the three
  // bytes never emitted.
  want.pop_back();  // 101 samples: the last one is half a stereo frame
  EXPECT_EQ(got, want);
}

// PATH narrowed to a directory of fake tools for one test.
class FakeTools {
 public:
  // Saves PATH and points it at an empty temporary directory, so only tools added here can be
  // found; the destructor restores it.
  FakeTools() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", dir_.Path().c_str(), 1);
  }
  ~FakeTools() { ::setenv("PATH", old_.c_str(), 1); }
  // Writes a /bin/sh script and marks it executable so a PATH lookup finds it.
  void Add(const std::string& name, const std::string& script) {
    WriteFile(dir_ / name, "#!/bin/sh\n" + script);
    ::chmod((dir_ / name).c_str(), 0755);
  }
  std::string Path(const std::string& name) const { return dir_ / name; }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string old_;
};

// A device goes just before the final "-", as -D for arecord and --target for pw-record; without
// one neither flag appears.
TEST(Capture, ArgumentsPerTool) {
  using V = std::vector<std::string>;
  EXPECT_EQ(captureArgs("/usr/bin/arecord", ""),
            (V{"-f", "S16_LE", "-r", "48000", "-c", "2", "-t", "raw", "-"}));
  EXPECT_EQ(captureArgs("/usr/bin/arecord", "hw:1,0"),
            (V{"-f", "S16_LE", "-r", "48000", "-c", "2", "-t", "raw", "-D", "hw:1,0", "-"}));
  EXPECT_EQ(captureArgs("/x/pw-record", ""),
            (V{"--rate", "48000", "--channels", "2", "--format", "s16", "-"}));
  EXPECT_EQ(captureArgs("/x/pw-record", "alsa_input.usb"),
            (V{"--rate", "48000", "--channels", "2", "--format", "s16", "--target",
               "alsa_input.usb", "-"}));
}

// Three frames, each with its own byte pattern, so a frame delivered out of place shows up.
TEST(Capture, ThroughAFakeArecord) {
  FakeTools tools;
  std::vector<uint8_t> audio;
  for (int f = 0; f < 3; f++)
    for (size_t i = 0; i < kFrameBytes; i++)
      audio.push_back(static_cast<uint8_t>(f * 50 + i % 7));
  WriteFile(tools.Dir() / "audio.raw", std::string(audio.begin(), audio.end()));
  // Seven bytes per write: every read sees odd pieces.
  tools.Add("arecord", "echo \"$@\" > " + tools.Dir().Path() + "/args\nexec /bin/dd if=" +
                           tools.Dir().Path() + "/audio.raw bs=7 status=none\n");
  // With no pw-record on PATH, arecord is the tool found.
  EXPECT_EQ(findCaptureBinary(), tools.Path("arecord"));

  FakeTime time;
  std::vector<std::string> lines;
  logging::Logger log(logging::Level::Debug, [&](std::string_view l) { lines.emplace_back(l); });
  // The spaces around the device are dropped: the tool receives hw:1,0, as the args file below
  // shows.
  auto s = openInputWith({}, "input: hw:1,0 ", time, log);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->Live());
  std::vector<uint8_t> buf(kFrameBytes);
  for (int f = 0; f < 3; f++) {
    ASSERT_TRUE((*s)->ReadFrame(buf));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), audio.begin() + f * kFrameBytes)) << f;
  }
  // The tool ended: silence until closed.
  ASSERT_TRUE((*s)->ReadFrame(buf));
  EXPECT_EQ(buf, std::vector<uint8_t>(kFrameBytes, 0));
  EXPECT_TRUE((*s)->Close());
  EXPECT_EQ(testsupport::ReadFile(tools.Dir() / "args"),
            "-f S16_LE -r 48000 -c 2 -t raw -D hw:1,0 -\n");
  // Opening logs exactly one line, at debug level, naming the tool that was started.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("level=DEBUG msg=\"capture started\" comp=audio bin=" + tools.Path("arecord")),
      std::string::npos)
      << lines[0];
}

TEST(Capture, StalledToolIsKilledOnClose) {
  FakeTools tools;
  WriteFile(tools.Dir() / "frame.raw", std::string(kFrameBytes, '\x11'));
  // One frame, then nothing more while the tool stays alive.
  tools.Add("pw-record", "echo \"$@\" > " + tools.Dir().Path() + "/args\n/bin/dd if=" +
                             tools.Dir().Path() + "/frame.raw status=none\nexec /bin/sleep 1000\n");
  // Present but unused: the args file shows that pw-record ran.
  tools.Add("arecord", "exit 1\n");
  FakeTime time;
  auto s = openInputWith({}, "input", time, logging::Logger::Discard());
  ASSERT_TRUE(s) << s.error().Text();
  // buf starts as ones, so both the frame of 0x11 and the later silence show up as changes.
  std::vector<uint8_t> buf(kFrameBytes, 1);
  ASSERT_TRUE((*s)->ReadFrame(buf));
  EXPECT_EQ(buf, frameOf(0x11));
  // A bare "input" URI passes no device, so no --target appears.
  EXPECT_EQ(testsupport::ReadFile(tools.Dir() / "args"),
            "--rate 48000 --channels 2 --format s16 -\n");
  // Nothing within 20 ms: silence.
  auto got = std::async(std::launch::async, [&] { return (*s)->ReadFrame(buf); });
  time.WaitForSleepers(1);
  time.Advance(20 * kMillisecond);
  ASSERT_TRUE(got.get());
  EXPECT_EQ(buf, std::vector<uint8_t>(kFrameBytes, 0));
  EXPECT_TRUE((*s)->Close());  // returns only once the tool is gone
}

TEST(Capture, CancelledTokenKillsTheTool) {
  FakeTools tools;
  tools.Add("arecord", "exec /bin/sleep 1000\n");
  FakeTime time;
  std::stop_source cancel;
  // The token given to the open is cancelled only after the source exists.
  auto s = openInputWith(cancel.get_token(), "input:", time, logging::Logger::Discard());
  ASSERT_TRUE(s);
  cancel.request_stop();
  // The killed tool ends the input, which wakes the reader without the clock
  // moving: silence.
  std::vector<uint8_t> buf(kFrameBytes, 1);
  ASSERT_TRUE((*s)->ReadFrame(buf));
  EXPECT_EQ(buf, std::vector<uint8_t>(kFrameBytes, 0));
  EXPECT_TRUE((*s)->Close());
}

TEST(Capture, NoTool) {
  FakeTools tools;
  // The PATH directory holds no tools, so no backend is found.
  EXPECT_EQ(findCaptureBinary(), "");
  FakeTime time;
  auto s = openInputWith({}, "input", time, logging::Logger::Discard());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "audio: cannot open media: no capture backend (pw-record/arecord)");
  // Without a backend no input devices are listed and the input scheme is not offered.
  EXPECT_TRUE(ListInputDevices().empty());
  auto schemes = Schemes();
  EXPECT_EQ(std::count(schemes.begin(), schemes.end(), "input"), 0);
}

TEST(Devices, PactlSources) {
  const char* text = R"(Source #0
	State: SUSPENDED
	Name: alsa_output.pci.analog-stereo.monitor
	Description: Monitor of Built-in Audio
	Monitor of Sink: alsa_output.pci.analog-stereo
Source #1
	State: RUNNING
	Name: alsa_input.usb-mic
	Description: USB Microphone
	Monitor of Sink: n/a
	Properties:
		device.description = "USB Microphone"
Source #2
	Name: echo.monitor
	Description: Echo
	Monitor of Sink: n/a
Source #3
	Name: bluez_input.headset
	Monitor of Sink: n/a
)";
  // Only #1 and #3 are expected; #3 has no Description line and is listed under its name.
  EXPECT_EQ(parsePactlSources(text),
            (std::vector<InputDevice>{{"alsa_input.usb-mic", "USB Microphone"},
                                      {"bluez_input.headset", "bluez_input.headset"}}));
  EXPECT_TRUE(parsePactlSources("").empty());
}

TEST(Devices, AsoundPCM) {
  const char* text =
      "00-00: ALC892 Analog : ALC892 Analog : playback 1 : capture 1\n"
      "00-01: USB Audio : USB Audio : capture 1\n"
      "00-03: HDMI 0 : HDMI 0 : playback 1\n"
      "10-007:  :  : Capture 2\n"
      "-1: bad : capture 1\n"
      "1-: bad : capture 1\n"
      "nocolon capture\n"
      "\n";
  // Only lines that mention capture, in either case, and carry a card-device key are listed:
  // 10-007 becomes hw:10,7, an empty name falls back to the key, and keys missing a number are
  // skipped.
  EXPECT_EQ(parseAsoundPCM(text),
            (std::vector<InputDevice>{
                {"hw:0,0", "ALC892 Analog"}, {"hw:0,1", "USB Audio"}, {"hw:10,7", "10-007"}}));
  TempDir d;
  WriteFile(d / "pcm", "01-02: Line In : x : capture 1\n");
  // alsaCaptureDevices reads the listing from a file; a missing file gives an empty list.
  EXPECT_EQ(alsaCaptureDevices(d / "pcm"), (std::vector<InputDevice>{{"hw:1,2", "Line In"}}));
  EXPECT_TRUE(alsaCaptureDevices(d / "missing").empty());
}

TEST(Devices, ListThroughPipeWire) {
  FakeTools tools;
  tools.Add("pw-record", "exit 0\n");
  // The fake pactl answers only to "list sources" and exits 2 for anything else.
  tools.Add("pactl",
            "[ \"$1 $2\" = \"list sources\" ] || exit 2\n"
            "echo 'Source #5'\necho '  Name: mic'\necho '  Description: Desk Mic'\n");
  // The system default entry, with an empty name, comes before the listed sources.
  EXPECT_EQ(ListInputDevices(),
            (std::vector<InputDevice>{{"", "system default"}, {"mic", "Desk Mic"}}));
  auto schemes = Schemes();
  EXPECT_EQ(std::count(schemes.begin(), schemes.end(), "input"), 1);
}

TEST(Calib, Signals) {
  auto open = [](const std::string& uri) { return openCalib({}, uri, ""); };
  auto click = open("calib:click?hz=50");
  ASSERT_TRUE(click);
  auto* ct = dynamic_cast<clickTrain*>(click->get());
  ASSERT_NE(ct, nullptr);
  // period and click are in samples: hz=50 gives bursts 2400 samples apart, each 96 long, at level
  // 0.5.
  EXPECT_EQ(ct->period, 2400);
  EXPECT_EQ(ct->click, 96);
  EXPECT_DOUBLE_EQ(ct->level, 0.5);
  EXPECT_TRUE((*click)->Live());

  // Bursts of 96 samples every 2400, equal on both channels, decaying.
  std::vector<int16_t> l;
  std::vector<uint8_t> buf(kFrameBytes);
  for (int f = 0; f < 5; f++) {
    ASSERT_TRUE((*click)->ReadFrame(buf));
    for (size_t i = 0; i < kFramePairs; i++) {
      int16_t a = static_cast<int16_t>(buf[4 * i] | (buf[4 * i + 1] << 8));
      int16_t b = static_cast<int16_t>(buf[4 * i + 2] | (buf[4 * i + 3] << 8));
      ASSERT_EQ(a, b);
      l.push_back(a);
    }
  }
  int nonzero = 0;
  for (size_t i = 0; i < l.size(); i++) {
    // Outside the first 96 samples of each period the signal is silent; inside, its size stays
    // under a line falling from half scale to zero, so at offset 48 the bound is int(0.5 * 32767 *
    // 0.5) + 1 = 8192.
    if (i % 2400 >= 96) {
      ASSERT_EQ(l[i], 0) << i;
    } else {
      nonzero += l[i] != 0;
      ASSERT_LE(std::abs(l[i]), static_cast<int>(0.5 * 32767 * (1 - (i % 2400) / 96.0)) + 1);
    }
  }
  // Rules out a click that is all zeros.
  EXPECT_GT(nonzero, 100);

  struct Case {
    const char* uri;
    int64_t period;
    double level;
  } cases[] = {{"calib:", 24000, 0.5},
               {"calib:click", 24000, 0.5},
               {"calib:click?hz=0", 48000, 0.5},
               {"calib:click?hz=abc&level=0.001", 24000, 0.02},
               {"calib:click?hz=7&level=0.25", 6857, 0.25},
               {"calib:click?level=nan", 24000, 0.5}};
  // Defaults apply when hz or level is missing, unparsable or NaN; hz=7 gives 48000 / 7 truncated,
  // 6857; click equals the period when that is shorter than 96; level=0.001 comes back as 0.02.
  for (const auto& c : cases) {
    auto s = open(c.uri);
    ASSERT_TRUE(s) << c.uri;
    auto* t = dynamic_cast<clickTrain*>(s->get());
    ASSERT_NE(t, nullptr) << c.uri;
    EXPECT_EQ(t->period, c.period) << c.uri;
    EXPECT_EQ(t->click, std::min<int64_t>(c.period, 96)) << c.uri;
    EXPECT_DOUBLE_EQ(t->level, c.level) << c.uri;
  }

  auto loud = open("calib:noise?level=5");
  auto one = open("calib:noise?level=1");
  auto half = open("calib:noise");
  ASSERT_TRUE(loud && one && half);
  // A level of 5 is stored as 1.0, so the loud and full-level sources give the same samples while
  // the default level differs.
  EXPECT_DOUBLE_EQ(dynamic_cast<calibNoise*>(loud->get())->level, 1.0);
  std::vector<uint8_t> a(kFrameBytes), b(kFrameBytes), c(kFrameBytes);
  ASSERT_TRUE((*loud)->ReadFrame(a) && (*one)->ReadFrame(b) && (*half)->ReadFrame(c));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // The first sample, from the generator's first step: r = int32(seed*1664525+1013904223)/2^31.
  const uint32_t lcg = 0x2468ACE0u * 1664525u + 1013904223u;
  const double r = static_cast<int32_t>(lcg) / 2147483648.0;
  EXPECT_EQ(static_cast<int16_t>(a[0] | (a[1] << 8)),
            static_cast<int16_t>(std::clamp(3 * (r * 0.05), -1.0, 1.0) * 32767));

  auto tone = open("calib:tone");
  ASSERT_FALSE(tone);
  // An unknown signal name and a malformed percent escape fail with different errors.
  EXPECT_EQ(tone.error().Text(), "audio: unsupported media format");
  EXPECT_EQ(open("calib:click?hz=%zz").error().Text(), "audio: cannot open media");
  // Through the scheme table as well.
  EXPECT_TRUE(Open({}, "calib:noise", ""));
}

}  // namespace
}  // namespace velmora::audio
