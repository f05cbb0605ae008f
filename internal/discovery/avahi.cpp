// The mDNS platform on Avahi's embeddable core: a whole responder and browser
// inside this process, driven by Avahi's own threaded poll. Every call into
// the stack from our threads holds the poll's lock; the stack's callbacks run
// on the poll thread with that lock already held.
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "internal/discovery/mdns.h"

namespace velmora::discovery {
namespace {

// Avahi has one process-wide log hook without user data: it goes to the
// logger of the stack created last, at debug level.
std::mutex gLogMu;
std::optional<logging::Logger> gLog;

void avahiLog(AvahiLogLevel, const char* text) {
  std::lock_guard lk(gLogMu);
  if (gLog) gLog->Debug(text, {{"src", "avahi"}});
}

void routeAvahiLog(const logging::Logger& log) {
  static std::once_flag once;
  std::call_once(once, [] { avahi_set_log_function(avahiLog); });
  std::lock_guard lk(gLogMu);
  gLog = log;
}

errs::Error avahiError(std::string_view what, int code) {
  return errs::Errorf("mdns: {}: {}", what, avahi_strerror(code));
}

// Avahi keeps string lists newest first and reverses them on the wire, so
// adding in order gives the records in order.
AvahiStringList* toStrlst(const std::vector<std::string>& txt) {
  AvahiStringList* l = nullptr;
  for (const auto& r : txt)
    l = avahi_string_list_add_arbitrary(l, reinterpret_cast<const uint8_t*>(r.data()), r.size());
  return l;
}

std::vector<std::string> fromStrlst(AvahiStringList* l) {
  std::vector<std::string> out;
  for (; l; l = avahi_string_list_get_next(l))
    out.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                     avahi_string_list_get_size(l));
  std::reverse(out.begin(), out.end());
  return out;
}

class Core;

// The poll lock, held for one scope.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
  ~PollLock() { avahi_threaded_poll_unlock(p_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* p_;
};

struct HostAddr {
  AvahiIfIndex iface;
  AvahiAddress addr;
  bool operator==(const HostAddr& o) const {
    return iface == o.iface && avahi_address_cmp(&addr, &o.addr) == 0;
  }
};

// The addresses of the up, multicast-capable interfaces but loopback, each on
// its own interface.
std::vector<HostAddr> hostAddrs() {
  std::vector<HostAddr> out;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return out;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) ||
        (i->ifa_flags & IFF_LOOPBACK))
      continue;
    HostAddr h{static_cast<AvahiIfIndex>(if_nametoindex(i->ifa_name)), {}};
    if (i->ifa_addr->sa_family == AF_INET) {
      h.addr.proto = AVAHI_PROTO_INET;
      h.addr.data.ipv4.address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      h.addr.proto = AVAHI_PROTO_INET6;
      std::memcpy(h.addr.data.ipv6.address,
                  reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, 16);
    } else {
      continue;
    }
    if (h.iface > 0) out.push_back(h);
  }
  freeifaddrs(all);
  return out;
}

