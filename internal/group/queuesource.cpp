/*
 * Implements queueSource, one audio source that reads a list of items in order. items_ stays whole
 * while cur_ indexes the playing entry and inner_ holds its open source. Next, PlayNow and
 * PlayUpcoming only set pending flags; ReadFrame or Seek carry them out under mu_. Each output
 * frame is filled from carry_ first, then from inner reads, opening later items as earlier ones
 * end, so an item's short last frame is topped up by the next item. rev_ rises on every change a
 * viewer could see.
 */
#include "internal/group/queuesource.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal/group/errors.h"

namespace velmora::group {

namespace {
// Position is the count of frames read times this: 150 frames give 3.0 s.
constexpr int64_t kFrameNs = 20'000'000;
}

queueSource::queueSource(std::vector<QueueItem> items, OpenFunc open,
                         std::function<void()> onChange)
    : items_(std::move(items)),
      open_(std::move(open)),
      onChange_(std::move(onChange)),
      scratch_(audio::kFrameBytes) {
  // carry_ never needs more than one frame, since at most a frame minus one byte is left over per
  // read.
  carry_.reserve(audio::kFrameBytes);
}

queueSource::~queueSource() {
  Close();
}

errs::Status queueSource::prime() {
  std::lock_guard lk(mu_);
  cur_ = 0;
  // An empty queue fails with ErrCannotOpen and leaves no current item.
  if (items_.empty()) {
    cur_ = -1;
    return errs::Fail(audio::ErrCannotOpen);
  }
  auto src = open_(items_[0].URI);
  if (!src) {
    cur_ = -1;
    return errs::Fail(src.error());
  }
  inner_ = std::move(*src);
  framesInCur_ = 0;
  return {};
}

void queueSource::dropInnerLocked() {
  if (inner_) {
    (void)inner_->Close();
    inner_.reset();
  }
}

bool queueSource::takePendingLocked() {
  // An advance closes the item and steps on, while a reopen only closes it so the same index is
  // opened again. With both set (a PlayNow followed by a Next), the replaced item is skipped as
  // well.
  const bool took = pendingAdvance_ || pendingReopen_;
  if (pendingAdvance_) {
    pendingAdvance_ = false;
    dropInnerLocked();
    cur_++;
  }
  if (pendingReopen_) {
    pendingReopen_ = false;
    dropInnerLocked();
  }
  return took;
}

bool queueSource::openCurrentLocked() {
  while (cur_ < static_cast<int64_t>(items_.size())) {
    // cur_ of -1 (nothing primed) starts from item 0.
    if (cur_ < 0) cur_ = 0;
    if (cur_ >= static_cast<int64_t>(items_.size())) break;
    auto src = open_(items_[cur_].URI);
    if (src) {
      inner_ = std::move(*src);
      framesInCur_ = 0;
      return true;
    }
    // An item that cannot be opened is skipped. If none opens, cur_ ends at items_.size() and
    // there is no current item.
    cur_++;
  }
  return false;
}

errs::Result<size_t> queueSource::readInnerLocked() {
  auto st = inner_->ReadFrame(scratch_);
  if (!st) {
    // End of the item reads as 0 bytes; any other error is passed on.
    if (st.error().Is(audio::ErrEOF)) return 0;
    return errs::Fail(st.error());
  }
  framesInCur_++;
  size_t n = audio::kFrameBytes;
  // Only a partial-frame source can end short. Its last frame holds LastFrameSamples samples of
  // two bytes each.
  if (auto* pf = dynamic_cast<audio::PartialFrameSource*>(inner_.get()))
    n = std::min(n, 2 * pf->LastFrameSamples());
  return n;
}

errs::Status queueSource::ReadFrame(std::span<uint8_t> buf) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    takePendingLocked();
    if (!inner_) carry_.clear();  // what was left of a dropped item is not played
    size_t have = std::min(carry_.size(), audio::kFrameBytes);
    std::copy_n(carry_.begin(), have, buf.begin());
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<ptrdiff_t>(have));
    while (have < audio::kFrameBytes) {
      if (!inner_) {
        if (!openCurrentLocked()) {
          // End of stream is only reported when nothing was gathered. A partly filled last frame
          // is padded with zeros and returned.
          if (have == 0) return errs::Fail(audio::ErrEOF);
          std::fill(buf.begin() + static_cast<ptrdiff_t>(have),
                    buf.begin() + static_cast<ptrdiff_t>(audio::kFrameBytes), 0);
          break;
        }
        // A switch made inside a read bumps rev_ here, but onChange is called only after mu_ is
        // released.
        rev_++;
        changed = true;
      }
      auto n = readInnerLocked();
      // Any error other than end of item fails the whole read, dropping what buf already holds.
      if (!n) return errs::Fail(n.error());
      // At the end of an item the loop moves straight on, so the next item's samples fill the rest
      // of buf.
      if (*n == 0) {
        dropInnerLocked();
        cur_++;
        continue;
      }
      size_t take = std::min(*n, audio::kFrameBytes - have);
      std::copy_n(scratch_.begin(), take, buf.begin() + static_cast<ptrdiff_t>(have));
      // The rest of this inner frame waits in carry_. If have stands at a quarter frame, three
      // quarters of the new frame are taken and the last quarter is carried into the next read.
      carry_.assign(scratch_.begin() + static_cast<ptrdiff_t>(take),
                    scratch_.begin() + static_cast<ptrdiff_t>(*n));
      have += take;
    }
  }
  if (changed && onChange_) onChange_();
  return {};
}

// items_ and cur_ are kept, so a later read reopens the current item from its start.
errs::Status queueSource::Close() {
  std::lock_guard lk(mu_);
  dropInnerLocked();
  return {};
}

