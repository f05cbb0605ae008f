/*
 * Reads and applies the group's codec, transport and buffer settings, and picks the codec a
 * session gets. SetSettings validates against the engine's capabilities, then writes to the
 * cluster under mu_. If a session is running, it bumps the generation and restarts the source
 * session with the new transport and buffer, but leaves the session's codec alone.
 * negotiateCodecLocked falls back to pcm when opus is wanted but the master has no encoder or some
 * member lacks opus, and renegotiateLocked makes the same drop to pcm in the middle of a session.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/group/engine.h"
#include "internal/group/errors.h"
#include "internal/group/session.h"

namespace velmora::group {

namespace {

// Renders the member names as a bracketed, space-separated list: {"x","y"} gives "[x y]", and an
// empty list gives "[]".
std::string lackingText(const std::vector<std::string>& names) {
  return fmt::format("[{}]", fmt::join(names, " "));
}

}  // namespace

contracts::GroupSettings Engine::Settings() {
  return settingsOf(myGroup(p_.Cluster->Snapshot(), self_).mine);
}

errs::Status Engine::SetSettings(const std::string& codec, const std::string& transport,
                                 int bufferMs) {
  // Validation runs before any snapshot or lock, so a rejected request changes nothing.
  auto set = validateSettings(codec, transport, bufferMs, p_.Caps);
  if (!set) return errs::Fail(set.error());
  const auto snap = p_.Cluster->Snapshot();
  std::lock_guard lk(mu_);
  // Once the engine is closed, settings are refused even when they passed validation.
  if (closed_) return errs::Fail(ErrEngineClosed);
  const auto g = myGroup(snap, self_);
  if (!g.mine) return errs::Fail(ErrSelfNotDerived);
  p_.Cluster->SetGroupSettings(g.mine->ID, *set);
  log_.Info("group settings applied", {{"group", g.mine->ID.String()},
                                       {"codec", set->Codec},
                                       {"transport", set->Transport},
                                       {"bufferMs", set->BufferMs},
                                       {"live", sess_ != nullptr}});
  if (sess_) {
    // The running session keeps its codec; a new one takes effect with the
    // next session.
    gen_++;
    // The session's own gen is kept equal to the engine's new generation, which is also what the
    // source server is restarted with.
    sess_->gen.store(gen_);
    sess_->transport = set->Transport;
    sess_->bufferMs.store(set->BufferMs);
    p_.Source->StartSession(gen_, stream::ParseTransport(set->Transport), set->BufferMs);
  }
  return {};
}

std::string Engine::negotiateCodecLocked(const cluster::Snapshot& snap, const myGroupView& g,
                                         const std::string& wanted) {
  // Only opus is ever negotiated down; any other wanted codec is returned unchanged.
  if (wanted != "opus") return wanted;
  if (!p_.Opus) {
    log_.Info("codec negotiated",
              {{"wanted", "opus"}, {"got", "pcm"}, {"lacking", "[no opus encoder on master]"}});
    return "pcm";
  }
  // The master has an encoder, so the choice now rests on the members: one member without opus is
  // enough to fall back to pcm.
  const auto lacking = membersLackingCodec(snap, *g.mine, wanted);
  if (lacking.empty()) return wanted;
  log_.Info("codec negotiated",
            {{"wanted", wanted}, {"got", "pcm"}, {"lacking", lackingText(lacking)}});
  return "pcm";
}

void Engine::renegotiateLocked(const cluster::Snapshot& snap, const myGroupView& g) {
  // Only an opus session can be downgraded; a pcm session is left as it is and never moves back to
  // opus.
  if (sess_->codec != "opus") return;
  const auto lacking = membersLackingCodec(snap, *g.mine, "opus");
  if (lacking.empty()) return;
  log_.Info("codec negotiated", {{"wanted", "opus"},
                                 {"got", "pcm"},
                                 {"lacking", lackingText(lacking)},
                                 {"midSession", true}});
  // The task may still hold the encoder for the frame in hand; the box
  // closes it once that frame is out.
  sess_->setEnc(nullptr);
  sess_->codec = "pcm";
  gen_++;
  sess_->gen.store(gen_);
  // The restart reuses the session's current transport and buffer, so the only change is the
  // codec.
  p_.Source->StartSession(gen_, stream::ParseTransport(sess_->transport), sess_->bufferMs.load());
  republishLocked();
  log_.Info("session renegotiated to pcm", {{"uri", sess_->uri}, {"gen", gen_}});
}

}  // namespace velmora::group
