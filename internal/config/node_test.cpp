/*
 * Tests of the node file. Decoding either normalises the JSON it reads or rejects it with the
 * corrupt error. Encoding keeps a fixed layout that decodes back to an equal value. The normalise
 * helpers shape devices, disabled lists and endpoint slugs, and the Store creates, guards and
 * rewrites node.json. The Store tests drive the store directly and also through Config from
 * config.h, loaded from a fresh temporary directory in each test. The concurrency test holds only
 * because every setter serialises its read, change and write.
 */
#include "internal/config/node.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "tests/support/tempdir.h"

namespace velmora::config {
namespace {

using contracts::SpotifyEndpoint;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Two distinct valid ID texts; kOther serves as the followed master and as a Spotify endpoint's
// player.
const std::string kID = "00112233445566778899aabbccddeeff";
const std::string kOther = "ffeeddccbbaa99887766554433221100";

// Dereferences the parse result unchecked, so it must only be given texts that parse, such as the
// two constants above.
id::ID mustID(const std::string& s) {
  return *id::Parse(s);
}

TEST(NodeFile, DecodeNormalises) {
  struct Case {
    std::string json;
    NodeFile want;
  };
  NodeFile base;
  base.ID = mustID(kID);
  base.Name = "n";
  // Copies base and applies one change, so each case spells out only what differs from the plain
  // file.
  auto with = [&](auto change) {
    NodeFile f = base;
    change(f);
    return f;
  };
  // Traced cases: volume 3 clamps to 1 and delay -900 to -500; volume -0.5 gives 0 and 1200 gives
  // 500; keys match in any case and unknown keys are ignored; "left" is no channel and blank text
  // is no device, so both keep their defaults; null values keep defaults; a non-ID following text
  // becomes empty; a missing name decodes as "".
  Case cases[] = {
      {R"({"id":")" + kID + R"(","name":"n"})", base},
      {R"({"id":")" + kID + R"(","name":"n","volume":3,"outputDelayMs":-900})",
       with([](NodeFile& f) { f.OutputDelayMs = -500; })},
      {R"({"id":")" + kID + R"(","name":"n","volume":-0.5,"outputDelayMs":1200})",
       with([](NodeFile& f) { f.Volume = 0, f.OutputDelayMs = 500; })},
      {R"({"ID":")" + kID + R"(","NAME":"n","Volume":0.25,"CHANNEL":"L","unknown":[1,2]})",
       with([](NodeFile& f) { f.Volume = 0.25, f.Channel = "L"; })},
      {R"({"id":")" + kID + R"(","name":"n","channel":"left","outputDevice":"  "})", base},
      {R"({"id":")" + kID + R"(","name":"n","volume":null,"disabled":null,"following":null})",
       base},
      {R"({"id":")" + kID +
           R"(","name":"n","disabled":[" opus","gpu","input","opus"],"following":" )" + kOther +
           R"( "})",
       with([](NodeFile& f) {
         // " opus" is trimmed and merged with "opus", "gpu" is not a known feature, and the
         // following text loses its blanks.
         f.Disabled = {"input", "opus"}, f.Following = kOther;
       })},
      {R"({"id":")" + kID + R"(","name":"n","following":"nobody"})", base},
      {R"({"id":")" + kID + R"("})", with([](NodeFile& f) { f.Name = ""; })},
      {R"({"id":")" + kID +
           R"(","name":"n","spotifyEndpoints":[{"id":"","name":" Kitchen ","players":[")" + kOther +
           R"(",")" + kOther + R"(","00000000000000000000000000000000"]}]})",
       with([](NodeFile& f) {
         // The empty endpoint ID becomes the slug of the trimmed name; the repeated kOther player
         // and the other player text are dropped, leaving one player.
         f.SpotifyEndpoints = {{"kitchen", "Kitchen", {mustID(kOther)}}};
       })},
  };
  for (const auto& c : cases) {
    auto got = decodeNodeFile(c.json);
    // Asserting first stops the case before a failed result is dereferenced.
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

// Each input fails differently: empty, cut off, not an object, no id, a short id, a wrong type, a
// bad player, or text after the object. All must map to the same corrupt error.
TEST(NodeFile, DecodeRejectsCorrupt) {
  const std::string bad[] = {
      "",
      "{",
      "[]",
      "null",
      R"({"name":"n"})",
      R"({"id":"0011"})",
      R"({"id":")" + kID + R"(X"})",
      R"({"id":5})",
      R"({"id":")" + kID + R"(","volume":"loud"})",
      R"({"id":")" + kID + R"(","outputDelayMs":1.5})",
      R"({"id":")" + kID + R"(","disabled":"opus"})",
      R"({"id":")" + kID + R"(","spotifyEndpoints":[{"players":["nope"]}]})",
      R"({"id":")" + kID + R"("} trailing)",
  };
  for (const auto& b : bad) {
    auto got = decodeNodeFile(b);
    ASSERT_FALSE(got.has_value()) << b;
    EXPECT_TRUE(got.error().Is(ErrCorrupt)) << b;
    // The message is the kind's text alone; no detail of what was wrong is added.
    EXPECT_EQ(got.error().Text(), "config: node.json is corrupt");
  }
}

// The expected text shows empty Disabled written as null and no spotifyEndpoints key when there
// are none; the quotes in the name are escaped while the non-ASCII letter is written as is.
TEST(NodeFile, EncodeLayout) {
  NodeFile f;
  f.ID = mustID(kID);
  f.Name = "Küche \"2\"";
  EXPECT_EQ(*encodeNodeFile(f),
            "{\n"
            "  \"id\": \"" +
                kID +
                "\",\n"
                "  \"name\": \"Küche \\\"2\\\"\",\n"
                "  \"volume\": 1,\n"
                "  \"outputDelayMs\": 0,\n"
                "  \"outputDevice\": \"default\",\n"
                "  \"channel\": \"stereo\",\n"
                "  \"disabled\": null,\n"
                "  \"following\": \"\"\n"
                "}\n");
  f.Volume = 0.3;
  f.Disabled = {"opus"};
  f.SpotifyEndpoints = {{"a", "A", {}}, {"b", "B", {mustID(kOther)}}};
  auto text = *encodeNodeFile(f);
  EXPECT_NE(text.find("\"volume\": 0.3,"), std::string::npos) << text;
  // A non-empty list puts each element on its own line at four spaces of indent, and an endpoint
  // without players writes [] rather than null.
  EXPECT_NE(text.find("\"disabled\": [\n    \"opus\"\n  ],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"players\": []"), std::string::npos) << text;
  EXPECT_EQ(*decodeNodeFile(text), f);

  // NaN has no JSON form, so encoding fails instead of producing text.
  f.Volume = std::nan("");
  EXPECT_FALSE(encodeNodeFile(f).has_value());
}

// Traced: "Kitchen" slugs to kitchen; "kitchen" clashes and gets kitchen-2; the blank-named entry
// is dropped; the given ID " Living Room #2 " is slugified; "Ästhetik" loses its non-ASCII letter;
// "###" slugs to nothing and falls back to ep; the explicit "kitchen" clashes again and becomes
// kitchen-3.
TEST(Normalise, Endpoints) {
  auto got = normalizeEndpoints({{"", "Kitchen", {}},
                                 {"", "kitchen", {}},
                                 {"", "   ", {}},
                                 {" Living Room #2 ", "x", {}},
                                 {"", "Ästhetik", {}},
                                 {"", "###", {}},
                                 {"kitchen", "K3", {}}});
  std::vector<std::string> ids;
  for (const auto& e : got)
    ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"kitchen", "kitchen-2", "living-room-2", "sthetik", "ep",
                                           "kitchen-3"}));
  // Only the clashing ID is changed; the name keeps its lower case.
  EXPECT_EQ(got[1].Name, "kitchen");
  EXPECT_TRUE(normalizeEndpoints({}).empty());
}

