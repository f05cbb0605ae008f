/*
 * Reports the source server's statistics while a session exists, and logs them at most once a
 * second while playing.
 */
#include "internal/group/engine.h"
#include "internal/group/session.h"

namespace velmora::group {

std::optional<contracts::SourceStats> Engine::SourceStats() {
  {
    std::lock_guard lk(mu_);
    // The lock only guards the session check; Stats is read after releasing it.
    if (!sess_) return std::nullopt;
  }
  return p_.Source->Stats();
}

void Engine::logPlayingStatsLocked(int64_t nowNs) {
  // Rate limit: with lastStats_ at 10 s, any call before 11 s logs nothing.
  if (!sess_ || nowNs < lastStats_ + timebase::kSecond) return;
  lastStats_ = nowNs;
  const auto st = p_.Source->Stats();
  log_.Info("playing", {{"side", "master"},
                        {"gen", sess_->gen.load()},
                        {"released", st.Released},
                        {"clients", st.Clients},
                        {"parity", st.Parity},
                        {"restarts", st.Restarts},
                        {"primes", st.Primes}});
}

}  // namespace velmora::group
