#include "cmd/velmora/run.h"

#include <condition_variable>
#include <mutex>

#include "internal/config/config.h"
#include "internal/config/text.h"

namespace velmora::cmd {

logging::Logger newLogger(std::string_view level) {
  return logging::Logger(logging::ParseLevel(level), logging::StderrWriter());
}

namespace {

void waitForCancel(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token, [] { return false; });
}

}  // namespace

errs::Status run(std::stop_token token, const std::string& host, const std::string& output,
                 const std::string& logLevel, const std::vector<std::string>& remaining) {
  (void)host;  // every listening socket binds to it once the node serves
  const logging::Logger log = newLogger(logLevel).With({"comp", "main"});

  auto cfg = config::Load(remaining, config::ProcessEnv());
  if (!cfg) return errs::Fail(errs::Wrap(cfg.error(), "config"));
  const config::Config& c = **cfg;

  const std::string_view shownOutput =
      config::trimSpace(output).empty() ? std::string_view("auto") : std::string_view(output);
  log.Info("starting", {{"version", kVersion},
                        {"id", c.NodeID},
                        {"name", c.NodeName()},
                        {"role", c.Role.String()},
                        {"output", shownOutput},
                        {"media", c.MediaDir},
                        {"logLevel", logLevel}});

  waitForCancel(token);
  log.Info("shutting down");
  return {};
}

}  // namespace velmora::cmd
