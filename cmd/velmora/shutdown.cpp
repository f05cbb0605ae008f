/*
 * Runs the shutdown stack's steps newest first, carries on past failures, and returns the first
 * failure it meets.
 */
#include "cmd/velmora/shutdown.h"

#include <optional>

namespace velmora::cmd {

errs::Status shutdownStack::unwind(std::stop_token token, const logging::Logger& log) {
  std::vector<namedCloser> entries;
  // Swapping empties the member before any step runs, so a second unwind finds nothing, and a step
  // pushed during unwind is not run now.
  entries.swap(entries_);
  std::optional<errs::Error> first;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    log.Debug("shutdown step", {{"step", it->name}});
    auto st = it->fn(token);
    if (st) continue;
    log.Warn("shutdown step failed", {{"step", it->name}, {"err", st.error()}});
    if (!first) first = st.error();
  }
  if (first) return errs::Fail(*first);
  return {};
}

}  // namespace velmora::cmd