size_t queueSource::upcomingStartLocked() const {
  // With cur_ at -1 every item counts as upcoming; with cur_ at items_.size() the start lies past
  // the end and there are none.
  return cur_ < 0 ? 0 : static_cast<size_t>(cur_) + 1;
}

QueueNow queueSource::nowLocked() {
  QueueNow n;
  if (cur_ >= 0 && cur_ < static_cast<int64_t>(items_.size())) {
    n.URI = items_[cur_].URI;
    n.Metadata = items_[cur_].Metadata;
    // The open item's own metadata replaces the stored one.
    if (auto* ms = dynamic_cast<audio::MetadataSource*>(inner_.get())) {
      if (auto m = ms->Metadata()) n.Metadata = std::move(*m);
    }
  }
  // This is still computed with no current item; it is then the count left from the last item.
  n.PositionSec = static_cast<double>(framesInCur_ * kFrameNs) / 1e9;
  size_t start = upcomingStartLocked();
  if (start < items_.size())
    n.Upcoming.assign(items_.begin() + static_cast<ptrdiff_t>(start), items_.end());
  return n;
}

QueueNow queueSource::Now() {
  std::lock_guard lk(mu_);
  return nowLocked();
}

std::optional<TrackMetadata> queueSource::Metadata() {
  std::lock_guard lk(mu_);
  QueueNow n = nowLocked();
  if (n.URI.empty()) return std::nullopt;
  return n.Metadata;
}

int64_t queueSource::QueueRev() {
  std::lock_guard lk(mu_);
  return rev_;
}

// cur_ is left alone. If the queue had run out, cur_ equals the old size and so now indexes the
// first appended item, which the next read opens.
void queueSource::Append(const std::vector<QueueItem>& items) {
  std::lock_guard lk(mu_);
  items_.insert(items_.end(), items.begin(), items.end());
  rev_++;
}

void queueSource::PlayNow(const std::string& uri, std::optional<TrackMetadata> meta) {
  std::lock_guard lk(mu_);
  QueueItem item{uri, std::move(meta)};
  // What the user picked now wins over a skip still pending (a Next given
  // while paused waits for the resume), which would step over it.
  pendingAdvance_ = false;
  // The current entry is overwritten in place; the reopen makes the next read close the old source
  // and open the new one at the same index.
  if (cur_ >= 0 && cur_ < static_cast<int64_t>(items_.size())) {
    items_[cur_] = std::move(item);
    pendingReopen_ = true;
  } else {
    // Nothing is current: either the queue ran out or nothing was opened
    // yet. The new item goes to the end and the next read moves onto it.
    items_.push_back(std::move(item));
    // This covers both cur_ of -1 and a cur_ past the end.
    cur_ = static_cast<int64_t>(items_.size()) - 1;
    pendingReopen_ = true;
  }
  rev_++;
}

void queueSource::PlayUpcoming(int index, const std::string& uri) {
  std::lock_guard lk(mu_);
  if (cur_ < 0 || cur_ >= static_cast<int64_t>(items_.size()) || index < 0) return;
  // Example: with cur_ 0 and index 1, target is item 2.
  int64_t target = cur_ + 1 + index;
  if (target >= static_cast<int64_t>(items_.size())) return;
  if (!uri.empty() && items_[target].URI != uri) return;
  QueueItem item = std::move(items_[target]);
  // Erasing first is safe because target lies after cur_. The promoted item then overwrites the
  // current one, which leaves the list.
  items_.erase(items_.begin() + target);
  items_[cur_] = std::move(item);
  pendingAdvance_ = false;  // as in PlayNow: the pick is what plays next
  pendingReopen_ = true;
  rev_++;
}

void queueSource::RemoveUpcoming(int index, const std::string& uri) {
  std::lock_guard lk(mu_);
  if (index < 0) return;
  // This also works with no current item: with cur_ at -1 the count starts at item 0.
  int64_t target = static_cast<int64_t>(upcomingStartLocked()) + index;
  if (target >= static_cast<int64_t>(items_.size())) return;
  if (!uri.empty() && items_[target].URI != uri) return;
  items_.erase(items_.begin() + target);
  rev_++;
}

void queueSource::Next() {
  std::lock_guard lk(mu_);
  // Only a flag is set, so several Next calls before a read skip just one item.
  pendingAdvance_ = true;
  rev_++;
}

errs::Status queueSource::Seek(double seconds) {
  std::lock_guard lk(mu_);
  // A switch that waits for the next read (a Next or a play-now, while
  // paused until the resume) happens first: the seek is meant for the item
  // that is about to play, not the one being left.
  if (takePendingLocked()) {
    carry_.clear();
    // rev_ only rises when an item really opened; with none open, inner_ is null and the seek
    // below fails.
    if (openCurrentLocked()) rev_++;
  }
  auto* sk = dynamic_cast<audio::SeekableSource*>(inner_.get());
  if (!sk) return errs::Fail(ErrNotSeekable);
  if (!(seconds > 0))  // negative and NaN both start from the beginning
    seconds = 0;
  // The item's own refusal is reported as ErrNotSeekable.
  if (!sk->Seek(seconds)) return errs::Fail(ErrNotSeekable);
  // Bounded so that an absurd request the item accepted cannot overflow.
  double frames = std::min(std::trunc(seconds * 1e9 / static_cast<double>(kFrameNs)), 1e15);
  framesInCur_ = frames > 0 ? static_cast<int64_t>(frames) : 0;
  // Bytes carried from before the seek would play out of place, so they are dropped.
  carry_.clear();
  rev_++;
  return {};
}

}  // namespace velmora::group
