// Three combined nodes on loopback that know each other by gossip: a request
// sent to one node for another is carried there, and a node's own settings
// change over its API, reach its node file and the other nodes' views.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http.h"
#include "tests/support/node.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::eventually;
using testsupport::HTTPDo;
using testsupport::idOf;
using testsupport::node;

// The view that node port has of the node id, or null.
json viewOf(int port, const std::string& id) {
  auto a = HTTPDo(port, "GET", "/api/cluster");
  if (a.status != 200) return nullptr;
  json cl = json::parse(a.body, nullptr, false);
  if (!cl.is_object() || !cl["nodes"].is_array()) return nullptr;
  for (const auto& n : cl["nodes"]) {
    if (n.value("id", "") == id) return n;
  }
  return nullptr;
}

bool aliveAt(int port, const std::string& id) {
  json v = viewOf(port, id);
  return v.is_object() && v.value("alive", false);
}

std::string errorOf(const testsupport::HTTPAnswer& a) {
  json j = json::parse(a.body, nullptr, false);
  return j.is_object() ? j.value("error", "") : "";
}

// Hall (a), and two nodes of one name, Twin (b, c), that joined it.
class ThreeNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a = new node;
    b = new node;
    c = new node;
    a->start({"--output=null", "--name=Hall"});
    ASSERT_TRUE(a->ready()) << a->child->Stderr();
    const std::string join = "--join=127.0.0.1:" + std::to_string(a->gossip());
    b->start({"--output=null", "--name=Twin", join});
    c->start({"--output=null", "--name=Twin", join});
    ASSERT_TRUE(b->ready()) << b->child->Stderr();
    ASSERT_TRUE(c->ready()) << c->child->Stderr();
    idA = idOf(a->child->Stderr());
    idB = idOf(b->child->Stderr());
    idC = idOf(c->child->Stderr());
    ASSERT_FALSE(idA.empty() || idB.empty() || idC.empty());
    ASSERT_TRUE(eventually([] {
      return aliveAt(a->http(), idB) && aliveAt(a->http(), idC) && aliveAt(c->http(), idA) &&
             aliveAt(b->http(), idA);
    })) << a->child->Stderr();
  }
  static void TearDownTestSuite() {
    for (node* n : {c, b, a}) {
      if (n && n->child) {
        EXPECT_EQ(n->stop(), 0) << n->child->Stderr();
      }
      delete n;
    }
    a = b = c = nullptr;
  }
  void SetUp() override {
    if (!a || !b || !c || idC.empty()) GTEST_SKIP() << "the nodes did not start";
  }

  static node *a, *b, *c;
  static std::string idA, idB, idC;
};
node *ThreeNodes::a, *ThreeNodes::b, *ThreeNodes::c;
std::string ThreeNodes::idA, ThreeNodes::idB, ThreeNodes::idC;

TEST_F(ThreeNodes, APauseSentToOneNodeForAnotherReachesItAsForwarded) {
  testsupport::writeWav(c->data() + "/media/long.wav", 1500);  // 30 s
  ASSERT_TRUE(eventually([] {
    return HTTPDo(c->http(), "POST", "/api/play", R"({"uri":"long.wav"})").status == 204;
  })) << c->child->Stderr();

  auto paused = HTTPDo(a->http(), "POST", "/api/" + idC + "/pause");
  EXPECT_EQ(paused.status, 204) << paused.body;
  // Both headers arrived: C's audit record names the forwarding node.
  EXPECT_TRUE(eventually([] {
    return !testsupport::grep(c->child->Stderr(),
                              "msg=\"ui mutation\" comp=api verb=pause ip=\\S+ proxiedFrom=" + idA)
                .empty();
  })) << c->child->Stderr();
  // C's refusal of a second pause comes back unchanged.
  auto again = HTTPDo(a->http(), "POST", "/api/" + idC + "/pause");
  auto direct = HTTPDo(c->http(), "POST", "/api/pause");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.status, direct.status);
  EXPECT_EQ(again.body, direct.body);
  EXPECT_EQ(HTTPDo(c->http(), "POST", "/api/stop").status, 204);
}

TEST_F(ThreeNodes, ANameSharedByTwoLiveNodesIsAmbiguous) {
  auto a1 = HTTPDo(a->http(), "POST", "/api/Twin/pause");
  EXPECT_EQ(a1.status, 404);
  EXPECT_EQ(errorOf(a1), "ambiguous_node");
  // The unique name is resolved, and the node answers for itself.
  auto self = HTTPDo(b->http(), "GET", "/api/Hall/status");
  EXPECT_EQ(self.status, 200) << self.body;
  EXPECT_NE(self.body.find(idA), std::string::npos) << self.body;
}

TEST_F(ThreeNodes, ADeadTargetIsUnreachableWithinTheConnectLimit) {
  node d;
  d.start({"--output=null", "--name=Gone", "--join=127.0.0.1:" + std::to_string(a->gossip())});
  ASSERT_TRUE(d.ready()) << d.child->Stderr();
  const std::string idD = idOf(d.child->Stderr());
  ASSERT_TRUE(eventually([&] { return aliveAt(a->http(), idD); })) << a->child->Stderr();
  EXPECT_EQ(d.stop(SIGKILL), 128 + SIGKILL);

  const auto t0 = std::chrono::steady_clock::now();
  auto got = HTTPDo(a->http(), "GET", "/api/" + idD + "/status");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(got.status, 502) << got.body;
  EXPECT_EQ(errorOf(got), "unreachable");
  // Far below the exchange limit of 30 s: nothing listens, and a connect
  // is given 2 s at most (the margin is for a loaded sanitizer build).
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(a->child->WaitForStderr("msg=\"proxy failed\" comp=api target=" + idD, 10s))
      << a->child->Stderr();
}

