#pragma once
// The library's records: one LibraryEntry per folder or track, the track's
// tags in a TagBlock, and the audio kind taken from a file's extension.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace library {

enum AudioKind : uint32_t {
  kNotAudio = 0,
  kWav = 1,
  kFlac = 2,
  kAiff = 3,
  kDsf = 4,
  kDsdiff = 5,
  kMp3 = 6,
  kMp4 = 7,
};

// Bits of LibraryEntry::filled: tag fields the server filled in itself.
enum FilledBits : uint16_t {
  kFilledTitle = 0x001,
  kFilledAlbum = 0x002,
  kFilledArtists = 0x004,
  kFilledAlbumArtists = 0x008,
  kFilledTrackNumber = 0x010,
  kFilledDate = 0x020,
  kFilledDiscNumber = 0x040,
  kFilledGenres = 0x080,
  kFilledComposers = 0x100,
};

using TextList = std::vector<std::string>;

// A tag field that most tracks leave empty: one pointer, the value on the
// heap only when there is one. Reads as a const T&; edit() gives the value to
// change (compact() drops it again when it was left empty).
template <class T>
class Rare {
 public:
  Rare() = default;
  Rare(T v) { set(std::move(v)); }  // NOLINT: assigned from plain values
  Rare(const Rare& o) : p_(o.empty() ? nullptr : std::make_unique<T>(*o.p_)) {}
  Rare(Rare&&) noexcept = default;
  Rare& operator=(const Rare& o) {
    if (this != &o) p_ = o.empty() ? nullptr : std::make_unique<T>(*o.p_);
    return *this;
  }
  Rare& operator=(Rare&&) noexcept = default;
  Rare& operator=(T v) {
    set(std::move(v));
    return *this;
  }

  const T& get() const { return p_ ? *p_ : empty_value(); }
  const T* operator->() const { return &get(); }
  operator const T&() const { return get(); }  // NOLINT: reads like the plain field
  template <class C = T>
    requires std::is_same_v<C, std::string> || std::is_same_v<C, std::u16string>
  operator std::basic_string_view<typename C::value_type>() const {  // NOLINT: as a text's own
    return get();
  }
  T& edit() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void compact() {
    if (p_ && p_->empty()) p_.reset();
  }
  void clear() { p_.reset(); }
  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  decltype(auto) operator[](size_t i) const { return get()[i]; }

  friend bool operator==(const Rare& a, const Rare& b) { return a.get() == b.get(); }
  friend bool operator==(const Rare& a, const T& b) { return a.get() == b; }
  friend T operator+(const T& a, const Rare& b) { return a + b.get(); }
  friend T operator+(const Rare& a, const T& b) { return a.get() + b; }

 private:
  static const T& empty_value() {
    static const T empty;
    return empty;
  }
  void set(T v) {
    if (v.empty())
      p_.reset();
    else
      p_ = std::make_unique<T>(std::move(v));
  }
  std::unique_ptr<T> p_;
};
using RareText = Rare<std::string>;
using RareList = Rare<TextList>;

// The tag fields that most tracks leave empty. A track holds them behind one
// pointer (TagBlock::more), allocated only when one of them has a value.
struct RareTags {
  RareList conductors;
  RareList orchestras;
  RareList soloists;
  RareList ensembles;
  RareList choirs;
  RareList producers;
  RareList engineers;
  RareList involved_people;
  RareList instruments;
  RareText work;
  RareText movement;
  RareText movement_name;
  RareText disc_subtitle;
  RareText style;
  RareText period;
  RareText label;
  RareText publisher;
  RareText recording_date;
  RareText recording_location;

  bool operator==(const RareTags&) const = default;
  bool empty() const;
  // Drops the fields that were edited and left empty.
  void compact();
};

struct TagBlock {
  std::string title;
  std::string album;
  std::string date;
  TextList artists;
  TextList album_artists;
  TextList genres;
  TextList composers;
  uint32_t track_number = 0;
  uint32_t disc_number = 0;
  uint64_t picture_offset = 0;
  uint32_t picture_length = 0;
  std::string picture_type;
  // Read as more->conductors; written through more.edit().conductors.
  Rare<RareTags> more;