// What one registration publishes; guarded by the poll lock. Addresses are
// published by us, without the reverse (address to name) records, never by
// the stack: a responder already running on the host owns those reverse
// records and would make ours withdraw again and again.
struct Publication {
  Core* core = nullptr;
  Service svc;
  std::string host;      // fully qualified
  bool proxied = false;  // addrs as given, else the host's own, read at each commit
  std::vector<HostAddr> addrs;
  AvahiSEntryGroup* group = nullptr;
  bool committed = false;
  bool shut = false;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(AvahiOptions opts) : opts_(std::move(opts)) {}
  ~Core() {
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (server_) avahi_server_free(server_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  errs::Status start() {
    std::lock_guard lk(startMu_);
    if (server_) return {};
    routeAvahiLog(opts_.Log);
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return errs::Fail(errs::Error("mdns: cannot create the event loop"));
    AvahiServerConfig sc;
    avahi_server_config_init(&sc);
    sc.host_name = avahi_strdup(opts_.HostName.c_str());
    sc.publish_addresses = 0;
    sc.publish_hinfo = 0;
    sc.publish_workstation = 0;
    sc.publish_domain = 0;
    sc.enable_wide_area = 0;
    sc.disallow_other_stacks = 0;  // share port 5353 with a responder already on the host
    int err = 0;
    AvahiServer* s =
        avahi_server_new(avahi_threaded_poll_get(poll_), &sc, &Core::onServer, this, &err);
    avahi_server_config_free(&sc);
    if (!s) {
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      return errs::Fail(avahiError("start", err));
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      avahi_server_free(s);
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      return errs::Fail(errs::Error("mdns: cannot start the event loop"));
    }
    server_ = s;
    return {};
  }

  // Both after start() succeeded.
  AvahiThreadedPoll* poll() const { return poll_; }
  AvahiServer* server() const { return server_; }
  const AvahiOptions& opts() const { return opts_; }

  // Under the poll lock.
  errs::Status add(Publication* p) {
    pubs_.push_back(p);
    if (avahi_server_get_state(server_) == AVAHI_SERVER_FAILURE)
      return errs::Fail(avahiError("register", avahi_server_errno(server_)));
    if (avahi_server_get_state(server_) != AVAHI_SERVER_RUNNING) return {};
    return commit(server_, p);
  }

  // Under the poll lock.
  void remove(Publication* p) {
    p->shut = true;
    if (p->group) avahi_s_entry_group_free(p->group);
    p->group = nullptr;
    p->committed = false;
    pubs_.remove(p);
  }

  // Under the poll lock. Publishes p again from scratch when the host's
  // addresses changed since its last commit, else replaces its TXT records.
  errs::Status update(Publication* p, const std::vector<std::string>& txt) {
    p->svc.TXT = txt;
    if (!p->committed) return {};
    if (!p->proxied && hostAddrs() != p->addrs) {
      avahi_s_entry_group_reset(p->group);
      p->committed = false;
      return commit(server_, p);
    }
    AvahiStringList* l = toStrlst(txt);
    int rc = avahi_server_update_service_txt_strlst(
        server_, p->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
        p->svc.Instance.c_str(), p->svc.Type.c_str(), p->svc.Domain.c_str(), l);
    avahi_string_list_free(l);
    if (rc < 0) return errs::Fail(avahiError("update TXT", rc));
    return {};
  }

 private:
  errs::Status commit(AvahiServer* s, Publication* p) {
    if (!p->group) p->group = avahi_s_entry_group_new(s, &Core::onGroup, p);
    if (!p->group) return errs::Fail(avahiError("register", avahi_server_errno(s)));
    if (!p->proxied) p->addrs = hostAddrs();
    int rc = 0;
    for (auto& a : p->addrs) {
      rc = avahi_server_add_address(s, p->group, a.iface, AVAHI_PROTO_UNSPEC,
                                    AVAHI_PUBLISH_NO_REVERSE, p->host.c_str(), &a.addr);
      if (rc < 0) break;
    }
    if (rc >= 0) {
      AvahiStringList* txt = toStrlst(p->svc.TXT);
      rc = avahi_server_add_service_strlst(
          s, p->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
          p->svc.Instance.c_str(), p->svc.Type.c_str(), p->svc.Domain.c_str(), p->host.c_str(),
          static_cast<uint16_t>(p->svc.Port), txt);
      avahi_string_list_free(txt);
    }
    if (rc >= 0) rc = avahi_s_entry_group_commit(p->group);
    if (rc < 0) {
      avahi_s_entry_group_reset(p->group);
      return errs::Fail(avahiError("register", rc));
    }
    p->committed = true;
    return {};
  }

  static void onServer(AvahiServer* s, AvahiServerState state, void* ud) {
    auto* self = static_cast<Core*>(ud);
    switch (state) {
      case AVAHI_SERVER_RUNNING:
        for (Publication* p : self->pubs_) {
          if (p->committed) continue;
          if (auto st = self->commit(s, p); !st)
            self->opts_.Log.Warn("mDNS publish failed", {{"err", st.error()}});
        }
        break;
      case AVAHI_SERVER_COLLISION: {
        // Another host answers for our name: take the next free one. Our
        // records are published again once the stack runs under it.
        char* alt = avahi_alternative_host_name(avahi_server_get_host_name(s));
        self->opts_.Log.Debug("mDNS host name in use, renaming", {{"host", alt}});
        avahi_server_set_host_name(s, alt);
        avahi_free(alt);
        break;
      }
      case AVAHI_SERVER_REGISTERING:
        for (Publication* p : self->pubs_) {
          if (p->group) avahi_s_entry_group_reset(p->group);
          p->committed = false;
        }
        break;
      default: break;
    }
  }

  static void onGroup(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* ud) {
    auto* p = static_cast<Publication*>(ud);
    if (p->shut || p->group != g) return;
    Core* self = p->core;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      char* alt = avahi_alternative_service_name(p->svc.Instance.c_str());
      self->opts_.Log.Debug("mDNS instance name in use, renaming", {{"instance", alt}});
      p->svc.Instance = alt;
      avahi_free(alt);
      if (!p->proxied) {
        // Our host name may be what collided; a fresh one costs nothing.
        std::string label = p->host.substr(0, p->host.find('.'));
        char* altHost = avahi_alternative_host_name(label.c_str());
        p->host = std::string(altHost) + ".local";
        avahi_free(altHost);
      }
      avahi_s_entry_group_reset(g);
      p->committed = false;
      if (auto st = self->commit(s, p); !st)
        self->opts_.Log.Warn("mDNS publish failed", {{"err", st.error()}});
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      self->opts_.Log.Warn("mDNS publish failed",
                           {{"err", avahiError("register", avahi_server_errno(s))}});
    }
  }

  AvahiOptions opts_;
  std::mutex startMu_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  std::list<Publication*> pubs_;  // poll lock
};

class AvahiResponder final : public Responder {
 public:
  AvahiResponder(std::shared_ptr<Core> core, std::unique_ptr<Publication> pub)
      : core_(std::move(core)), pub_(std::move(pub)) {}
  ~AvahiResponder() override { Shutdown(); }