TEST_F(ThreeNodes, PatchNodeRefusesEachBadFieldAndChangesNothing) {
  const std::string file = b->data() + "/node.json";
  const std::string before = testsupport::ReadFile(file);
  ASSERT_FALSE(before.empty());
  std::string seventeen = "[";
  for (int i = 0; i < 17; i++)
    seventeen += std::string(i ? "," : "") + R"({"name":"e)" + std::to_string(i) + R"("})";
  seventeen += "]";
  struct row {
    std::string body, code;
  };
  const std::vector<row> rows = {
      {"not json", "bad_request"},
      {"{}", "empty_patch"},
      {R"({"name":"  ","volume":0.5})", "empty_name"},
      {R"({"name":"Changed","volume":1.2})", "bad_volume"},
      {R"({"outputDelayMs":-501})", "bad_delay"},
      {R"({"outputDelayMs":0,"outputDevice":"no-such-device"})", "bad_device"},
      {R"({"outputDevice":"   "})", "bad_device"},
      {R"({"channel":"l"})", "bad_channel"},
      {R"({"disabled":["opus","Opus"]})", "bad_disabled"},
      {R"({"spotifyEndpoints":)" + seventeen + "}", "too_many_endpoints"},
      {R"({"spotifyEndpoints":[{"name":")" + std::string(65, 'x') + R"("}]})", "bad_endpoint"},
  };
  for (const auto& r : rows) {
    auto got = HTTPDo(b->http(), "PATCH", "/api/node", r.body);
    EXPECT_EQ(got.status, 400) << r.body << " -> " << got.body;
    EXPECT_EQ(errorOf(got), r.code) << r.body;
  }
  EXPECT_EQ(testsupport::ReadFile(file), before);
  EXPECT_EQ(viewOf(b->http(), idB).value("name", ""), "Twin");
}

TEST_F(ThreeNodes, PatchNodeIsStoredReplicatedAndApplied) {
  auto got = HTTPDo(b->http(), "PATCH", "/api/node",
                    R"({"name":"Bee","volume":0.25,"outputDelayMs":-500,"outputDevice":"default",)"
                    R"("channel":"L","disabled":["opus","opus"]})");
  ASSERT_EQ(got.status, 204) << got.body << b->child->Stderr();

  json stored = json::parse(testsupport::ReadFile(b->data() + "/node.json"), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.value("name", ""), "Bee");
  EXPECT_EQ(stored.value("volume", -1.0), 0.25);
  EXPECT_EQ(stored.value("outputDelayMs", 0), -500);
  EXPECT_EQ(stored.value("channel", ""), "L");
  EXPECT_EQ(stored["disabled"], json::array({"opus"})) << stored.dump();

  // The other nodes see it.
  for (node* n : {a, c}) {
    EXPECT_TRUE(eventually([&] {
      json v = viewOf(n->http(), idB);
      return v.is_object() && v.value("name", "") == "Bee" && v.value("volume", -1.0) == 0.25 &&
             v.value("outputDelayMs", 0) == -500 && v.value("channel", "") == "L" &&
             v["disabled"].dump().find("opus") != std::string::npos;
    })) << viewOf(n->http(), idB).dump();
  }
  // One audit record per field, each after its field was stored.
  const std::string log = b->child->Stderr();
  for (std::string verb :
       {"rename", "volume", "outputDelayMs", "outputDevice", "channel", "disabled"}) {
    EXPECT_NE(log.find("msg=\"node mutation\" comp=api verb=" + verb + " "), std::string::npos)
        << verb << "\n"
        << log;
  }
  // Applied at once: with opus disabled the node offers PCM only.
  EXPECT_TRUE(eventually([&] {
    json v = viewOf(a->http(), idB);
    return v.is_object() && v["capabilities"].dump().find("opus") == std::string::npos;
  })) << viewOf(a->http(), idB).dump();

  // Back to the shared name for the other cases.
  EXPECT_EQ(HTTPDo(b->http(), "PATCH", "/api/node", R"({"name":"Twin","disabled":[]})").status,
            204);
  EXPECT_TRUE(eventually([&] { return viewOf(a->http(), idB).value("name", "") == "Twin"; }));
}

TEST_F(ThreeNodes, APersistFailureAnswers500AndChangesNothingMore) {
  // The node file cannot be read or replaced: a directory stands in its
  // place (the tests may run as root, for whom a read-only directory is no
  // obstacle).
  namespace fs = std::filesystem;
  const fs::path file = c->data() + "/node.json", aside = c->data() + "/node.json.aside";
  fs::rename(file, aside);
  fs::create_directory(file);
  auto got = HTTPDo(c->http(), "PATCH", "/api/node", R"({"volume":0.5,"channel":"R"})");
  fs::remove(file);
  fs::rename(aside, file);
  EXPECT_EQ(got.status, 500) << got.body;
  EXPECT_EQ(errorOf(got), "internal_error");
  EXPECT_TRUE(c->child->WaitForStderr("level=WARN msg=\"volume persist failed\"", 10s))
      << c->child->Stderr();
  json v = viewOf(c->http(), idC);
  EXPECT_NE(v.value("volume", -1.0), 0.5) << v.dump();
  EXPECT_NE(v.value("channel", ""), "R") << v.dump();
  EXPECT_EQ(c->child->Stderr().find("verb=channel"), std::string::npos);

  // With the file back the same request goes through.
  EXPECT_EQ(HTTPDo(c->http(), "PATCH", "/api/node", R"({"volume":0.5,"channel":"R"})").status, 204);
  EXPECT_EQ(viewOf(c->http(), idC).value("channel", ""), "R");
}

}  // namespace
}  // namespace velmora
