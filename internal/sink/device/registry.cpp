/*
 * Keeps the name-keyed table of output backends behind a reader-writer lock and answers queries
 * over it. Registration takes the exclusive lock. Each query takes the shared lock only long
 * enough to copy the callbacks it needs, then calls them after release. A factory, availability
 * test, enumerator or provider therefore runs without holding the registry lock. Default builds
 * one registry on the real clock at its first call.
 */
#include "internal/sink/device/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace velmora::sink::device {

Candidate Candidate::Make(std::string kind, std::string arg) {
  // The label is built before kind and arg are moved from.
  std::string label = kind + "(" + arg + ")";
  return Candidate{std::move(kind), std::move(arg), std::move(label)};
}

errs::Error NotRegisteredError(std::string_view name) {
  return errs::Error::Wrap(fmt::format("device: backend {} not registered", name),
                           errs::Error(ErrNotRegistered));
}

void Registry::Register(const std::string& name, Factory factory, AvailableFn available) {
  std::unique_lock lock(mu_);
  // operator[] creates the entry if needed. This is how a factory completes an entry that an
  // enumerator or candidate provider started earlier.
  Entry& e = entries_[name];
  if (e.factory) {
    std::fprintf(stderr, "device: backend already registered: %s\n", name.c_str());
    std::abort();
  }
  e.factory = std::move(factory);
  e.available = std::move(available);
}

void Registry::RegisterEnumerator(const std::string& name, Enumerator en) {
  std::unique_lock lock(mu_);
  entries_[name].enumerate = std::move(en);
}

void Registry::RegisterCandidates(const std::string& name, CandidateProvider p) {
  std::unique_lock lock(mu_);
  entries_[name].cands = std::move(p);
}

bool Registry::available(const std::string& name) const {
  AvailableFn test;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end() || !it->second.factory) return false;
    // The test is copied so it runs after the shared lock is released.
    test = it->second.available;
  }
  return !test || test();
}

std::vector<std::string> Registry::BackendNames() const {
  std::vector<std::string> names;
  std::shared_lock lock(mu_);
  for (const auto& [name, e] : entries_)
    if (e.factory) names.push_back(name);
  return names;  // the map keeps them sorted
}

bool Registry::HasPlayback() const {
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, e] : entries_)
      if (e.factory && name != "null" && name != "file") names.push_back(name);
  }
  // available is called only after the shared lock is released, because it takes the shared lock
  // itself. Taking a shared_mutex again on the same thread is undefined.
  return std::ranges::any_of(names, [&](const std::string& n) { return available(n); });
}

std::vector<OutputDevice> Registry::ListOutputDevices() const {
  std::vector<Enumerator> enums;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, e] : entries_)
      if (e.enumerate) enums.push_back(e.enumerate);
  }
  std::vector<OutputDevice> out;
  for (const auto& en : enums) {
    auto list = en();
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

std::vector<Candidate> Registry::Candidates(const std::string& preferred) const {
  std::vector<std::pair<std::string, CandidateProvider>> providers;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, e] : entries_)
      if (e.cands) providers.emplace_back(name, e.cands);
  }
  // The map yields names in ascending order already; only "alsa" moves ahead.
  std::ranges::stable_partition(providers, [](const auto& p) { return p.first == "alsa"; });
  std::vector<Candidate> out;
  std::set<std::string> seen;
  for (const auto& [name, provider] : providers) {
    // Duplicates are keyed by kind and argument, so the first provider to offer a pair keeps it,
    // and alsa's providers go first.
    for (auto& c : provider(preferred)) {
      if (seen.insert(c.Kind + "|" + c.Arg).second) out.push_back(std::move(c));
    }
  }
  return out;
}

errs::Result<std::shared_ptr<Sink>> Registry::openFactory(const std::string& name,
                                                          const std::string& arg,
                                                          const logging::Logger& log) const {
  Factory f;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(name);
    if (it != entries_.end()) f = it->second.factory;
  }
  // A missing entry and an entry holding only an enumerator or provider both report not
  // registered.
  if (!f) return errs::Fail(NotRegisteredError(name));
  return f(arg, log);
}

Registry& Default() {
  // These are function-local statics built on the first call; the clock is constructed before the
  // registry that refers to it.
  static timebase::RealTime clock;
  static Registry reg(clock);
  return reg;
}

}  // namespace velmora::sink::device