  bool operator==(const TagBlock&) const = default;
  // Drops the rare fields that were edited and left empty.
  void compact();
};

// Audio properties filled by the header readers.
struct AudioProps {
  uint32_t sample_rate = 0;
  uint16_t bits = 0;
  uint16_t channels = 0;
  double duration = 0;
  uint32_t bitrate = 0;
  std::string codec;
};

// Where an entry is on disk. A track's path is stored as the folder it is in
// (the base, one string shared by reference with that folder and its other
// tracks) and its own name, so the long part of a path is held once a
// folder. The name is kept in 8-bit units (WTF-8: UTF-8 that also carries
// lone surrogates), so every UTF-16 name comes back exactly. A folder's path
// is all base and no name.
class EntryPath {
 public:
  using Base = std::shared_ptr<const std::u16string>;

  EntryPath() = default;
  // A whole path as its own base.
  explicit EntryPath(std::u16string_view full);
  // base + "/" + name (no "/" added when the base ends with one).
  EntryPath(Base base, std::u16string_view name);
  static EntryPath of_folder(Base base);
  EntryPath& operator=(std::u16string_view full) { return *this = EntryPath(full); }

  // The full "/"-separated path.
  std::u16string str() const;
  bool empty() const { return leaf_.empty() && (!base_ || base_->empty()); }
  const Base& base() const { return base_; }
  // Whether the path is `folder` + "/" + `name`, built as EntryPath(base, name) builds it.
  bool is(std::u16string_view folder, std::u16string_view name) const;

  friend bool operator==(const EntryPath& a, const EntryPath& b);
  friend bool operator==(const EntryPath& a, std::u16string_view b);

 private:
  Base base_;
  std::string leaf_;  // WTF-8; empty for a folder or a whole path
};

// Splits whole paths into shared bases and names while a library is read
// back, so that one folder's paths share one base whatever order they come in.
class EntryPathPool {
 public:
  EntryPath make(std::u16string_view full, bool is_folder);

 private:
  EntryPath::Base base_for(std::u16string_view folder);
  // Keyed by views of the bases' own texts, which the map keeps alive.
  std::unordered_map<std::u16string_view, EntryPath::Base> bases_;
};

struct LibraryEntry {
  uint64_t id = 0;
  uint64_t parent_id = 0;
  bool is_folder = false;
  EntryPath path;
  std::string name;
  std::string ext;
  uint32_t kind = 0;
  uint64_t size = 0;
  uint64_t mtime = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
  uint32_t sample_rate = 0;
  uint16_t bits = 0;
  uint16_t channels = 0;
  double duration = 0;
  uint32_t bitrate = 0;
  RareText codec;
  TagBlock tags;
  Rare<std::vector<uint64_t>> children;  // folders only
  Rare<std::u16string> cover_path;  // folders only
  RareText cover_type;
  uint16_t filled = 0;
  RareText title_suffix;  // run-time only, never stored

  bool operator==(const LibraryEntry&) const = default;
};

AudioProps entry_props(const LibraryEntry& e);
void entry_set_props(LibraryEntry& e, const AudioProps& p);

// "wav" 1, "flac" 2, "aif"/"aiff"/"aifc" 3, "dsf" 4, "dff" 5, "mp3" 6, "m4a" 7;
// anything else 0. The extension must already be lower case.
uint32_t audio_format_from_ext(const std::string& ext);
// "image/jpeg" for jpg and jpeg, "image/png" for png, else empty.
std::string image_mime_for_ext(const std::string& ext);

// The text after the last "." (lower-cased); empty when there is no "." or the
// last "." is the first character.
std::u16string file_ext_lower(std::u16string_view name);
// The text before the last "."; the whole name under the same rule.
std::u16string file_name_stem(std::u16string_view name);

}  // namespace library
