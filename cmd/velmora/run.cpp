/*
 * Starts a node: it builds the logger, loads the configuration from the remaining arguments and
 * the environment, registers the output backends once, and hands the audio layer its logger and
 * clock. It then picks one of three assemblies from the role. A node that is not a master is a
 * player served on its own. A master without playback runs the combined assembly with no player,
 * and a master with playback builds an embedded player first and passes it to the combined
 * assembly.
 */
#include "cmd/velmora/run.h"

#include "cmd/velmora/combined.h"
#include "cmd/velmora/player.h"
#include "internal/audio/source.h"
#include "internal/config/config.h"
#include "internal/config/text.h"
#include "internal/sink/device/alsa/alsa.h"
#include "internal/sink/device/exec/exec.h"
#include "internal/sink/device/file/file.h"
#include "internal/sink/device/null/null.h"
#include "internal/sink/device/registry.h"

namespace velmora::cmd {

logging::Logger newLogger(std::string_view level) {
  return logging::Logger(logging::ParseLevel(level), logging::StderrWriter());
}

void registerBackends() {
  // call_once keeps a second call of run in the same process from registering the backends in the
  // default registry again.
  static std::once_flag once;
  std::call_once(once, [] {
    auto& reg = sink::device::Default();
    sink::device::alsa::Register(reg);
    sink::device::exec::Register(reg);
    sink::device::file::Register(reg);
    sink::device::null::Register(reg);
  });
}

errs::Status run(std::stop_token token, const std::string& host, const std::string& output,
                 const std::string& logLevel, const std::vector<std::string>& remaining) {
  const logging::Logger base = newLogger(logLevel);
  const logging::Logger log = base.With({"comp", "main"});

  auto loaded = config::Load(remaining, config::ProcessEnv());
  if (!loaded) return errs::Fail(errs::Wrap(loaded.error(), "config"));
  config::Config& c = **loaded;

  // A blank or whitespace-only output flag is logged as "auto".
  const std::string_view shownOutput =
      config::trimSpace(output).empty() ? std::string_view("auto") : std::string_view(output);
  log.Info("starting", {{"version", kVersion},
                        {"id", c.NodeID},
                        {"name", c.NodeName()},
                        {"role", c.Role.String()},
                        {"output", shownOutput},
                        {"media", c.MediaDir},
                        {"logLevel", logLevel}});

  // Every component of the node reads the one real clock; it outlives them.
  timebase::RealTime time;
  registerBackends();
  audio::SetLogger(base.With({"comp", "audio"}));
  // The audio layer gets the address of the clock on this stack frame, which lives until run
  // returns.
  audio::SetTimeSource(&time);

  // A node that is not a master is a player only and is served directly.
  if (!c.Role.Master) {
    playerOptions po;
    po.host = host;
    po.outputSpec = output;
    auto h = buildPlayer(token, c, time, base, po);
    if (!h) return errs::Fail(h.error());
    return serve(**h, token, time, base);
  }
  // A master without playback runs the combined assembly with a null player.
  if (!c.Role.Playback) return runCombined(token, c, time, base, nullptr, host, output);

  playerOptions po;
  po.partOfCombined = true;
  // The disabled list is held in shared state, seeded from the configuration's current list.
  po.disabled = std::make_shared<disableState>();
  po.disabled->set(c.Disabled());
  // The embedded player searches for its stream port from one above the master's, e.g. 9090 gives
  // 9091. Its stream port is not treated as pinned.
  po.streamBase = c.StreamPort + 1;
  po.ignoreStreamPinning = true;
  po.host = host;
  po.outputSpec = output;
  auto h = buildPlayer(token, c, time, base, po);
  if (!h) return errs::Fail(h.error());
  // The player stays owned by h in this frame, so the raw pointer stays valid for the whole of
  // runCombined.
  return runCombined(token, c, time, base, h->get(), host, output);
}

}  // namespace velmora::cmd
