// The shutdown stack: what an assembly has brought up, in order, so that it
// can be taken down last first.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/logging/logging.h"

namespace velmora::cmd {

struct namedCloser {
  std::string name;  // used only in the failure log
  std::function<errs::Status(std::stop_token)> fn;
};

// A shutdown step that closes the given sockets (anything with Close); they
// must outlive the stack.
template <class... Sockets>
std::function<errs::Status(std::stop_token)> closing(Sockets&... socks) {
  return [&socks...](std::stop_token) {
    (socks.Close(), ...);
    return errs::Status{};
  };
}

class shutdownStack {
 public:
  void push(std::string name, std::function<errs::Status(std::stop_token)> fn) {
    entries_.push_back(namedCloser{std::move(name), std::move(fn)});
  }
  size_t size() const { return entries_.size(); }

  // Runs every entry, last first, whatever fails on the way; a failure is
  // logged as "shutdown step failed". Returns the first failure met (that of
  // the most recently added failing entry). The stack is empty afterwards, so
  // a second unwind does nothing.
  errs::Status unwind(std::stop_token token, const logging::Logger& log);

 private:
  std::vector<namedCloser> entries_;
};

}  // namespace velmora::cmd
