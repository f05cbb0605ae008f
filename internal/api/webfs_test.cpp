// Serving the web application: files, client routes, missing assets, API
// paths, and the embedded tree itself.
#include "internal/api/fakes_test.h"
#include "internal/api/server_impl.h"

namespace velmora::api::testing {
namespace {

// Holds index.html and one asset for each extension the cases check, so every content type and
// fallback below can be reached.
const FileTree kTree{{
    {"index.html", "<html>app</html>"},
    {"assets/app.js", "console.log(1)"},
    {"assets/style.css", "body{}"},
    {"assets/font.woff2", "w2"},
}};

class SPATest : public ServerFixture {
  void configure(Config& c) override { c.DistFS = &kTree; }
};

TEST_F(SPATest, FilesClientRoutesAndMisses) {
  // Each case gives the exact status, content type and body. Index paths and client routes share
  // the cached index with its "UTF-8" header, while /index.html goes through contentType and gets
  // "utf-8". Dot segments resolve inside the tree whether encoded or not, and an extension in the
  // last segment turns a miss into a 404.
  const struct {
    std::string method, path;
    int status;
    std::string contentType, body;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=UTF-8", "<html>app</html>"},
      {"GET", "/settings/rooms", 200, "text/html; charset=UTF-8", "<html>app</html>"},
      {"GET", "//", 200, "text/html; charset=UTF-8", "<html>app</html>"},
      {"GET", "/./", 200, "text/html; charset=UTF-8", "<html>app</html>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "<html>app</html>"},
      {"GET", "/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"GET", "//assets//style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"GET", "/x/../assets/font.woff2", 200, "font/woff2", "w2"},
      {"GET", "/%61ssets/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"GET", "/assets/missing.js", 404, "text/plain; charset=utf-8", "not found"},
      // Dots resolve inside the tree: what is left is a client route.
      {"GET", "/../../etc/passwd", 200, "text/html; charset=UTF-8", "<html>app</html>"},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", 200, "text/html; charset=UTF-8", "<html>app</html>"},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd.txt", 404, "text/plain; charset=utf-8", "not found"},
      {"GET", "/a%00.js", 404, "text/plain; charset=utf-8", "not found"},
      {"GET", "/api/nothing", 404, "application/json", "{\"error\":\"not_found\"}\n"},
      {"GET", "/api/", 404, "application/json", "{\"error\":\"not_found\"}\n"},
      {"POST", "/settings", 405, "application/json", "{\"error\":\"method_not_allowed\"}\n"},
  };
  for (const auto& c : cases) {
    HTTPResult r = call(c.method, c.path, "", {});
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers["content-type"], c.contentType) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    // No response may carry a cache-control header, whatever its path.
    EXPECT_EQ(r.headers.count("cache-control"), 0u) << c.path;
  }
  // kTree's index has no placeholder marker, so initSPA logs no warning.
  EXPECT_TRUE(logs.find({"placeholder"}).empty());
}

class NoIndexTest : public ServerFixture {
  void configure(Config& c) override { c.DistFS = &tree; }
  // The tree has an asset but no index.html, so hasIndex stays false.
  FileTree tree{{{"assets/app.js", "x"}}};
};

TEST_F(NoIndexTest, ClientRouteWithoutIndexIsNoUI) {
  // A client route falls back to serveIndex, which answers 404 "no UI", while the asset below is
  // still served.
  HTTPResult r = call("GET", "/rooms", "", {});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no UI");
  EXPECT_EQ(call("GET", "/assets/app.js", "", {}).body, "x");
}

class EmbeddedTest : public ServerFixture {
  void configure(Config& c) override { c.DistFS = &EmbeddedWeb(); }
};

// Runs against whichever tree was built in, real or placeholder, and both must carry the title.
TEST_F(EmbeddedTest, ServesTheBuiltInPage) {
  HTTPResult r = call("GET", "/", "", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>velmora</title>"), std::string::npos);
  // The placeholder announces itself once, at start.
  if (r.body.find("velmora-placeholder") != std::string::npos) {
    // Exactly one warning even though a request was served, because it comes from initSPA and not
    // from each request.
    EXPECT_EQ(logs.find({"level=WARN",
                         "msg=\"serving SPA placeholder; web UI not built (run npm run build)\""})
                  .size(),
              1u);
  }
}

// Covers doubled slashes, ".", "..", climbing above the root, and empty input, which becomes "/".
TEST(CleanPathTest, NeverLeavesTheRoot) {
  EXPECT_EQ(cleanPath("/a//b/./c/../d"), "/a/b/d");
  EXPECT_EQ(cleanPath("/../../x"), "/x");
  EXPECT_EQ(cleanPath(""), "/");
  EXPECT_EQ(cleanPath("/./"), "/");
}

}  // namespace
}  // namespace velmora::api::testing
