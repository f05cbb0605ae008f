#include "tests/support/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::testsupport {

HTTPAnswer HTTPDo(int port, const std::string& method, const std::string& path,
                  const std::string& body) {
  HTTPAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Connection: close makes the server end the connection after its answer, which is what ends
    // the read loop below.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    req += "\r\n" + body;
    // A short write is treated like a failed connect: status stays 0 and the body stays empty.
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      std::string resp;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        resp.append(buf, static_cast<size_t>(n));
      // The code starts at offset 9, after "HTTP/1.1 "; "HTTP/1.1 404 Not Found" gives 404, and a
      // reply of 12 bytes or fewer leaves 0.
      if (resp.size() > 12) out.status = std::atoi(resp.c_str() + 9);
      if (auto end = resp.find("\r\n\r\n"); end != std::string::npos)
        out.body = resp.substr(end + 4);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace velmora::testsupport
