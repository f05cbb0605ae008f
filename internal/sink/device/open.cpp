// Opening outputs from an output spec: "", "auto", "alsa[:dev]",
// "exec", "file:PATH", "null" or any other registered backend name.
#include <cctype>

#include "internal/sink/device/registry.h"
#include "internal/sink/device/resilient.h"

namespace velmora::sink::device {

namespace {

// This is used only for log fields: an empty device setting is shown as "default".
std::string orDefault(const std::string& device) {
  return device.empty() ? "default" : device;
}

}  // namespace

// Whitespace is trimmed at both ends before splitting, so " auto " still selects auto. Only the
// first ':' splits, so "file:/tmp/a:b" keeps "/tmp/a:b" as its argument.
std::pair<std::string, std::string> splitSpec(std::string_view spec) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!spec.empty() && blank(spec.front()))
    spec.remove_prefix(1);
  while (!spec.empty() && blank(spec.back()))
    spec.remove_suffix(1);
  auto colon = spec.find(':');
  if (colon == std::string_view::npos) return {std::string(spec), ""};
  return {std::string(spec.substr(0, colon)), std::string(spec.substr(colon + 1))};
}

// Tries alsa with the device setting, then exec with an empty argument, then null. A backend is
// skipped when it is unregistered or its availability test says no. An open failure is only logged
// before moving on, so only a failure of null itself reaches the caller.
errs::Result<Opened> Registry::openAuto(const std::string& device,
                                        const logging::Logger& log) const {
  if (available("alsa")) {
    auto s = openFactory("alsa", device, log);
    if (s) {
      log.Info("backend selected",
               {{"backend", "alsa"}, {"reason", "auto"}, {"device", orDefault(device)}});
      return Opened{std::move(*s), "alsa"};
    }
    log.Warn("alsa registered but failed to open, trying exec", {{"err", s.error()}});
  }
  if (available("exec")) {
    auto s = openFactory("exec", "", log);
    if (s) {
      log.Info("backend selected", {{"backend", "exec"}, {"reason", "auto"}});
      return Opened{std::move(*s), "exec"};
    }
    log.Warn("exec backend failed to open, falling back to null", {{"err", s.error()}});
  }
  auto s = openFactory("null", "", log);
  if (!s) return errs::Fail(s.error());
  log.Info("backend selected", {{"backend", "null"}, {"reason", "auto (no playback device)"}});
  return Opened{std::move(*s), "null"};
}

errs::Result<Opened> Registry::OpenDevice(std::string_view spec, const std::string& device,
                                          const logging::Logger& parent) const {
  logging::Logger log = parent.With({"comp", "sink"});
  auto [backend, arg] = splitSpec(spec);
  // For an empty or "auto" backend, any argument after ':' is dropped.
  if (backend.empty() || backend == "auto") return openAuto(device, log);

  if (backend == "alsa") {
    // The device setting names the ALSA device here, not the spec's argument.
    auto s = openFactory("alsa", device, log);
    if (!s) return errs::Fail(s.error());
    log.Info("backend selected",
             {{"backend", "alsa"}, {"reason", "explicit"}, {"device", orDefault(device)}});
    return Opened{std::move(*s), "alsa"};
  }
  // An explicit exec that fails to open degrades to null instead of returning the error, unlike an
  // explicit alsa or any other name. The spec's argument is never passed to exec.
  if (backend == "exec") {
    auto s = openFactory("exec", "", log);
    if (!s) {
      log.Warn("exec backend unavailable, degrading to null", {{"err", s.error()}});
      auto n = openFactory("null", "", log);
      if (!n) return errs::Fail(n.error());
      return Opened{std::move(*n), "null"};
    }
    log.Info("backend selected", {{"backend", "exec"}, {"reason", "explicit"}});
    return Opened{std::move(*s), "exec"};
  }
  // Every other name, including file and null, gets the spec's argument. An unregistered name
  // yields NotRegisteredError.
  auto s = openFactory(backend, arg, log);
  if (!s) return errs::Fail(s.error());
  log.Info("backend selected", {{"backend", backend}, {"reason", "explicit"}});
  return Opened{std::move(*s), backend};
}

errs::Result<Opened> Registry::OpenResilient(std::string_view spec, const std::string& device,
                                             const logging::Logger& parent) const {
  logging::Logger log = parent.With({"comp", "sink"});
  auto [backend, arg] = splitSpec(spec);
  if (backend == "file") {
    // parent is passed rather than log because OpenDevice adds comp=sink itself. The result is
    // renamed "file" even though OpenDevice already reports that name.
    auto o = OpenDevice(spec, device, parent);
    if (!o) return o;
    o->name = "file";
    return o;
  }
  if (backend == "null") {
    // Unlike the null fallbacks elsewhere, this passes the spec's argument on; the factory
    // registered in null.cpp ignores it.
    auto s = openFactory("null", arg, log);
    if (!s) return errs::Fail(s.error());
    log.Info("backend selected", {{"backend", "null"}, {"reason", "explicit"}});
    return Opened{std::move(*s), "null"};
  }

  // Only "alsa:ARG" overrides the device setting as the preferred device. exec, auto, an empty
  // spec and any unknown name all build the chain from device. For example, "alsa:hw:1,0" with
  // device "default" prefers hw:1,0.
  std::string preferred = backend == "alsa" && !arg.empty() ? arg : device;
  std::vector<Candidate> cands = Candidates(preferred);
  if (!cands.empty()) {
    std::string chain;
    for (const auto& c : cands) {
      // The candidate labels are joined with arrows into one log field.
      if (!chain.empty()) chain += " \u2192 ";
      chain += c.Label;
    }
    log.Info("resilient output chain", {{"candidates", chain}});
    // A separate null sink takes the frames written while no candidate is open.
    auto discard = openFactory("null", "", log);
    if (!discard) return errs::Fail(discard.error());
    // The candidates are opened lazily by the resilient backend on first use; nothing is opened
    // here.
    auto r = std::make_shared<Resilient>(*this, std::move(cands), std::move(*discard), time_,
                                         log.With({"backend", "auto"}));
    return Opened{std::move(r), "auto"};
  }

  // Reached when no provider is registered or every provider returns nothing: output is then a
  // plain null sink.
  auto s = openFactory("null", "", log);
  if (!s) return errs::Fail(s.error());
  log.Info("backend selected", {{"backend", "null"}, {"reason", "no real output device"}});
  return Opened{std::move(*s), "null"};
}

}  // namespace velmora::sink::device
