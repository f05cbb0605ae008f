// The registry of output backends: each backend registers a factory (and
// optionally an availability test, a device enumerator and a candidate
// provider) by name when the program starts; the node then opens its output
// from an output spec.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/sink/device/device.h"
#include "internal/timebase/timebase.h"

namespace velmora::sink::device {

// An output device of the machine as the API lists it.
struct OutputDevice {
  std::string ID;
  std::string Desc;

  bool operator==(const OutputDevice&) const = default;
};

// One entry of an output chain: the backend and the argument its factory gets.
struct Candidate {
  std::string Kind;
  std::string Arg;
  std::string Label;  // "kind(arg)", for logs

  static Candidate Make(std::string kind, std::string arg);
  bool operator==(const Candidate&) const = default;
};

using Factory =
    std::function<errs::Result<std::shared_ptr<Sink>>(const std::string& arg, logging::Logger log)>;
using AvailableFn = std::function<bool()>;
using Enumerator = std::function<std::vector<OutputDevice>()>;
using CandidateProvider = std::function<std::vector<Candidate>(const std::string& preferred)>;

// Identity of "device: backend NAME not registered".
inline const errs::Kind ErrNotRegistered{"device: backend not registered"};
errs::Error NotRegisteredError(std::string_view name);

// splitSpec trims the output spec and splits it at the first ':' into
// backend and argument; without ':' the argument is empty.
std::pair<std::string, std::string> splitSpec(std::string_view spec);

// A sink opened from an output spec, with the name of the backend chosen
// ("auto" for the resilient chain).
struct Opened {
  std::shared_ptr<Sink> sink;
  std::string name;
};

class Registry {
 public:
  // time paces the sinks the backends make and drives the resilient backend;
  // it must outlive the registry and everything opened through it.
  explicit Registry(timebase::TimeSource& time) : time_(time) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  timebase::TimeSource& Time() const { return time_; }

  // Adds or completes the entry of name. A second factory for one name is a
  // programming error and aborts.
  void Register(const std::string& name, Factory factory, AvailableFn available = nullptr);
  // These replace an earlier enumerator or provider of the same name.
  void RegisterEnumerator(const std::string& name, Enumerator e);
  void RegisterCandidates(const std::string& name, CandidateProvider p);

  // False without an entry or a factory; true without an availability test.
  bool available(const std::string& name) const;
  // Names with a factory, sorted.
  std::vector<std::string> BackendNames() const;
  // Whether a backend that can actually be heard (not "null" or "file") is
  // registered and available.
  bool HasPlayback() const;
  std::vector<OutputDevice> ListOutputDevices() const;
  // The output chain, "alsa" backends first, then the others by name,
  // without repeated kind and argument.
  std::vector<Candidate> Candidates(const std::string& preferred) const;

  errs::Result<std::shared_ptr<Sink>> openFactory(const std::string& name, const std::string& arg,
                                                  const logging::Logger& log) const;
  errs::Result<std::shared_ptr<Sink>> Open(const Candidate& c, const logging::Logger& log) const {
    return openFactory(c.Kind, c.Arg, log);
  }

  // OpenDevice opens exactly the backend the output spec names (or the
  // automatic choice for "" and "auto"); device is the ALSA device setting.
  errs::Result<Opened> OpenDevice(std::string_view spec, const std::string& device,
                                  const logging::Logger& log) const;
  // OpenResilient wraps every candidate output in a resilient backend, except
  // for the explicit "file" and "null" output specs.
  errs::Result<Opened> OpenResilient(std::string_view spec, const std::string& device,
                                     const logging::Logger& log) const;

 private:
  struct Entry {
    Factory factory;
    AvailableFn available;
    Enumerator enumerate;
    CandidateProvider cands;
  };
  errs::Result<Opened> openAuto(const std::string& device, const logging::Logger& log) const;

  timebase::TimeSource& time_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The process-wide registry the backends register into at start-up; it runs
// on the real clock.
Registry& Default();

}  // namespace velmora::sink::device
