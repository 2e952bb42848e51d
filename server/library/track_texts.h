#pragma once
// The lower-cased texts a Search by text looks at, kept with the index so
// that a search is one memmem pass over two buffers instead of a walk over
// every entry. Tracks are in the order of IndexViews::all_tracks.
//
// A track's texts are its display title and the texts it shares with the
// other tracks of its album: album, artists, album artists, genres and
// composers. The shared sets are stored once each. Every text is followed by
// 0xFF, a byte no UTF-8 text holds, so a needle found in a buffer lies inside
// one text. Texts are lower-cased as lower_utf8 does (malformed UTF-8 becomes
// U+FFFD), which finds a needle exactly where lower_contains finds it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace library {

struct LibraryEntry;

struct TrackTexts {
  std::string titles;                  // every track's title, in track order
  std::vector<uint32_t> title_end;     // a track's end in `titles` (after its separator)
  std::string shared;                  // every distinct set of shared texts
  std::vector<uint32_t> shared_end;    // a set's end in `shared`
  std::vector<uint32_t> track_shared;  // a track's set
  bool built = false;                  // false: the buffers would not fit 32-bit offsets

  size_t track_count() const { return title_end.size(); }
};

// The texts of these tracks, in this order.
TrackTexts track_texts_build(const std::vector<const LibraryEntry*>& tracks);

// Positions (into the tracks given to the build) of the tracks where some
// needle occurs in some text, ascending. Needles are lower-cased UTF-8 and
// not empty.
std::vector<uint32_t> track_texts_find(const TrackTexts& texts, const std::vector<std::string>& needles);

// The title a track shows and is searched by.
std::string track_title_text(const LibraryEntry& track);

}  // namespace library
