// One HTTP/1.1 request to a node's API on loopback, for tests and benchmarks
// that drive the real binary.
#pragma once

#include <string>

namespace velmora::testsupport {

struct HTTPAnswer {
  int status = 0;  // 0: no answer (nothing listens, or the connection broke)
  std::string body;
};

// A JSON body is sent with its content type; the connection closes after
// the answer.
HTTPAnswer HTTPDo(int port, const std::string& method, const std::string& path,
                  const std::string& body = "");

}  // namespace velmora::testsupport