TEST(Normalise, DeviceAndDisabled) {
  EXPECT_EQ(normalizeDevice(" hw:1,0 "), "hw:1,0");
  EXPECT_EQ(normalizeDevice(""), "default");
  // Device names are cut to 64 bytes.
  EXPECT_EQ(normalizeDevice(std::string(70, 'x')), std::string(64, 'x'));
  // A character cut in two is dropped whole.
  EXPECT_EQ(normalizeDevice(std::string(63, 'x') + "é"), std::string(63, 'x'));
  EXPECT_EQ(normalizeDisabled({"opus", " input", "opus", "gpu"}),
            (std::vector<std::string>{"input", "opus"}));
  EXPECT_EQ(slugify("  Living Room #2 "), "living-room-2");
  EXPECT_EQ(slugify("Ästhetik"), "sthetik");
}

class StoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "node.json"; }
  TempDir dir_;
};

// An empty initial name makes the name the ID's short form. The file must have mode 0600, and the
// directory must hold exactly one entry afterwards.
TEST_F(StoreTest, CreateWritesPrivateFileWithFreshID) {
  Store s(path());
  auto f = s.LoadOrCreate("");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->Name, f->ID.Short());
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*decodeNodeFile(ReadFile(path())), *f);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()),
                          std::filesystem::directory_iterator{}),
            1);
  // Loading again does not rewrite or change it.
  auto again = Store(path()).LoadOrCreate("other");
  // The "other" name is not used because the file already exists.
  EXPECT_EQ(*again, *f);
}

