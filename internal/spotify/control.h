// The Connect program's local control API as the bridge speaks it: its event
// WebSocket and its HTTP player commands, both on loopback. The only file
// that includes Boost.Beast is control.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/errs/errs.h"
#include "internal/timebase/timebase.h"

namespace velmora::spotify {

// Ends a blocked connect, handshake or read on fd from another thread; the
// owner of the socket closes it later as usual.
void interruptSocket(int fd);

// Interrupts a socket once timeoutNs has passed on time, unless disarmed
// first. The pending callback owns what it touches, so it may fire while or
// after its owner goes away.
class SocketDeadline {
 public:
  SocketDeadline(timebase::TimeSource& time, int64_t timeoutNs, int fd);
  ~SocketDeadline() { Disarm(); }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // True when the deadline had already interrupted the socket. The caller
  // disarms before it closes the socket.
  bool Disarm();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<timebase::Timer> timer_;
};

// One connection to ws://127.0.0.1:port/events, used by one thread; only
// interruptSocket on its Fd may come from another.
class EventStream {
 public:
  EventStream();
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Creates the socket and returns its descriptor, so that it can be
  // published for interruption before anything blocks on it.
  errs::Result<int> Open();
  // TCP connect and WebSocket handshake.
  errs::Status Connect(int port);

  struct Message {
    std::string text;
    bool dropped = false;  // longer than the bound: its bytes were skipped
  };
  // The next whole message. One longer than maxBytes is read through and
  // thrown away, so memory stays bounded and the connection stays usable.
  errs::Result<Message> Read(size_t maxBytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// POSTs an empty body to http://127.0.0.1:port + target and returns the
// answer's status code. The request is abandoned after timeoutNs on time.
errs::Result<int> postEmpty(int port, const std::string& target, timebase::TimeSource& time,
                            int64_t timeoutNs);

}  // namespace velmora::spotify
