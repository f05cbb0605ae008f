// Offset samples and the estimator that turns them into the master's offset.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora::clock {

struct sample {
  int64_t offset = 0;  // master minus local, ns
  int64_t rtt = 0;     // ns
  int64_t local = 0;   // local time the offset holds for: the exchange's midpoint
};

// The sample of one exchange: t1 probe sent (local), t2 probe arrived
// (master), t3 reply sent (master), t4 reply arrived (local). Empty when the
// timestamps are so far apart that the arithmetic overflows: such a reply is
// garbage, not a measurement.
std::optional<sample> newSample(int64_t t1, int64_t t2, int64_t t3, int64_t t4);

struct estimate_t {
  int64_t offset = 0;  // at local time at
  int64_t rtt = 0;     // the lowest of all samples
  int64_t at = 0;      // local time of the newest sample
  double rate = 0;     // change of the offset per local second (master − local rate)

  // The offset at local time t, following the rate.
  int64_t offsetAt(int64_t t) const;
};

// Keeps the 30 most recent samples and fits a line through them: offset and
// rate. Two clocks a few ppm apart drift by a millisecond within the ring's
// half minute, so a plain median of the ring lags the truth by half that.
// A probe that queued somewhere has a long rtt and a skewed offset, so the
// quickest exchanges count most: the line is a least-squares fit weighted by
// how close each sample's rtt is to the quickest one's. The samples that
// have left the ring stay in the rate: its slope is the one of a line through
// them and the ring together, which gains from the whole span between the
// oldest and the newest, and is weighed against the spread of crystals. The
// offset follows the ring's own samples alone. With no baseline (the
// samples' times spread less than 0.2 s) the offset is the median of the
// five quickest, carried along the rate of the samples before them. The
// samples that left are forgotten a little with each one that leaves, and all
// at once when the ring's own slope has refuted them for a while, so that the
// rate follows a crystal warming up; it never leaves what a crystal can be
// off by.
class estimator {
 public:
  static constexpr size_t kRing = 30;
  static constexpr size_t kBest = 5;
  // Samples whose times spread less than this say more about jitter than
  // about rate (the burst after a change of master spans 0.3 s).
  static constexpr int64_t kMinBaselineNs = 200'000'000;
  // No pair of crystals is further apart; a larger slope is noise.
  static constexpr double kMaxRate = 500e-6;
  // The trust floor: an exchange as quick as the quickest is still off by
  // about this much (scheduling and timestamping noise).
  static constexpr double kTrustNs = 100'000;
  // The least weighted scatter about the line the slope's variance assumes,
  // as a share of the variance each sample's weight stands for: samples
  // are taken to be off by at least about 30 us each (a third of the trust
  // floor), so that a few that happen to line up are not taken for a rate
  // known to the ppm. Higher, a quiet path's rate (a wired network, this
  // host) would be believed only after ten seconds.
  static constexpr double kMinScatter = 0.1;
  // What is known of the rate before any ring has shown it: the spread of
  // two ordinary crystals, in ns per s.
  static constexpr double kRateSpread = 100'000;
  // A rate that differs from the prior by this many of its standard errors
  // is taken at about half its difference; a larger one nearly whole.
  static constexpr double kRateZ = 1;
  // What the samples that left the ring still count for after another
  // ring's worth has left: a crystal's rate wanders with its temperature, so
  // the samples of a few minutes ago say less about it than the last ones (a
  // memory of about three rings).
  static constexpr double kForget = 0.7;
  // The ring's own slope differing from the one through all samples by this
  // many of its standard errors, on this many fits in a row, means the rate
  // has moved. On a path that jitters by milliseconds the quickest samples
  // are off by more than the weights assume, so the standard error comes out
  // low and a slope strays past it for a few seconds now and then; a rate
  // that has moved stays refuted as the ring fills with its samples.
  static constexpr double kRateChangeZ = 4;
  static constexpr size_t kRateChangeFits = kRing / 2;

  // Drops the oldest sample first when the ring is full, whatever its rtt.
  void add(sample s);
  // The offset at the newest sample's time.
  std::optional<int64_t> offset() const;
  std::optional<estimate_t> estimate() const;
  size_t len() const { return n_; }
  // Forgets the samples and the rate; count is kept.
  void reset();

  uint64_t count = 0;  // replies accepted, for statistics only

 private:
  void fit();

  std::array<sample, kRing> ring_{};
  size_t head_ = 0;  // oldest
  size_t n_ = 0;
  std::optional<estimate_t> est_;  // fitted on every add

  // Weighted sums of a set of samples about their own centroid: times in
  // seconds, offsets in ns.
  struct moments {
    double w = 0;                   // total weight
    double n = 0;                   // samples, forgotten alike (degrees of freedom)
    double x = 0, y = 0;            // the centroid
    double xx = 0, xy = 0, yy = 0;  // centred sums of squares and products

    void add(double xi, double yi, double wi);
    void scale(double f);
    // The moments of the union of two disjoint sets in the same coordinates.
    static moments join(const moments& a, const moments& b);
  };
  // The samples that have left the ring, forgotten a little with each one
  // that leaves: the rate rests on them too, so that it does not start over
  // with every turn of the ring. Their times and offsets are relative to
  // the origin below, so that the sums stay small.
  moments gone_;
  int64_t goneLocal_ = 0;
  int64_t goneOffset_ = 0;
  size_t refuted_ = 0;  // fits in a row whose ring slope refuted the joint line
  // Samples still to leave the ring that were in it when the rate was found
  // to have moved: they straddle the change, and kept they would refute the
  // new rate all over again.
  size_t straddling_ = 0;
  // Moves the oldest sample out of the ring into gone_.
  void retire(const sample& oldest, int64_t quickestRTT);
};

// The replies to one round of probes go into the ring as one sample. A
// path's delays vary far more than its clocks drift within a second: the
// round's exchanges are weighed as the estimator weighs samples (by how
// close each one's rtt is to the quickest one's, so one that queued counts
// for next to nothing) and merged, so that the ring keeps its half minute
// of baseline for the rate while each of its samples is better than one
// exchange. Rounds count up from 1; round 0 is no round (a burst's probes),
// whose samples pass at once.
class roundFilter {
 public:
  static constexpr int kMaxPerRound = 8;
  // A round of perRound probes (at most kMaxPerRound) is over once each
  // has its reply.
  explicit roundFilter(int perRound) { expect(perRound); }
  // The probes a round has from now on, the open one's included.
  void expect(int perRound) { perRound_ = std::clamp(perRound, 1, kMaxPerRound); }

  // The sample of an exchange of round r. What it gives is for the ring:
  // the sample itself for round 0, its round's once the round has all its
  // replies, an earlier round's still open once a later round's reply
  // comes, nothing for a reply to a round already closed.
  std::optional<sample> offer(uint64_t round, sample s);
  // Closes every round up to r: the sample of the one still open, if any.
  std::optional<sample> close(uint64_t round);
  void reset();

 private:
  std::optional<sample> take();  // the open round's merged sample; the round is over

  uint64_t open_ = 0;    // the round got_ belongs to
  uint64_t closed_ = 0;  // rounds up to this one are over
  std::array<sample, kMaxPerRound> got_{};
  int n_ = 0;  // replies to the open round
  int perRound_ = 1;
};

}  // namespace velmora::clock