TEST_F(StoreTest, CorruptFileIsReportedAndKept) {
  WriteFile(path(), "{not json");
  Store s(path());
  auto f = s.LoadOrCreate("x");
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Is(ErrCorrupt));
  // Once the file is corrupt, a setter fails too and the file's bytes stay exactly as written.
  auto set = s.SetVolume(0.5, mustID(kID));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(ReadFile(path()), "{not json");
}

TEST_F(StoreTest, SettersNormaliseAndGuardTheID) {
  Store s(path());
  auto f = s.LoadOrCreate("");
  ASSERT_TRUE(f.has_value());
  const id::ID me = f->ID;

  // Setters clamp like decoding: 7 gives 1 and -501 gives -500. Channel names are case-sensitive,
  // so "R" is kept while "r" falls back to stereo. A zero ID clears following, and names are
  // stored untrimmed.
  EXPECT_EQ(s.SetVolume(7, me)->Volume, 1);
  EXPECT_EQ(s.SetOutputDelayMs(-501, me)->OutputDelayMs, -500);
  EXPECT_EQ(s.SetOutputDevice("  ", me)->OutputDevice, "default");
  EXPECT_EQ(s.SetChannel("R", me)->Channel, "R");
  EXPECT_EQ(s.SetChannel("r", me)->Channel, "stereo");
  EXPECT_EQ(s.SetDisabled({"opus", " input", "opus", "gpu"}, me)->Disabled,
            (std::vector<std::string>{"input", "opus"}));
  EXPECT_EQ(s.SetFollowing(mustID(kOther), me)->Following, kOther);
  EXPECT_EQ(s.SetFollowing(id::ID{}, me)->Following, "");
  EXPECT_EQ(s.Rename(" spaced ", me)->Name, " spaced ");
  auto stored = decodeNodeFile(ReadFile(path()));
  EXPECT_EQ(stored->Name, " spaced ");
  EXPECT_EQ(stored->Disabled, (std::vector<std::string>{"input", "opus"}));

  // A setter given a foreign ID is refused, and the stored volume stays at its earlier value of 1.
  auto wrong = s.SetVolume(0.5, mustID(kOther));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(ErrIDImmutable));
  EXPECT_EQ(decodeNodeFile(ReadFile(path()))->Volume, 1);

  // A node file deleted under a running node is recreated with a new ID, and
  // the setter refuses to write the running node's change into it.
  std::filesystem::remove(path());
  // The read inside the setter recreates the missing file with a fresh ID. That ID differs from
  // me, so the rename is refused, but the recreated file stays.
  auto gone = s.Rename("x", me);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "config: node id is immutable");
  auto recreated = decodeNodeFile(ReadFile(path()));
  ASSERT_TRUE(recreated.has_value());
  EXPECT_NE(recreated->ID, me);
}

TEST_F(StoreTest, FailedSetterLeavesFileAndConfigUnchanged) {
  // The lookup returns an empty string for every name.
  auto cfg = Load({"--data", dir_ / "d"}, [](std::string_view) { return std::string(); });
  ASSERT_TRUE(cfg.has_value());
  Config& c = **cfg;
  const std::string before = ReadFile(dir_ / "d/node.json");

  // A NaN volume fails at encoding; Config must keep its old volume and the file its old bytes, so
  // Config adopts a value only after the write succeeds.
  auto nan = c.SetVolume(std::nan(""));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Text(), "config: marshal node.json: json: unsupported value: NaN");
  EXPECT_EQ(c.Volume(), 1);
  EXPECT_EQ(ReadFile(dir_ / "d/node.json"), before);

  // With the data directory gone the file cannot even be recreated.
  std::filesystem::remove_all(dir_ / "d");
  // With the data directory removed, creating the temporary file fails. The error names the
  // temporary path pattern, and the name stays the default short ID.
  auto gone = c.Rename("x");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Text().starts_with("config: create temp node.json: open " +
                                              (dir_ / "d/node.json.tmp-*")))
      << gone.error().Text();
  EXPECT_EQ(c.NodeName(), c.NodeID.Short());
}

