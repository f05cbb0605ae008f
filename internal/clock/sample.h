// Offset samples and the estimator that turns them into the master's offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora::clock {

struct sample {
  int64_t offset = 0;  // master minus local, ns
  int64_t rtt = 0;     // ns
};

// The sample of one exchange: t1 probe sent (local), t2 probe arrived
// (master), t3 reply sent (master), t4 reply arrived (local). Empty when the
// timestamps are so far apart that the arithmetic overflows: such a reply is
// garbage, not a measurement.
std::optional<sample> newSample(int64_t t1, int64_t t2, int64_t t3, int64_t t4);

struct estimate_t {
  int64_t offset = 0;
  int64_t rtt = 0;  // the lowest of all samples
};

// Keeps the 30 most recent samples. The estimate is the median offset of the
// five lowest-rtt samples: a probe that queued somewhere has a long rtt and a
// skewed offset, so the quickest exchanges are the truest.
class estimator {
 public:
  static constexpr size_t kRing = 30;
  static constexpr size_t kBest = 5;

  // Drops the oldest sample first when the ring is full, whatever its rtt.
  void add(sample s);
  std::optional<int64_t> offset() const;
  std::optional<estimate_t> estimate() const;
  size_t len() const { return n_; }
  // Forgets the samples; count is kept.
  void reset();

  uint64_t count = 0;  // replies accepted, for statistics only

 private:
  std::array<sample, kRing> ring_{};
  size_t head_ = 0;  // oldest
  size_t n_ = 0;
};

}  // namespace velmora::clock
