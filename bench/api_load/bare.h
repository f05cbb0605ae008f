// The reference: a bare Boost.Beast server, one thread per connection like
// the API's, answering every request with a fixed body.
#pragma once

#include <memory>

namespace bench {

class BareServer {
 public:
  BareServer();  // listens on a free loopback port
  ~BareServer();
  int port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
