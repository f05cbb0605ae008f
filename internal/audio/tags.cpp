/*
 * Reads title, artist, album and embedded pictures from a ReadSeeker through TagLib. tagStream
 * adapts the stream to TagLib's IOStream as a read-only view. sniff looks at magic bytes to choose
 * the FLAC or MPEG reader, then readAll opens that TagLib file over the adapter and copies the
 * trimmed text fields and the first picture into a tagResult. Any std::exception thrown inside
 * readAll becomes an empty result. ReadTags and embeddedPicture are the two entry points, and both
 * move the stream's position.
 */
#include "internal/audio/tags.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tiostream.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "internal/audio/file.h"

namespace velmora::audio {

namespace {

// TagLib's view of one of our streams, read-only.
class tagStream final : public TagLib::IOStream {
 public:
  // Only references are held. The ReadSeeker must outlive this object, and name() hands TagLib a
  // pointer into name_.
  tagStream(ReadSeeker& s, std::string name) : s_(s), name_(std::move(name)) {}

  TagLib::FileName name() const override { return name_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override {
    // Grown chunk by chunk: a damaged tag may ask for far more than the file holds.
    TagLib::ByteVector v;
    // A 64 KiB stack buffer serves each call to readBlock.
    uint8_t chunk[65536];
    while (length > 0) {
      std::optional<errs::Error> err;
      size_t want = std::min<unsigned long>(length, sizeof chunk);
      // Read errors are not reported to TagLib. A short count simply ends the loop, so a request
      // past the end returns fewer bytes than asked for.
      size_t n = readFull(s_, std::span<uint8_t>(chunk, want), err);
      v.append(TagLib::ByteVector(reinterpret_cast<const char*>(chunk), static_cast<unsigned>(n)));
      length -= n;
      if (n < want) break;
    }
    return v;
  }
  // The stream is read-only: writes, inserts and removes do nothing, and readOnly() reports true.
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(long offset, Position p) override {
    // TagLib's Beginning, Current and End positions map to SEEK_SET, SEEK_CUR and SEEK_END.
    int whence = p == Beginning ? SEEK_SET : p == Current ? SEEK_CUR : SEEK_END;
    (void)s_.Seek(offset, whence);
  }
  long tell() const override {
    auto pos = s_.Seek(0, SEEK_CUR);
    // If the seek fails, tell() reports 0 instead of an error.
    return pos ? static_cast<long>(*pos) : 0;
  }
  long length() override {
    // The end offset is measured and then the previous position is restored. If that first query
    // failed, the stream stays at the end.
    auto cur = s_.Seek(0, SEEK_CUR);
    auto end = s_.Seek(0, SEEK_END);
    if (cur) (void)s_.Seek(*cur, SEEK_SET);
    return end ? static_cast<long>(*end) : 0;
  }
  void truncate(long) override {}

 private:
  ReadSeeker& s_;
  std::string name_;
};

// Strips ASCII white space from both ends of the string.
std::string trim(std::string s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
    a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
    b--;
  return s.substr(a, b - a);
}

enum class tagFormat { mpeg, flac };

// FLAC files may carry an ID3v2 tag in front; anything else that is not FLAC
// is read as MPEG, whose reader finds ID3v1 and APE tags at the end too.
tagFormat sniff(ReadSeeker& s) {
  uint8_t h[10];
  std::optional<errs::Error> err;
  // A seek failure or fewer than 4 bytes means the stream is read as MPEG.
  if (!s.Seek(0, SEEK_SET) || readFull(s, h, err) < 4) return tagFormat::mpeg;
  if (std::memcmp(h, "fLaC", 4) == 0) return tagFormat::flac;
  // !err requires all 10 bytes of the ID3v2 header to have been read.
  if (std::memcmp(h, "ID3", 3) == 0 && !err) {
    // The tag size is stored as four 7-bit groups, most significant first. Bytes 00 00 02 01 give
    // 2<<7 | 1 = 257.
    int64_t size =
        (int64_t{h[6] & 0x7F} << 21) | ((h[7] & 0x7F) << 14) | ((h[8] & 0x7F) << 7) | (h[9] & 0x7F);
    // The size is extended by the 10-byte header, plus a 10-byte footer when flag bit 0x10 is set.
    // The sum is the offset where FLAC's magic must start.
    size += 10 + ((h[5] & 0x10) ? 10 : 0);
    uint8_t m[4];
    if (s.Seek(size, SEEK_SET) && readFull(s, m, err) == 4 && std::memcmp(m, "fLaC", 4) == 0)
      return tagFormat::flac;
  }
  return tagFormat::mpeg;
}

struct tagResult {
  // found is true only when TagLib accepted the file; for MPEG it also needs at least one ID3v2,
  // ID3v1 or APE tag.
  bool found = false;
  std::string title, artist, album;
  std::optional<Picture> pic;
  // hasPic is set even when the picture bytes are not copied out.
  bool hasPic = false;
};

Picture toPicture(const TagLib::ByteVector& data, const TagLib::String& mime) {
  Picture p;
  p.data.assign(data.begin(), data.end());
  // to8Bit(true) yields UTF-8.
  p.mime = mime.to8Bit(true);
  return p;
}

tagResult readAll(ReadSeeker& stream, std::string_view name, bool wantPicture) {
  tagResult out;
  try {
    tagStream ts(stream, std::string(name));
    auto fill = [&](TagLib::Tag* t) {
      if (t == nullptr) return;
      out.title = trim(t->title().to8Bit(true));
      out.artist = trim(t->artist().to8Bit(true));
      out.album = trim(t->album().to8Bit(true));
    };
    if (sniff(stream) == tagFormat::flac) {
      (void)stream.Seek(0, SEEK_SET);
      // The false argument tells TagLib not to read audio properties, because only tags are
      // needed.
      TagLib::FLAC::File f(&ts, TagLib::ID3v2::FrameFactory::instance(), false);
      if (!f.isValid()) return out;
      out.found = true;
      fill(f.tag());
      auto pics = f.pictureList();
      out.hasPic = !pics.isEmpty();
      if (wantPicture && out.hasPic)
        out.pic = toPicture(pics.front()->data(), pics.front()->mimeType());
    } else {
      (void)stream.Seek(0, SEEK_SET);
      TagLib::MPEG::File f(&ts, TagLib::ID3v2::FrameFactory::instance(), false);
      // A valid MPEG stream with no tag leaves found false, so ReadTags keeps the title taken from
      // the file name.
      if (!f.isValid() || !(f.hasID3v2Tag() || f.hasID3v1Tag() || f.hasAPETag())) return out;
      out.found = true;
      fill(f.tag());
      if (f.hasID3v2Tag()) {
        // Only the first APIC frame that casts to an attached picture is used.
        const auto& frames = f.ID3v2Tag()->frameListMap()["APIC"];
        for (auto* fr : frames) {
          auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(fr);
          if (apic == nullptr) continue;
          out.hasPic = true;
          if (wantPicture) out.pic = toPicture(apic->picture(), apic->mimeType());
          break;
        }
      }
    }
  } catch (const std::exception&) {
    // Any partial fields gathered before the exception are discarded.
    return tagResult{};
  }
  return out;
}

}  // namespace

std::string titleFallback(std::string_view name) {
  std::string base = baseName(name);
  std::string ext = extOf(base);
  // The base name is cut by the length of whatever extOf returns.
  return base.substr(0, base.size() - ext.size());
}

TrackMetadata ReadTags(ReadSeeker& stream, std::string_view name) {
  TrackMetadata m;
  m.Title = titleFallback(name);
  // wantPicture is false here, so the image bytes are never copied.
  tagResult t = readAll(stream, name, false);
  // Without tags, Artist, Album and HasArt keep their defaults.
  if (!t.found) return m;
  // Empty tag fields never override the fallback title.
  if (!t.title.empty()) m.Title = t.title;
  if (!t.artist.empty()) m.Artist = t.artist;
  if (!t.album.empty()) m.Album = t.album;
  m.HasArt = t.hasPic;
  return m;
}

std::optional<Picture> embeddedPicture(ReadSeeker& stream, std::string_view name) {
  tagResult t = readAll(stream, name, true);
  return std::move(t.pic);
}

}  // namespace velmora::audio