  errs::Status SetTXT(const std::vector<std::string>& txt) override {
    PollLock lk(core_->poll());
    if (pub_->shut) return errs::Fail(errs::Error("mdns: responder shut down"));
    return core_->update(pub_.get(), txt);
  }

  void Shutdown() override {
    PollLock lk(core_->poll());
    if (!pub_->shut) core_->remove(pub_.get());
  }

 private:
  std::shared_ptr<Core> core_;
  std::unique_ptr<Publication> pub_;
};

// One query's browser, resolvers and merged answers; guarded by the poll lock.
class QueryRun {
 public:
  // Instances followed in one query; the stack's own cache bounds what it
  // holds, this bounds what a flood of names costs us.
  static constexpr size_t kMaxResolvers = 1024;
  static constexpr size_t kMaxAddrs = 8;

  QueryRun(AvahiServer* s, AnswerQueue& answers, const logging::Logger& log)
      : server_(s), answers_(answers), log_(log) {}

  ~QueryRun() {
    for (auto& r : resolvers_)
      if (r.handle) avahi_s_service_resolver_free(r.handle);
    if (browser_) avahi_s_service_browser_free(browser_);
  }

  bool start(const std::string& type, const std::string& domain) {
    browser_ =
        avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                    domain.c_str(), AvahiLookupFlags(0), &QueryRun::onBrowse, this);
    return browser_ != nullptr;
  }

  std::optional<int> failure() const { return failure_; }

 private:
  struct Resolving {
    QueryRun* run;
    std::string name;
    AvahiProtocol proto;
    bool settled = false;
    AvahiSServiceResolver* handle = nullptr;
  };
  // An instance as seen on every interface and protocol so far. An IPv4
  // answer is preferred, so one seen over IPv4 is held back until its IPv4
  // resolution has settled: otherwise every query could report it first by
  // its IPv6 address and then, changed, by its IPv4 one.
  struct Merged {
    std::vector<IPBytes> v4, v6;
    std::vector<std::string> txt;
    int v4Pending = 0;
  };

