/*
 * Entry point of the daemon. It answers a request that is only a version or help flag directly,
 * otherwise parses the options and runs the node until a signal cancels it. Exit codes are 0 on
 * success, 2 for unusable options and 1 when the run fails.
 */
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/velmora/options.h"
#include "cmd/velmora/run.h"
#include "cmd/velmora/signals.h"

int main(int argc, char** argv) {
  using namespace velmora;
  // A peer that goes away mid-write must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  if (cmd::isVersionRequest(args)) {
    std::printf("velmora %.*s\n", static_cast<int>(cmd::kVersion.size()), cmd::kVersion.data());
    return 0;
  }

  if (cmd::isHelpRequest(args)) {
    std::fputs(cmd::helpText().c_str(), stdout);
    return 0;
  }

  // Options are parsed only after the version and help checks, so those two answers never depend
  // on the environment or on the other flags.
  auto opts = cmd::parseOptions(args, config::ProcessEnv());
  if (!opts) {
    std::fprintf(stderr, "velmora: %s\n", opts.error().Text().c_str());
    return 2;
  }

  cmd::SignalCancel signals;
  auto st = cmd::run(signals.Token(), opts->host, opts->output, opts->logLevel, opts->remaining);
  signals.Release();
  if (!st) {
    std::fprintf(stderr, "velmora: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
