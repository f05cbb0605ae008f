// queueSource plays a list of items one after another as one source: each
// item is opened lazily when it becomes current, items that cannot be opened
// are skipped, and the first frame of the next item follows the last frame of
// the previous one in the same read, so tracks join without a gap. Played
// items stay in the list; the current one is at cur and the upcoming ones
// follow it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/audio/source.h"
#include "internal/errs/errs.h"

namespace velmora::group {

using TrackMetadata = audio::TrackMetadata;

struct QueueItem {
  std::string URI;
  std::optional<TrackMetadata> Metadata;

  bool operator==(const QueueItem&) const = default;
};

// What a viewer of the queue is shown.
struct QueueNow {
  std::string URI;  // empty when no item is current
  std::optional<TrackMetadata> Metadata;
  double PositionSec = 0;
  std::vector<QueueItem> Upcoming;
};

// Progress of a queue, as the session reads it for the playback record.
class QueueProgress {
 public:
  virtual ~QueueProgress() = default;
  virtual QueueNow Now() = 0;
  virtual int64_t QueueRev() = 0;
};

class queueSource final : public audio::Source, public audio::MetadataSource, public QueueProgress {
 public:
  using OpenFunc = std::function<errs::Result<audio::SourcePtr>(const std::string& uri)>;

  // onChange is called, without the queue's lock, after a read that switched
  // to another item; it may take locks that callers of the queue hold.
  queueSource(std::vector<QueueItem> items, OpenFunc open, std::function<void()> onChange);
  ~queueSource() override;

  // Opens the first item; its error when that fails (nothing is skipped here:
  // the caller reports the failure of what the user asked for).
  errs::Status prime();

  errs::Status ReadFrame(std::span<uint8_t> buf) override;
  bool Live() const override { return false; }
  errs::Status Close() override;
  std::optional<TrackMetadata> Metadata() override;

  QueueNow Now() override;
  int64_t QueueRev() override;

  void Append(const std::vector<QueueItem>& items);
  void PlayNow(const std::string& uri, std::optional<TrackMetadata> meta);
  // index counts upcoming items from 0 at the one after the current item. A
  // non-empty uri must match the item at index, or nothing happens (the
  // caller's view is out of date).
  void PlayUpcoming(int index, const std::string& uri);
  void RemoveUpcoming(int index, const std::string& uri);
  void Next();
  // ErrNotSeekable when nothing is open or the current item cannot seek.
  errs::Status Seek(double seconds);

 private:
  // Carries out a Next or a play-now that waits for the next read; true
  // when there was one (the current item is then closed).
  bool takePendingLocked();
  bool openCurrentLocked();
  void dropInnerLocked();
  size_t upcomingStartLocked() const;
  QueueNow nowLocked();

  // Reads the current item's next frame into scratch_ and returns how many of
  // its bytes are real audio; 0 at its end.
  errs::Result<size_t> readInnerLocked();

  std::mutex mu_;
  std::vector<QueueItem> items_;
  int64_t cur_ = -1;
  audio::SourcePtr inner_;
  bool pendingAdvance_ = false;
  bool pendingReopen_ = false;
  int64_t framesInCur_ = 0;
  int64_t rev_ = 0;
  OpenFunc open_;
  std::function<void()> onChange_;
  // When an item ends inside a frame, the next item's samples fill the rest
  // of that frame, and from then on every frame of that item is split
  // between two output frames: carry_ holds the part not yet returned.
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> carry_;
};

}  // namespace velmora::group
