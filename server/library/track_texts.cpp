/*
 * Builds the two lower-cased buffers that a text search runs over, and searches them. The build
 * walks the tracks once, adds each title to one buffer and each new set of shared texts to the
 * other, and notes where they end. The search marks the titles and sets that hold a needle and
 * then turns the marks into track positions. Those positions mean something only with the track
 * list the build was given, in the same order.
 */
#include "server/library/track_texts.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "server/library/entry.h"
#include "server/library/text.h"

namespace library {

namespace {

constexpr char kSep = '\xFF';
constexpr size_t kOffsetMax = std::numeric_limits<uint32_t>::max();

// Appends the text lower-cased, as lower_utf8 would give it, and the separator.
void append_lowered(std::string& out, std::string_view text) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    // An ASCII byte is its own UTF-16 unit and lower-cases to an ASCII unit.
    for (char c : text) out += static_cast<char>(lower_unit(static_cast<unsigned char>(c)));
  } else {
    out += lower_utf8(text);
  }
  out += kSep;
}

// A quick test on the texts as they stand. A set that differs only in case fails here but still
// meets its twin in the build, where the folded text is the key.
bool same_shared(const LibraryEntry& a, const LibraryEntry& b) {
  return a.tags.album == b.tags.album && a.tags.artists == b.tags.artists &&
         a.tags.album_artists == b.tags.album_artists && a.tags.genres == b.tags.genres &&
         a.tags.composers == b.tags.composers;
}

void append_shared(std::string& out, const LibraryEntry& t) {
  if (!t.tags.album.empty()) append_lowered(out, t.tags.album);
  for (const TextList* list : {&t.tags.artists, &t.tags.album_artists, &t.tags.genres, &t.tags.composers})
    for (const std::string& text : *list)
      if (!text.empty()) append_lowered(out, text);
}

// Marks each item (text range ending at ends[i]) of the buffer holding the needle.
void mark_hits(const std::string& buffer, const std::vector<uint32_t>& ends, std::string_view needle,
               std::vector<uint8_t>& hit) {
  const char* base = buffer.data();
  size_t pos = 0;
  auto item = ends.begin();
  while (pos < buffer.size() && buffer.size() - pos >= needle.size()) {
    const void* found = memmem(base + pos, buffer.size() - pos, needle.data(), needle.size());
    if (!found) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(found) - base);
    // Ends lie one past their item, so with ends 5 and 9 a hit at 5 belongs to the second item. An
    // empty set shares its end with the one before and is stepped over. Starting from the last
    // item is enough, because hits come in rising order.
    item = std::upper_bound(item, ends.end(), at);
    if (item == ends.end()) break;  // cannot happen: every item ends after its text
    hit[static_cast<size_t>(item - ends.begin())] = 1;
    // One hit settles an item, so the search goes on behind it.
    pos = *item;
  }
}

}  // namespace

std::string track_title_text(const LibraryEntry& track) {
  return (track.tags.title.empty() ? track.name : track.tags.title) + track.title_suffix;
}

TrackTexts track_texts_build(const std::vector<const LibraryEntry*>& tracks) {
  TrackTexts out;
  out.title_end.reserve(tracks.size());
  out.track_shared.reserve(tracks.size());
  std::unordered_map<std::string, uint32_t> sets;  // lower-cased set -> its number
  std::string scratch;
  const LibraryEntry* previous = nullptr;
  uint32_t previous_set = 0;
  for (const LibraryEntry* t : tracks) {
    const std::string& title = t->tags.title.empty() ? t->name : t->tags.title;
    if (t->title_suffix.empty()) {
      append_lowered(out.titles, title);
    } else {
      append_lowered(out.titles, title + t->title_suffix);
    }
    // Tested before the cast below, which would otherwise cut the offset. The result is then empty
    // with built false, and a search in it finds nothing, so callers must look at built first.
    if (out.titles.size() > kOffsetMax) return {};
    out.title_end.push_back(static_cast<uint32_t>(out.titles.size()));

    // An album's tracks come together and most often share these texts.
    if (!previous || !same_shared(*previous, *t)) {
      scratch.clear();
      append_shared(scratch, *t);
      // The next free number is offered; a set seen before, though not on the track just before,
      // keeps its old one and adds nothing to the buffer.
      auto [it, added] = sets.try_emplace(scratch, static_cast<uint32_t>(out.shared_end.size()));
      if (added) {
        out.shared += scratch;
        if (out.shared.size() > kOffsetMax) return {};
        out.shared_end.push_back(static_cast<uint32_t>(out.shared.size()));
      }
      previous_set = it->second;
    }
    previous = t;
    out.track_shared.push_back(previous_set);
  }
  out.titles.shrink_to_fit();
  out.shared.shrink_to_fit();
  out.shared_end.shrink_to_fit();
  out.built = true;
  return out;
}

std::vector<uint32_t> track_texts_find(const TrackTexts& texts, const std::vector<std::string>& needles) {
  std::vector<uint8_t> title_hit(texts.title_end.size());
  std::vector<uint8_t> shared_hit(texts.shared_end.size());
  for (const std::string& needle : needles) {
    if (needle.empty()) continue;
    mark_hits(texts.titles, texts.title_end, needle, title_hit);
    mark_hits(texts.shared, texts.shared_end, needle, shared_hit);
  }
  std::vector<uint32_t> out;
  // Walking by track number gives an ascending result in which a track found by several needles
  // stands once.
  for (size_t i = 0; i < title_hit.size(); ++i)
    if (title_hit[i] || shared_hit[texts.track_shared[i]]) out.push_back(static_cast<uint32_t>(i));
  return out;
}

}  // namespace library
