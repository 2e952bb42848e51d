/*
 * Implements the library's records: copying audio properties, mapping extensions, storing paths
 * compactly and dropping empty rare tags. A path is a shared UTF-16 folder text plus a name in
 * WTF-8; wtf8_append encodes the name and str() decodes it again. Equality follows the full path,
 * with shortcuts when the folder texts agree. EntryPathPool splits whole paths and hands out one
 * base for equal folder texts. The compact methods work from TagBlock down to the single fields.
 */
#include "server/library/entry.h"

#include <cstring>

#include "server/library/text.h"

namespace library {

AudioProps entry_props(const LibraryEntry& e) {
  // The order must follow AudioProps: bits and channels share a type, so swapping them would still
  // compile.
  return AudioProps{e.sample_rate, e.bits, e.channels, e.duration, e.bitrate, e.codec};
}

void entry_set_props(LibraryEntry& e, const AudioProps& p) {
  e.sample_rate = p.sample_rate;
  e.bits = p.bits;
  e.channels = p.channels;
  e.duration = p.duration;
  e.bitrate = p.bitrate;
  // An empty codec frees the stored string instead of keeping an empty one.
  e.codec = p.codec;
}

uint32_t audio_format_from_ext(const std::string& ext) {
  if (ext == "wav") return kWav;
  if (ext == "flac") return kFlac;
  if (ext == "aif" || ext == "aiff" || ext == "aifc") return kAiff;
  if (ext == "dsf") return kDsf;
  if (ext == "dff") return kDsdiff;
  if (ext == "mp3") return kMp3;
  if (ext == "m4a") return kMp4;
  return kNotAudio;
}

std::string image_mime_for_ext(const std::string& ext) {
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  return {};
}

std::u16string file_ext_lower(std::u16string_view name) {
  const size_t dot = name.rfind(u'.');
  // A closing dot still splits: "song." has an empty extension here and the stem "song" in
  // file_name_stem.
  if (dot == std::u16string_view::npos || dot == 0) return {};
  return lower_copy(name.substr(dot + 1));
}

std::u16string file_name_stem(std::u16string_view name) {
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) return std::u16string(name);
  return std::u16string(name.substr(0, dot));
}

