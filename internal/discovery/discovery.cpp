/*
 * Advertises this node as one mDNS service and browses for the others on two background tasks that
 * Run starts, passing each parsed peer through maybeEmit into the bounded peer queue. The register
 * task registers once, retrying every kRetryDelayNs, and then re-sends the TXT records every
 * kReannounceNs. The browse task repeats timed queries with a pause between them. mu_ guards the
 * seen_ map, the held responder, the drop count and the closed_ and running_ flags, which both
 * tasks and Close check. Close stops both tasks through one shared stop source and joins them
 * before it releases the mDNS stack, and the destructor calls it.
 */
#include "internal/discovery/discovery.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <utility>

namespace velmora::discovery {

std::string stackHostName(const id::ID& self) {
  // The buffer is zeroed and passed one byte short, so the name stays terminated even when
  // gethostname truncates it; on failure host stays empty and the fallback below applies.
  char buf[HOST_NAME_MAX + 1] = {};
  std::string host;
  if (gethostname(buf, sizeof buf - 1) == 0) host = buf;
  // One DNS label: the first one of a dotted name, short enough that the
  // suffix still fits in 63 bytes.
  host = host.substr(0, host.find('.')).substr(0, 54);
  // Any byte that is not a letter or digit becomes '-': "my_box.lan" ends as "my-box".
  for (char& ch : host)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  if (host.empty()) host = "velmora";
  // For a 54-byte label this gives 54 + 1 + 8 = 63 bytes at most.
  return host + "-" + self.Short();
}

// Addr is left empty: only a browsed peer carries an address.
Peer selfPeer(const Config& c) {
  Peer p;
  p.ID = c.ID;
  p.Master = c.Master;
  p.Playback = c.Playback;
  p.Name = c.Name;
  p.AppVersion = c.Version;
  p.GossipPort = c.GossipPort;
  p.HTTPPort = c.HTTPPort;
  p.StreamPort = c.StreamPort;
  p.SourcePort = c.SourcePort;
  p.ControlPort = c.ControlPort;
  p.Caps = c.Caps;
  return p;
}

// cfg_ is declared before log_, so the logger initializer reads the config after it has been moved
// in.
Discovery::Discovery(Config cfg)
    : cfg_(std::move(cfg)),
      log_(cfg_.Log ? *cfg_.Log
                    : logging::Logger(logging::Level::Info, logging::StderrWriter())
                          .With({"comp", "discovery"})),
      time_(cfg_.Time) {
  if (cfg_.Instance.empty()) cfg_.Instance = cfg_.ID.String();
  // time_ must be set before the Avahi stack is made below, because that stack is handed the
  // clock.
  if (!time_) {
    ownTime_ = std::make_unique<timebase::RealTime>();
    time_ = ownTime_.get();
  }
  mdns_ = cfg_.Platform;
  if (!mdns_) {
    mdns_ = NewAvahiMDNS({.HostName = stackHostName(cfg_.ID), .Time = time_, .Log = log_});
  }
}

Discovery::~Discovery() {
  Close();
}

void Discovery::Run() {
  std::lock_guard lk(mu_);
  // A second Run, or a Run after Close, starts nothing, so each task exists at most once.
  if (closed_ || running_) return;
  running_ = true;
  // Both tasks watch stop_'s token rather than their jthread's own, so the single request_stop in
  // Close reaches both.
  registerTask_ = std::jthread([this, stop = stop_.get_token()] { registerKeeper(stop); });
  browseTask_ = std::jthread([this, stop = stop_.get_token()] { browseKeeper(stop); });
}

void Discovery::Close() {
  std::unique_ptr<Responder> responder;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Taking the responder out under the lock, with closed_ set, keeps the register task from
    // storing a new one after this point; that task shuts its own down instead.
    responder = std::move(responder_);
  }
  stop_.request_stop();
  // The register task may still be re-announcing through this responder: it
  // stays alive until the task is joined, and fails its calls once shut down.
  if (responder) responder->Shutdown();
  if (registerTask_.joinable()) registerTask_.join();
  if (browseTask_.joinable()) browseTask_.join();
  // These are released only after the joins, so neither task can still be using the responder or
  // the stack.
  responder.reset();
  mdns_.reset();
  // This comes last, so a consumer blocked in Pop wakes only once no task can push again.
  peers_.Close();
}

uint64_t Discovery::Drops() {
  std::lock_guard lk(mu_);
  return drops_;
}