  static void onBrowse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                       AvahiBrowserEvent event, const char* name, const char* type,
                       const char* domain, AvahiLookupResultFlags, void* ud) {
    auto* self = static_cast<QueryRun*>(ud);
    if (event == AVAHI_BROWSER_FAILURE) {
      self->failure_ = avahi_server_errno(self->server_);
      return;
    }
    if (event != AVAHI_BROWSER_NEW) return;
    if (self->resolvers_.size() >= kMaxResolvers) {
      self->log_.Debug("mDNS answer dropped", {{"instance", name}, {"reason", "too many"}});
      return;
    }
    auto& r = self->resolvers_.emplace_back(Resolving{self, name, proto});
    if (proto == AVAHI_PROTO_INET) self->merged_[r.name].v4Pending++;
    r.handle = avahi_s_service_resolver_new(self->server_, iface, proto, name, type, domain, proto,
                                            AvahiLookupFlags(0), &QueryRun::onResolve, &r);
    if (!r.handle) self->settle(r);
  }

  static void onResolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol,
                        AvahiResolverEvent event, const char*, const char*, const char*,
                        const char*, const AvahiAddress* a, uint16_t, AvahiStringList* txt,
                        AvahiLookupResultFlags, void* ud) {
    auto& r = *static_cast<Resolving*>(ud);
    QueryRun* self = r.run;
    Merged& m = self->merged_[r.name];
    if (event == AVAHI_RESOLVER_FOUND) {
      if (a) addAddr(m, *a);
      m.txt = fromStrlst(txt);
    }
    self->settle(r);
    if (!m.v4.empty() || (m.v4Pending == 0 && !m.v6.empty())) self->emit(r.name, m);
  }

  void settle(Resolving& r) {
    if (r.settled) return;
    r.settled = true;
    if (r.proto == AVAHI_PROTO_INET) merged_[r.name].v4Pending--;
  }

  static void addAddr(Merged& m, const AvahiAddress& a) {
    IPBytes ip;
    if (a.proto == AVAHI_PROTO_INET) {
      const auto* b = reinterpret_cast<const uint8_t*>(&a.data.ipv4.address);
      ip.assign(b, b + 4);
    } else {
      ip.assign(a.data.ipv6.address, a.data.ipv6.address + 16);
    }
    auto& list = ip.size() == 4 ? m.v4 : m.v6;
    if (list.size() < kMaxAddrs && std::find(list.begin(), list.end(), ip) == list.end())
      list.push_back(std::move(ip));
  }

  void emit(const std::string& name, const Merged& m) {
    if (!answers_.TryPush(Answer{name, m.v4, m.v6, m.txt}))
      log_.Debug("mDNS answer dropped", {{"instance", name}, {"reason", "answer queue full"}});
  }

  AvahiServer* server_;
  AnswerQueue& answers_;
  logging::Logger log_;
  AvahiSServiceBrowser* browser_ = nullptr;
  std::list<Resolving> resolvers_;  // stable addresses: each is its resolver's user data
  std::map<std::string, Merged> merged_;
  std::optional<int> failure_;
};

class AvahiMDNS final : public MDNS {
 public:
  explicit AvahiMDNS(AvahiOptions opts) : core_(std::make_shared<Core>(std::move(opts))) {}

  errs::Result<std::unique_ptr<Responder>> Register(const Service& svc) override {
    return publish(svc, "", {});
  }

  errs::Result<std::unique_ptr<Responder>> RegisterProxy(
      const Service& svc, const std::string& host, const std::vector<std::string>& addrs) override {
    return publish(svc, host, addrs);
  }

  errs::Status Query(const std::string& type, const std::string& domain, int64_t timeoutNs,
                     AnswerQueue& answers, std::stop_token stop) override {
    if (auto st = core_->start(); !st) return st;
    timebase::TimeSource& time = *core_->opts().Time;
    const int64_t deadline = time.Now() + timeoutNs;
    std::unique_ptr<QueryRun> run;
    {
      PollLock lk(core_->poll());
      run = std::make_unique<QueryRun>(core_->server(), answers, core_->opts().Log);
      if (!run->start(type, domain)) {
        int code = avahi_server_errno(core_->server());
        run.reset();
        return errs::Fail(avahiError("browse", code));
      }
    }
    time.SleepUntil(deadline, stop);
    PollLock lk(core_->poll());
    auto failure = run->failure();
    run.reset();
    if (failure) return errs::Fail(avahiError("browse", *failure));
    return {};
  }

 private:
  errs::Result<std::unique_ptr<Responder>> publish(const Service& svc, const std::string& host,
                                                   const std::vector<std::string>& addrs) {
    if (auto st = core_->start(); !st) return errs::Fail(st.error());
    auto pub = std::make_unique<Publication>();
    pub->core = core_.get();
    pub->svc = svc;
    pub->proxied = !host.empty();
    pub->host = (pub->proxied ? host : core_->opts().HostName) + ".local";
    for (const auto& text : addrs) {
      HostAddr a{AVAHI_IF_UNSPEC, {}};
      if (!avahi_address_parse(text.c_str(), AVAHI_PROTO_UNSPEC, &a.addr))
        return errs::Fail(errs::Errorf("mdns: bad address {}", errs::Quote(text)));
      pub->addrs.push_back(a);
    }
    PollLock lk(core_->poll());
    if (auto st = core_->add(pub.get()); !st) {
      core_->remove(pub.get());
      return errs::Fail(st.error());
    }
    return std::make_unique<AvahiResponder>(core_, std::move(pub));
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<MDNS> NewAvahiMDNS(AvahiOptions opts) {
  return std::make_unique<AvahiMDNS>(std::move(opts));
}

}  // namespace velmora::discovery