namespace {

// UTF-16 units to WTF-8 and back: pairs as one 4-byte sequence, every other
// unit (lone surrogates too) as its own 1-3 byte sequence.
void wtf8_append(std::string& out, std::u16string_view units) {
  size_t ascii = 0;
  while (ascii < units.size() && units[ascii] < 0x80) ++ascii;
  if (ascii == units.size()) {
    const size_t at = out.size();
    out.resize(at + units.size());
    for (size_t i = 0; i < units.size(); ++i) out[at + i] = static_cast<char>(units[i]);
    return;
  }
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80. A lone D800
      // skips this and becomes ED A0 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    // The last six bits, shared by the two, three and four byte forms.
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Only ever reads what wtf8_append wrote.
void wtf8_decode_append(std::u16string& out, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    // Reads relative to the current i, so the calls must come before i is advanced.
    auto cont = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i + k]) & 0x3F); };
    char32_t c;
    if (b < 0x80) {
      c = b;
      i += 1;
    } else if (b < 0xE0 && i + 1 < bytes.size()) {
      c = ((b & 0x1F) << 6) | cont(1);
      i += 2;
    } else if (b < 0xF0 && i + 2 < bytes.size()) {
      c = ((b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
      i += 3;
    } else if (i + 3 < bytes.size()) {
      c = ((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
      i += 4;
    } else {
      // A sequence cut short at the end fails the length tests above and stops the decoding.
      break;
    }
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
}

bool ends_with_slash(const EntryPath::Base& base) { return base && !base->empty() && base->back() == u'/'; }

// Equality of two texts (bytes will do).
bool same_text(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

}  // namespace

EntryPath::EntryPath(std::u16string_view full) {
  // An empty path keeps a null base, so the methods below test base_ before reading it.
  if (!full.empty()) base_ = std::make_shared<const std::u16string>(full);
}

// An empty name leaves leaf_ empty, and the path then reads as the folder alone, without an added
// "/".
EntryPath::EntryPath(Base base, std::u16string_view name) : base_(std::move(base)) {
  leaf_.reserve(name.size());
  wtf8_append(leaf_, name);
  if (leaf_.empty()) leaf_.shrink_to_fit();
}

EntryPath EntryPath::of_folder(Base base) {
  EntryPath p;
  p.base_ = std::move(base);
  return p;
}

std::u16string EntryPath::str() const {
  std::u16string out;
  if (leaf_.empty()) {
    if (base_) out = *base_;
    return out;
  }
  const bool slash = !ends_with_slash(base_);
  // The byte length of the name is enough room, as no sequence has fewer bytes than UTF-16 units.
  out.reserve((base_ ? base_->size() : 0) + slash + leaf_.size());
  if (base_) out += *base_;
  if (slash) out += u'/';
  wtf8_decode_append(out, leaf_);
  return out;
}

bool EntryPath::is(std::u16string_view folder, std::u16string_view name) const {
  if (!leaf_.empty() && base_ && same_text(*base_, folder)) {
    if (leaf_.size() == name.size()) {
      // An ASCII name is compared in place, without encoding; other names and mismatches go on to
      // the full comparison.
      size_t i = 0;
      while (i < name.size() && name[i] < 0x80 && static_cast<unsigned char>(leaf_[i]) == name[i]) ++i;
      if (i == name.size()) return true;
    }
    std::string want;
    want.reserve(name.size());
    wtf8_append(want, name);
    return want == leaf_;
  }
  // Differing folder texts can still spell the same path: "/" with "x" and "" with "x" both give
  // "/x".
  std::u16string want(folder);
  if (want.empty() || want.back() != u'/') want += u'/';
  want += name;
  return str() == want;
}

bool operator==(const EntryPath& a, const EntryPath& b) {
  // Names alone decide only when both sides are split at the same folder text. The pointer test
  // spares the text comparison for shared bases.
  if (!a.leaf_.empty() && !b.leaf_.empty() && a.base_ && b.base_ && (a.base_ == b.base_ || same_text(*a.base_, *b.base_)))
    return a.leaf_ == b.leaf_;
  return a.str() == b.str();
}

bool operator==(const EntryPath& a, std::u16string_view b) {
  if (a.leaf_.empty()) return a.base_ ? *a.base_ == b : b.empty();
  return a.str() == b;
}

EntryPath EntryPathPool::make(std::u16string_view full, bool is_folder) {
  if (full.empty()) return EntryPath();
  if (is_folder) return EntryPath::of_folder(base_for(full));
  const size_t slash = full.rfind(u'/');
  // "/m/A/1.flac" splits at 4 into "/m/A" and "1.flac"; "/x" gets an empty folder. "x" and "/a/b/"
  // have no name after a slash and stay whole.
  if (slash != std::u16string_view::npos && slash + 1 < full.size()) {
    const std::u16string_view folder = full.substr(0, slash);
    // A base that ends in "/" takes no second one, so "//x" is not "/" + "x".
    if (folder.empty() || folder.back() != u'/') return EntryPath(base_for(folder), full.substr(slash + 1));
  }
  return EntryPath(full);
}

EntryPath::Base EntryPathPool::base_for(std::u16string_view folder) {
  if (auto it = bases_.find(folder); it != bases_.end()) return it->second;
  auto base = std::make_shared<const std::u16string>(folder);
  // The key must view the stored text, not `folder`, whose characters belong to the caller and may
  // be gone by the next lookup.
  bases_.emplace(*base, base);
  return base;
}

// A new field must be listed here too: Rare copies and TagBlock::compact discard the block when
// this returns true, and an unlisted value would go with it.
bool RareTags::empty() const {
  for (const RareList* l : {&conductors, &orchestras, &soloists, &ensembles, &choirs, &producers, &engineers,
                            &involved_people, &instruments})
    if (!l->empty()) return false;
  for (const RareText* t : {&work, &movement, &movement_name, &disc_subtitle, &style, &period, &label, &publisher,
                            &recording_date, &recording_location})
    if (!t->empty()) return false;
  return true;
}

void RareTags::compact() {
  for (RareList* l : {&conductors, &orchestras, &soloists, &ensembles, &choirs, &producers, &engineers,
                      &involved_people, &instruments})
    l->compact();
  for (RareText* t : {&work, &movement, &movement_name, &disc_subtitle, &style, &period, &label, &publisher,
                      &recording_date, &recording_location})
    t->compact();
}

void TagBlock::compact() {
  // Returning here keeps edit() from allocating a block just to compact it.
  if (more.empty()) {
    more.clear();
    return;
  }
  more.edit().compact();
}

}  // namespace library