// Five threads each own one field. Every field must end at its 40th value; a setter writing back
// an older snapshot of another field would leave that field behind.
TEST_F(StoreTest, ConcurrentSettersLoseNoChange) {
  auto loaded = Load({"--data", dir_.Path()}, [](std::string_view) { return std::string(); });
  ASSERT_TRUE(loaded.has_value());
  Config& c = **loaded;
  // Each thread owns one field and writes it many times; a lost update would
  // leave some field at an earlier value in the file or in the Config.
  constexpr int kRounds = 40;
  {
    // jthread joins in its destructor, so leaving the block waits for all five threads before the
    // checks below.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; i++)
        ASSERT_TRUE(c.Rename("name-" + std::to_string(i)));
    });
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; i++)
        ASSERT_TRUE(c.SetVolume(i / 100.0));
    });
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; i++)
        ASSERT_TRUE(c.SetOutputDelayMs(i));
    });
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; i++)
        ASSERT_TRUE(c.SetOutputDevice("dev" + std::to_string(i)));
    });
    threads.emplace_back([&] {
      for (int i = 1; i <= kRounds; i++) {
        // A blank ID is filled from the name, so the last round stores the slug ep40.
        ASSERT_TRUE(c.SetSpotifyEndpoints({{"", "ep" + std::to_string(i), {}}}));
      }
    });
  }
  auto stored = decodeNodeFile(ReadFile(path()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Name, "name-40");
  // 40 / 100.0 passes through JSON text, hence the near-equality comparison.
  EXPECT_DOUBLE_EQ(stored->Volume, 0.4);
  EXPECT_EQ(stored->OutputDelayMs, 40);
  EXPECT_EQ(stored->OutputDevice, "dev40");
  ASSERT_EQ(stored->SpotifyEndpoints.size(), 1u);
  EXPECT_EQ(stored->SpotifyEndpoints[0].ID, "ep40");
  // Config's own copies must match the file as well, so each Config setter keeps the value the
  // store returned.
  EXPECT_EQ(c.NodeName(), "name-40");
  EXPECT_DOUBLE_EQ(c.Volume(), 0.4);
  EXPECT_EQ(c.OutputDelayMs(), 40);
  EXPECT_EQ(c.OutputDevice(), "dev40");
}

// Config setters hold the normalised results: "x" is dropped from disabled, a zero ID clears
// following, and the blank endpoint is dropped while the clashing one becomes kitchen-2.
TEST_F(StoreTest, ConfigSettersTakeStoredValues) {
  auto loaded = Load({"--data", dir_.Path()}, [](std::string_view) { return std::string(); });
  ASSERT_TRUE(loaded.has_value());
  Config& c = **loaded;
  ASSERT_TRUE(c.SetChannel("L"));
  EXPECT_EQ(c.Channel(), "L");
  ASSERT_TRUE(c.SetDisabled({"playback", "x"}));
  EXPECT_EQ(c.Disabled(), (std::vector<std::string>{"playback"}));
  ASSERT_TRUE(c.SetFollowing(mustID(kOther)));
  EXPECT_EQ(c.Following(), mustID(kOther));
  ASSERT_TRUE(c.SetFollowing(id::ID{}));
  EXPECT_TRUE(c.Following().IsZero());
  auto eps = c.SetSpotifyEndpoints({{"", "Kitchen", {}}, {"", "kitchen", {}}, {"", " ", {}}});
  ASSERT_TRUE(eps.has_value());
  ASSERT_EQ(eps->size(), 2u);
  EXPECT_EQ((*eps)[1].ID, "kitchen-2");
  EXPECT_EQ(c.SpotifyEndpoints(), *eps);
}

}  // namespace
}  // namespace velmora::config
