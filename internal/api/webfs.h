// A read-only tree of files held in memory: the web application, embedded
// into the program at build time, or a small tree a test builds.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmora::api {

struct FileTree {
  // Slash-separated paths relative to the tree's root ("index.html",
  // "assets/app.js") to their contents. The contents of the embedded tree
  // live in static storage.
  std::map<std::string, std::string_view, std::less<>> Files;

  const std::string_view* Find(std::string_view path) const {
    auto it = Files.find(path);
    return it == Files.end() ? nullptr : &it->second;
  }
  // True when some file lies below path.
  bool IsDir(std::string_view path) const;
};

// The web application built into this program (web/dist, or the
// placeholder page when the application was not built).
const FileTree& EmbeddedWeb();

}  // namespace velmora::api
