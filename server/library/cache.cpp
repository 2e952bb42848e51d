/*
 * Stores the library index as one little-endian binary stream and reads it back. Writer and Reader
 * mirror each other, and write_entry and read_entry_rest must handle the same fields in the same
 * order and width; the stream carries no field names, so a change there needs a new kCacheVersion.
 * Writing goes through write_all, either into a string or in pieces to a temporary file. Reading
 * checks counts against the bytes left, and a stream that fails after the version check leaves the
 * index empty.
 */
#include "server/library/cache.h"

#include <bit>
#include <cstring>
#include <functional>

#include "common/suite_files.h"
#include "platform/files.h"
#include "server/library/tag_values.h"

namespace library {

namespace {

// Fills `out`; with a sink, hands it on whenever it passes kFlushBytes, so a
// whole library never sits in memory as one buffer.
class Writer {
 public:
  static constexpr size_t kFlushBytes = 256 * 1024;
  explicit Writer(const std::function<bool(std::string_view)>* sink = nullptr) : sink_(sink) {
    // The extra 4096 bytes leave room for the entry that crosses the limit, since flushing waits
    // until it is complete.
    if (sink_) out.reserve(kFlushBytes + 4096);
  }
  std::string out;
  bool ok = true;
  // Between entries: passes what is buffered on when it is large enough (or always, at the end).
  void flush(bool all) {
    if (!sink_ || out.empty() || (!all && out.size() < kFlushBytes)) return;
    // After one failed write nothing more goes to the sink, yet the buffer is still emptied, so
    // memory stays bounded while the caller finishes; ok keeps the failure.
    if (ok) ok = (*sink_)(out);
    out.clear();
  }
  void u8(uint8_t v) { out += static_cast<char>(v); }
  void u16(uint16_t v) {
    for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void f64(double v) {
    uint64_t bits;
    // The bit pattern is stored, so a duration comes back exactly.
    std::memcpy(&bits, &v, 8);
    u64(bits);
  }
  void text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    out += s;
  }
  void wide(const std::u16string& s) {
    // Counts UTF-16 units, not bytes: a path of 10 units takes 4 + 20 bytes.
    u32(static_cast<uint32_t>(s.size()));
    for (char16_t c : s) u16(c);
  }
  void list(const TextList& l) {
    u32(static_cast<uint32_t>(l.size()));
    for (const auto& s : l) text(s);
  }
  void ids(const std::vector<uint64_t>& l) {
    u32(static_cast<uint32_t>(l.size()));
    for (uint64_t v : l) u64(v);
  }

 private:
  const std::function<bool(std::string_view)>* sink_;
};

// Reads from bytes it does not own, so they must outlive it. The first short read clears ok for
// good and later numbers read as 0, so callers can read a run of fields and test ok once at the
// end.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok = true;
  size_t left() const { return b_.size() - pos_; }
  bool at_end() const { return pos_ == b_.size(); }