void Discovery::registerKeeper(std::stop_token stop) {
  // The service is built once, so every retry and every re-announce sends the same TXT.
  const Peer self = selfPeer(cfg_);
  const Service svc{.Instance = cfg_.Instance,
                    .Type = kServiceType,
                    .Domain = kDomain,
                    .Port = advertisedPort(self),
                    .TXT = buildTXT(self)};
  while (!stop.stop_requested()) {
    // With HostIP set, the service is advertised by proxy for the stack host name at that one
    // address.
    auto r = cfg_.HostIP.empty() ? mdns_->Register(svc)
                                 : mdns_->RegisterProxy(svc, stackHostName(cfg_.ID), {cfg_.HostIP});
    if (!r) {
      log_.Warn("mDNS register failed, retrying", {{"err", r.error()}});
      // SleepUntil returns false once stop is requested, which ends the task without another
      // attempt.
      if (!time_->SleepUntil(time_->Now() + kRetryDelayNs, stop)) return;
      continue;
    }
    Responder* held = nullptr;
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        responder_ = std::move(*r);
        held = responder_.get();
      }
    }
    // Close ran during the registration and never saw this responder, so it is shut down here.
    if (!held) {
      (*r)->Shutdown();
      return;
    }
    log_.Info("mDNS registered", {{"instance", cfg_.Instance}});
    reannounceLoop(stop, *held, svc.TXT);
    // Registration is never repeated; only the TXT is re-sent until stop.
    return;
  }
}

void Discovery::reannounceLoop(std::stop_token stop, Responder& r,
                               const std::vector<std::string>& txt) {
  // Deadlines are counted from the registration time in fixed steps, so a late wake-up does not
  // shift the schedule: registered at 10 s, the re-announces fall at 40 s and 70 s.
  for (int64_t next = time_->Now() + kReannounceNs; time_->SleepUntil(next, stop);
       next += kReannounceNs) {
    // A failed re-announce is only logged at debug, and the loop keeps its schedule.
    if (auto st = r.SetTXT(txt); !st) log_.Debug("mDNS re-announce failed", {{"err", st.error()}});
  }
}

void Discovery::browseKeeper(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto st = realBrowse(stop);
    // An error caused by stopping is not logged.
    if (!st && !stop.stop_requested())
      log_.Warn("mDNS browse error, restarting", {{"err", st.error()}});
    // The pause also follows a successful query, so one cycle is the 8 s query plus 5 s, and
    // queries start 13 s apart.
    if (!time_->SleepUntil(time_->Now() + kRetryDelayNs, stop)) return;
  }
}

errs::Status Discovery::realBrowse(std::stop_token stop) {
  AnswerQueue answers(kAnswerQueueCapacity);
  // The parser pops with a token that never stops, so it ends only when the queue is closed and
  // drained.
  std::jthread parser([this, &answers] {
    while (auto a = answers.Pop(std::stop_token())) {
      Refusal why;
      // parseEntry rejects this node's own answer, among others, and writes its reason into why.
      if (auto p = parseEntry(*a, cfg_.ID, &why)) {
        maybeEmit(*p);
      } else {
        log_.Debug("mDNS answer dropped", {{"instance", a->Instance}, {"reason", why.reason}});
      }
    }
  });
  auto st = mdns_->Query(kServiceType, kDomain, kQueryTimeoutNs, answers, stop);
  // Closing the queue after Query returns and then joining means every queued answer is handled
  // before realBrowse returns.
  answers.Close();
  parser.join();
  return st;
}

// The caller holds mu_. This is a linear scan; on an empty map the loop does not run and nothing
// is erased.
void Discovery::forgetOldestLocked() {
  auto oldest = seen_.begin();
  for (auto it = seen_.begin(); it != seen_.end(); ++it)
    if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
  if (oldest != seen_.end()) seen_.erase(oldest);
}

void Discovery::maybeEmit(const Peer& p) {
  const int64_t now = time_->Now();
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto it = seen_.find(p.ID);
    bool report = true;
    if (it == seen_.end()) {
      // Evicting before the insert keeps seen_ at kMaxSeen entries at most.
      if (seen_.size() >= kMaxSeen) forgetOldestLocked();
      it = seen_.emplace(p.ID, seenEntry{}).first;
    } else {
      // changed decides which fields count; the test shows that a new AppVersion alone does not.
      report = changed(it->second.peer, p) || now - it->second.emitted >= kReReportNs;
    }
    // lastSeen moves on every answer, reported or not, so eviction picks the peer that has been
    // silent longest.
    it->second.lastSeen = now;
    if (!report) return;
    // These are stored before the push, so a report lost to a full queue still counts as made and
    // is offered again only kReReportNs later.
    it->second.peer = p;
    it->second.emitted = now;
  }
  // A push refused because Close closed the queue is not counted as a drop.
  if (peers_.TryPush(p) || peers_.Closed()) return;
  uint64_t drops;
  {
    std::lock_guard lk(mu_);
    drops = ++drops_;
  }
  log_.Warn("peers channel full, dropping event (will re-offer)",
            {{"peer", p.ID.String()}, {"drops", drops}});
}

}  // namespace velmora::discovery