  uint64_t le(int n) {
    if (!ok || left() < static_cast<size_t>(n)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    // The bytes 2C 01 give 0x2C + 0x01 * 256 = 300.
    for (int i = 0; i < n; ++i) v |= uint64_t(static_cast<unsigned char>(b_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  double f64() {
    const uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  // A rare field: nothing is built for an empty one.
  template <class T>
  void rare(Rare<T>& out) {
    // Texts and lists both start with a 4-byte count, so four zero bytes mean empty for either and
    // can be skipped without knowing which.
    if (left() >= 4 && b_[pos_] == 0 && b_[pos_ + 1] == 0 && b_[pos_ + 2] == 0 && b_[pos_ + 3] == 0) {
      pos_ += 4;
      out.clear();
      return;
    }
    if constexpr (std::is_same_v<T, std::string>)
      out = text();
    else
      out = list();
  }
  std::string text() {
    const uint32_t n = u32();
    // Checked before anything is allocated, so a damaged count cannot ask for gigabytes.
    if (!ok || n > left()) {
      ok = false;
      return {};
    }
    std::string s(b_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  std::u16string wide() {
    std::u16string s;
    wide_into(s);
    return s;
  }
  // Into a buffer kept from one call to the next.
  void wide_into(std::u16string& s) {
    const uint32_t n = u32();
    // Dividing the bytes left, rather than doubling n, avoids overflow where size_t has 32 bits.
    if (!ok || n > left() / 2) {
      ok = false;
      s.clear();
      return;
    }
    s.resize(n);
    const auto* p = reinterpret_cast<const unsigned char*>(b_.data() + pos_);
    if constexpr (std::endian::native == std::endian::little)
      std::memcpy(s.data(), p, size_t{n} * 2);  // stored little-endian, as the host has them
    else
      for (uint32_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    pos_ += size_t{n} * 2;
  }

  TextList list() {
    const uint32_t n = u32();
    // Each item takes at least its 4-byte count.
    if (!ok || n > left() / 4) {
      ok = false;
      return {};
    }
    TextList l;
    l.reserve(n);
    // An item that fails ends the loop; the partial list is still returned, with ok false.
    for (uint32_t i = 0; i < n && ok; ++i) l.push_back(text());
    return l;
  }
  std::vector<uint64_t> ids() {
    const uint32_t n = u32();
    if (!ok || n > left() / 8) {
      ok = false;
      return {};
    }
    std::vector<uint64_t> l(n);
    for (uint32_t i = 0; i < n; ++i) l[i] = u64();
    return l;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// The smallest entry: every fixed field plus a zero count for each text,
// list and id list (fields 1-50).
constexpr size_t kMinEntryBytes = 8 + 8 + 1 + 4 + 4 + 4 + 1 + 8 + 8 + 4 + 2 + 2 + 8 + 4 + 4 + 4 + 4 + 4 + 4 * 4 + 4 +
                                  4 + 8 + 4 + 4 + 9 * 4 + 10 * 4 + 2 + 4 + 4 + 4;

// An empty text or list still writes its 4-byte count, so an entry never takes less than
// kMinEntryBytes, 212 bytes. A field added here has to be added to that sum too.
void write_entry(Writer& w, const LibraryEntry& e) {
  const TagBlock& t = e.tags;
  w.u64(e.id);
  w.u64(e.parent_id);
  w.u8(e.is_folder ? 1 : 0);
  w.wide(e.path.str());
  w.text(e.name);
  w.text(e.ext);
  w.u8(static_cast<uint8_t>(e.kind));
  w.u64(e.size);
  w.u64(e.mtime);
  w.u32(e.sample_rate);
  w.u16(e.bits);
  w.u16(e.channels);
  w.f64(e.duration);
  w.u32(e.bitrate);
  w.text(e.codec);
  w.text(t.title);
  w.text(t.album);
  w.text(t.date);
  w.list(t.artists);
  w.list(t.album_artists);
  w.list(t.genres);
  w.list(t.composers);
  w.u32(t.track_number);
  w.u32(t.disc_number);
  w.u64(t.picture_offset);
  w.u32(t.picture_length);
  w.text(t.picture_type);
  w.list(t.more->conductors);
  w.list(t.more->orchestras);
  w.list(t.more->soloists);
  w.list(t.more->ensembles);
  w.list(t.more->choirs);
  w.list(t.more->producers);
  w.list(t.more->engineers);
  w.list(t.more->involved_people);
  w.list(t.more->instruments);
  w.text(t.more->work);
  w.text(t.more->movement);
  w.text(t.more->movement_name);
  w.text(t.more->disc_subtitle);
  w.text(t.more->style);
  w.text(t.more->period);
  w.text(t.more->label);
  w.text(t.more->publisher);
  w.text(t.more->recording_date);
  w.text(t.more->recording_location);
  w.u16(e.filled);
  w.ids(e.children);
  w.wide(e.cover_path);
  w.text(e.cover_type);
}

// Reads the fields after the id into `e`.
void read_entry_rest(Reader& r, LibraryEntry& e, EntryPathPool& paths, std::u16string& buffer) {
  TagBlock& t = e.tags;
  e.parent_id = r.u64();
  // Read before the path because paths.make needs it.
  e.is_folder = r.u8() != 0;
  // One buffer serves every entry, so its storage is reused.
  r.wide_into(buffer);
  e.path = paths.make(buffer, e.is_folder);
  e.name = r.text();
  e.ext = r.text();
  e.kind = r.u8();
  e.size = r.u64();
  e.mtime = r.u64();
  e.sample_rate = r.u32();
  e.bits = r.u16();
  e.channels = r.u16();
  e.duration = r.f64();
  e.bitrate = r.u32();
  e.codec = r.text();
  t.title = r.text();
  t.album = r.text();
  t.date = r.text();
  t.artists = r.list();
  t.album_artists = r.list();
  t.genres = r.list();
  t.composers = r.list();
  t.track_number = r.u32();
  t.disc_number = r.u32();
  t.picture_offset = r.u64();
  t.picture_length = r.u32();
  t.picture_type = r.text();
  // Built aside and attached only if some field is filled, so an entry without such tags is given
  // no RareTags here.
  RareTags more;
  r.rare(more.conductors);
  r.rare(more.orchestras);
  r.rare(more.soloists);
  r.rare(more.ensembles);
  r.rare(more.choirs);
  r.rare(more.producers);
  r.rare(more.engineers);
  r.rare(more.involved_people);
  r.rare(more.instruments);
  r.rare(more.work);
  r.rare(more.movement);
  r.rare(more.movement_name);
  r.rare(more.disc_subtitle);
  r.rare(more.style);
  r.rare(more.period);
  r.rare(more.label);
  r.rare(more.publisher);
  r.rare(more.recording_date);
  r.rare(more.recording_location);
  if (!more.empty()) t.more = std::move(more);
  e.filled = r.u16();
  e.children = r.ids();
  e.cover_path = r.wide();
  e.cover_type = r.text();
  // A cache written before tags were bounded keeps its unchanged tracks.
  tag_block_bound(t);
}

}  // namespace

namespace {

void write_all(Writer& w, const Index& index, uint32_t update_id, uint64_t fingerprint) {
  w.out += "QLSI";
  w.u32(kCacheVersion);
  w.u32(update_id);
  w.u64(fingerprint);
  w.u64(index.track_count);
  w.u64(index.folder_count);
  w.ids(index.root_ids);
  w.u32(static_cast<uint32_t>(index.entries.size()));
  for (const auto& [id, e] : index.entries) {
    write_entry(w, e);
    // Flushing happens only between entries, so the buffer can pass the limit by the size of the
    // last one.
    w.flush(false);
  }
  w.flush(true);
}

}  // namespace

// No sink is set, so the flushes do nothing and out holds the whole stream.
std::string library_cache_bytes(const Index& index, uint32_t update_id, uint64_t fingerprint) {
  Writer w;
  write_all(w, index, update_id, fingerprint);
  return std::move(w.out);
}

bool library_cache_write(const std::string& path, const Index& index, uint32_t update_id, uint64_t fingerprint) {
  // The Writer is made inside the lambda, so each call starts with an empty buffer; returning w.ok
  // reports a sink that failed midway.
  const auto produce = [&](const std::function<bool(std::string_view)>& sink) {
    Writer w(&sink);
    write_all(w, index, update_id, fingerprint);
    return w.ok;
  };
  return file_write_atomic_via_stream(path + ".tmp", path, produce) == AtomicWrite::ok;
}

// Pass an empty index: entries already there would be kept, and win over a stored entry with the
// same id. On false, update_id and fingerprint may already be overwritten, and the index is reset
// unless the marker or version was wrong.
bool library_cache_parse(std::string_view bytes, Index& index, uint32_t& update_id, uint64_t& fingerprint) {
  if (bytes.size() < 8 || bytes.substr(0, 4) != "QLSI") return false;
  Reader r(bytes.substr(4));
  if (r.u32() != kCacheVersion) return false;
  update_id = r.u32();
  fingerprint = r.u64();
  index.track_count = r.u64();
  index.folder_count = r.u64();
  index.root_ids = r.ids();
  const uint32_t count = r.u32();
  // Bounds the reserve below: 21200 bytes left allow at most 100 entries of 212 bytes.
  if (r.ok && count > r.left() / kMinEntryBytes) r.ok = false;
  if (r.ok) {
    index.entries.reserve(count);
    // Read straight into the map's own node; a repeated id keeps the first.
    LibraryEntry repeated;
    EntryPathPool paths;
    std::u16string buffer;
    for (uint32_t i = 0; i < count && r.ok; ++i) {
      const uint64_t id = r.u64();
      if (!r.ok) break;
      auto [it, inserted] = index.entries.try_emplace(id);
      // A repeated entry is still read in full, into a throwaway, because its bytes must be
      // stepped over to reach the next.
      LibraryEntry& e = inserted ? it->second : (repeated = LibraryEntry{});
      e.id = id;
      read_entry_rest(r, e, paths, buffer);
    }
  }
  // Bytes left over after the last entry count as damage, just like a short read.
  if (r.ok && r.at_end()) {
    // The header's counts are only a record of the writer; recount them.
    uint64_t tracks = 0, folders = 0;
    for (const auto& [id, e] : index.entries) (e.is_folder ? folders : tracks) += 1;
    index.track_count = tracks;
    index.folder_count = folders;
    return true;
  }
  index = Index{};
  return false;
}

// A missing, empty or damaged cache gives the same false, so the caller cannot tell them apart.
bool library_cache_read(const std::string& path, Index& index, uint32_t& update_id, uint64_t& fingerprint) {
  std::string bytes;
  if (!platform::file_read_all(path, bytes, 0x7FFFFFFF)) return false;
  if (bytes.empty()) return false;
  return library_cache_parse(bytes, index, update_id, fingerprint);
}

}  // namespace library
