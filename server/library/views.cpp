/*
 * Works out what the index shows from its entries: albums, their labels and order, the list of
 * tracks, the search texts and the role views. The steps of index_build depend on their order:
 * tracks are put into albums, sibling albums are joined, tracks are sorted and artist, format and
 * year taken, and only then can labels, album order and role views follow. Entries are held by
 * pointer during the build, so they must not change meanwhile. The result grows in a local
 * IndexViews and replaces index.views at the end.
 */
#include "server/library/views.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "server/library/audio_header.h"
#include "server/library/disc_names.h"
#include "server/library/ids.h"
#include "server/library/text.h"
#include "server/library/track_texts.h"

namespace library {

namespace {

// Keeps the parts of a joined key apart: title "a1" with 2 and title "a" with 12 would otherwise
// both read "a12". As it sorts below the space, a title also comes before the same title with more
// words.
constexpr char16_t kUnitSep = 0x1F;

uint64_t key_of(const std::u16string& text) {
  // A hash of 0 is changed to 1, so no album gets the key 0.
  const uint64_t h = fnv1a_units(kFnvBasis, text);
  return h == 0 ? 1 : h;
}

std::u16string lw(const std::string& utf8) { return lower_copy(utf8_to_wide(utf8)); }

std::u16string dec(uint64_t v) {
  // Twenty digits hold the largest 64-bit number, 18446744073709551615. Filling from the back
  // needs no reversal, and 0 still writes one digit.
  char16_t buf[20];
  char16_t* p = buf + 20;
  do {
    *--p = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v != 0);
  return std::u16string(p, buf + 20);
}

bool equal_ignore_case(const std::string& a, const std::string& b) { return lw(a) == lw(b); }

const TextList& list_of(const LibraryEntry& e, bool album_artists) {
  return album_artists ? e.tags.album_artists : e.tags.artists;
}

}  // namespace

std::vector<std::string> track_role_values(const LibraryEntry& t, uint32_t role) {
  std::vector<std::string> out;
  std::string scratch;
  track_role_values_each(t, role, scratch, [&](const std::string& value) { out.push_back(value); });
  return out;
}


namespace {

// album_common_artist over the album's tracks already found; `listed` is the
// number of ids the album holds (one not found means no common artist).
std::string common_artist_of(const std::vector<const LibraryEntry*>& ts, size_t listed, bool from_album_artists) {
  if (ts.size() != listed) return {};
  std::string candidate;
  std::u16string candidate_low;
  bool first = true;
  // Just the first artist of a track counts. The spelling of the first track is returned, and one
  // track without an artist is enough for an empty answer.
  for (const LibraryEntry* t : ts) {
    const TextList& l = list_of(*t, from_album_artists);
    if (l.empty()) return {};
    if (first) {
      candidate = l[0];
      candidate_low = lw(candidate);
      first = false;
    } else if (l[0] != candidate && lw(l[0]) != candidate_low) {  // the same bytes fold the same
      return {};
    }
  }
  return candidate;
}

}  // namespace

// The same rule for an album taken from the index, looking its tracks up by id; an id that is not
// found gives an empty answer, as does an album without tracks.
std::string album_common_artist(const AlbumRecord& album, const Index& index, bool from_album_artists) {
  std::string candidate;
  std::u16string candidate_low;
  bool first = true;
  for (uint64_t id : album.tracks) {
    const LibraryEntry* t = index.find(id);
    if (!t) return {};
    const TextList& l = list_of(*t, from_album_artists);
    if (l.empty()) return {};
    if (first) {
      candidate = l[0];
      candidate_low = lw(candidate);
      first = false;
    } else if (l[0] != candidate && lw(l[0]) != candidate_low) {  // the same bytes fold the same
      return {};
    }
  }
  return candidate;
}

// Goes down the album's folder path from the top and returns the first part that tells it apart
// and still has text after cleaning. Strict wants a part that no other album of the same format
// has at that depth; otherwise it is enough that one other album differs there or has a shorter
// path. The album must be the record in the group itself, since it is left out of the comparison
// by address.
std::u16string album_folder_label(const LabelGroup& group, const AlbumRecord& album, bool strict) {
  const std::vector<std::u16string> mine = path_components(utf8_from_wide(album.folder_path));
  std::vector<std::vector<std::u16string>> others;
  for (const AlbumRecord* o : group.albums) {
    if (o == &album) continue;
    if (strict && o->format != album.format) continue;
    std::vector<std::u16string> c = path_components(utf8_from_wide(o->folder_path));
    for (auto& s : c) lower_in_place(s);
    others.push_back(std::move(c));
  }
  // With no other album to compare, strict accepts the first part that cleans to some text and the
  // loose form accepts none.
  for (size_t i = 0; i < mine.size(); ++i) {
    const std::u16string low = lower_copy(mine[i]);
    bool qualifies;
    if (strict) {
      qualifies = true;
      for (const auto& o : others)
        if (i < o.size() && o[i] == low) qualifies = false;
    } else {
      qualifies = false;
      for (const auto& o : others)
        if (i >= o.size() || o[i] != low) qualifies = true;
    }
    if (!qualifies) continue;
    std::u16string text = folder_label_clean(mine[i], group.title, group.artist);
    if (!text.empty()) return text;
  }
  return {};
}

void index_build(Index& index) {
  IndexViews v;
  std::unordered_map<uint64_t, uint32_t> disc_of;  // track id -> disc number
  std::unordered_set<uint64_t> from_disc_folders;
  std::unordered_map<uint64_t, uint64_t> home_of;  // album key -> home folder id
  std::vector<uint64_t> album_seen;                // album keys in creation order

  // 2. Tracks to albums. What a track takes from its folder (the disc
  // number in the folder's name, the album's home) is worked out once per folder.
  struct FolderFacts {
    const LibraryEntry* folder = nullptr;
    uint32_t nf = 0;
    std::u16string rf;
    // Id of the home folder: the parent when the folder is itself a disc folder, so /music/Night
    // Songs/CD1 and CD2 both have Night Songs as home.
    uint64_t h = 0;
    const LibraryEntry* home = nullptr;
    bool have_last = false;
    std::string last_album;  // the album tag last seen in the folder
    std::string last_title;  // the album title it gave
    uint64_t last_key = 0;
  };
  std::unordered_map<uint64_t, FolderFacts> facts_of;
  facts_of.reserve(index.folder_count + 1);
  for (const auto& [id, t] : index.entries) {
    if (t.is_folder) continue;
    auto [fit, fresh] = facts_of.try_emplace(t.parent_id);
    FolderFacts& ff = fit->second;
    if (fresh) {
      ff.folder = index.find(t.parent_id);
      if (ff.folder) ff.nf = disc_number_from_text(utf8_to_wide(ff.folder->name), &ff.rf);
      ff.h = (ff.nf != 0 && ff.folder && ff.folder->parent_id != 0) ? ff.folder->parent_id : t.parent_id;
      ff.home = index.find(ff.h);
    }
    const LibraryEntry* folder = ff.folder;
    const uint32_t nf = ff.nf;
    const std::u16string& rf = ff.rf;
    const uint64_t h = ff.h;
    const LibraryEntry* home = ff.home;
    // The tag wins over the folder's name; 0 means that neither gives a number.
    disc_of[id] = t.tags.disc_number != 0 ? t.tags.disc_number : nf;
    // A folder's tracks mostly share one album text: its title and key are
    // worked out once while it repeats.
    const bool same_album = ff.have_last && !t.tags.album.empty() && t.tags.album == ff.last_album;
    if (!same_album) {
      std::string a;
      if (!t.tags.album.empty()) {
        std::u16string rest;
        // A tag "Night Songs - Disc 2" gives the title "Night Songs" and so can meet the album of
        // disc 1. A tag that is nothing but "CD1" is kept, as the rest would be an empty title.
        const uint32_t n = disc_number_from_text(utf8_to_wide(t.tags.album), &rest);
        a = (n != 0 && !rest.empty()) ? utf8_from_wide(rest) : t.tags.album;
      } else if (nf != 0) {
        // A folder "CD1 Bonus" gives "Bonus", a plain "CD1" the name of its home.
        if (!rf.empty())
          a = utf8_from_wide(rf);
        else
          a = home ? home->name : t.name;
      } else {
        a = folder ? folder->name : t.name;
      }
      // The home is part of the key, so equal titles in different homes start as separate albums.
      // The key must be made before the title is moved away below.
      ff.last_key = key_of(lw(a) + kUnitSep + dec(h));
      ff.last_title = std::move(a);
      ff.last_album = t.tags.album;
      ff.have_last = !t.tags.album.empty();
    }
    const std::string& a = ff.last_title;
    const uint64_t k = ff.last_key;
    auto [it, created] = v.albums.try_emplace(k);
    if (created) album_seen.push_back(k);
    AlbumRecord& rec = it->second;
    if (rec.title.empty()) {
      rec.title = a;
      rec.folder_path = home ? home->path.str() : std::u16string();
      rec.folder_name = home ? home->name : std::string();
      home_of[k] = h;
    }
    if (nf != 0) from_disc_folders.insert(k);
    rec.tracks.push_back(id);
  }

  // 3. Sibling groups.
  std::map<std::u16string, std::vector<uint64_t>> groups;
  std::vector<std::u16string> group_order;
  for (uint64_t k : album_seen) {
    const AlbumRecord& rec = v.albums[k];
    const uint64_t home_id = home_of[k];
    // The folder in which siblings are looked for. An album from /music/Night Songs looks in
    // /music, and so does one from /music/Night Songs (Disc 2), whose home is already /music; with
    // one title they land in one group.
    uint64_t g;
    if (from_disc_folders.count(k)) {
      g = home_id;
    } else {
      const LibraryEntry* home = index.find(home_id);
      g = home ? home->parent_id : 0;
    }
    const std::u16string gk = lw(rec.title) + kUnitSep + dec(g);
    auto [it, created] = groups.try_emplace(gk);
    if (created) group_order.push_back(gk);
    it->second.push_back(k);
  }

  // 4. Joining sibling albums.
  for (const std::u16string& gk : group_order) {
    std::vector<uint64_t>& members = groups[gk];
    if (members.size() < 2) continue;
    // Joining needs disc numbers that do not overlap. One member may have no numbers at all and
    // then becomes disc 1, unless another already has a disc 1. A second such member, or one with
    // numbers on some tracks only, stops the join.
    bool joinable = true;
    int without = -1;
    std::unordered_set<uint32_t> used;
    for (size_t i = 0; i < members.size() && joinable; ++i) {
      const AlbumRecord& rec = v.albums[members[i]];
      size_t zeros = 0;
      for (uint64_t t : rec.tracks) zeros += disc_of[t] == 0;
      if (zeros == rec.tracks.size()) {
        if (without >= 0) joinable = false;
        without = static_cast<int>(i);
        continue;
      }
      if (zeros != 0) {
        joinable = false;
        break;
      }
      // Collected apart from used, so that several tracks on one disc of this album do not look
      // like a clash.
      std::unordered_set<uint32_t> mine;
      for (uint64_t t : rec.tracks) {
        if (used.count(disc_of[t])) joinable = false;
        mine.insert(disc_of[t]);
      }
      used.insert(mine.begin(), mine.end());
    }
    if (!joinable) continue;
    if (without >= 0 && used.count(1)) continue;
    if (without >= 0)
      for (uint64_t t : v.albums[members[without]].tracks) disc_of[t] = 1;
    auto lowest = [&](uint64_t k) {
      uint32_t m = UINT32_MAX;
      for (uint64_t t : v.albums[k].tracks) m = std::min(m, disc_of[t]);
      return m;
    };
    // The album with the lowest disc keeps its record, title and folder included, and takes the
    // tracks of the others. With one unnumbered album and one of disc 2, the unnumbered one is now
    // 1 and stays.
    std::stable_sort(members.begin(), members.end(), [&](uint64_t a, uint64_t b) { return lowest(a) < lowest(b); });
    AlbumRecord& first = v.albums[members[0]];
    for (size_t i = 1; i < members.size(); ++i) {
      AlbumRecord& other = v.albums[members[i]];
      first.tracks.insert(first.tracks.end(), other.tracks.begin(), other.tracks.end());
      v.albums.erase(members[i]);
    }
  }

  // 5. Per album: track order, artist, format, year. The tracks found here
  // serve the role views below too.
  std::unordered_map<uint64_t, std::vector<const LibraryEntry*>> album_tracks;
  album_tracks.reserve(v.albums.size());
  for (auto& [k, rec] : v.albums) {
    std::vector<const LibraryEntry*>& ts = album_tracks[k];
    ts.reserve(rec.tracks.size());
    for (uint64_t id : rec.tracks)
      if (const LibraryEntry* t = index.find(id)) ts.push_back(t);
    auto disc = [&](const LibraryEntry* t) {
      const uint32_t d = disc_of[t->id];
      return d == 0 ? 1u : d;
    };
    // Disc, then track number, then path. Tracks without numbers fall back to the natural order of
    // their paths, so "Track 2" stands before "Track 10".
    std::sort(ts.begin(), ts.end(), [&](const LibraryEntry* a, const LibraryEntry* b) {
      if (disc(a) != disc(b)) return disc(a) < disc(b);
      if (a->tags.track_number != b->tags.track_number) return a->tags.track_number < b->tags.track_number;
      return natural_compare(a->path.str(), b->path.str()) < 0;
    });
    rec.tracks.clear();
    for (const LibraryEntry* t : ts) rec.tracks.push_back(t->id);
    // Album artists come first and are joined in full from the first track; failing that, the
    // shared first artist is used alone. "Various Artists" needs some track that names an artist,
    // or the field stays empty.
    const std::string common = common_artist_of(ts, rec.tracks.size(), true);
    if (!common.empty()) {
      const TextList& aa = ts[0]->tags.album_artists;
      std::string joined;
      for (size_t i = 0; i < aa.size(); ++i) joined += (i ? "; " : "") + aa[i];
      rec.artist = joined;
    } else {
      const std::string c2 = common_artist_of(ts, rec.tracks.size(), false);
      if (!c2.empty()) {
        rec.artist = c2;
      } else {
        bool any = false;
        for (const LibraryEntry* t : ts) any = any || !t->tags.artists.empty() || !t->tags.album_artists.empty();
        rec.artist = any ? "Various Artists" : "";
      }
    }
    rec.format = ts.empty() ? std::string() : format_text(*ts[0]);
    for (const LibraryEntry* t : ts) {
      const std::string y = year_from_date(t->tags.date);
      if (!y.empty() && (rec.year.empty() || y < rec.year)) rec.year = y;
    }
  }

  // 6. Labels for albums that would look the same.
  std::map<std::u16string, LabelGroup> labels;
  // From here on albums are neither added nor removed, so the pointers to them stay good.
  for (auto& [k, rec] : v.albums) labels[lw(rec.title) + kUnitSep + lw(rec.artist)].albums.push_back(&rec);
  for (auto& label_entry : labels) {
    LabelGroup& group = label_entry.second;  // a plain reference: lambdas below capture it
    if (group.albums.size() < 2) continue;
    std::sort(group.albums.begin(), group.albums.end(), [](const AlbumRecord* a, const AlbumRecord* b) {
      return natural_compare(a->folder_path, b->folder_path) < 0;
    });
    group.title = lw(group.albums[0]->title);
    group.artist = group.albums[0]->artist == "Various Artists" ? std::u16string() : lw(group.albums[0]->artist);
    for (AlbumRecord* a : group.albums) {
      // A format that no other album of the group has is label enough; otherwise the folder path
      // is asked.
      bool unique_format = !a->format.empty();
      for (AlbumRecord* o : group.albums)
        if (o != a && o->format == a->format) unique_format = false;
      a->label = unique_format ? a->format : utf8_from_wide(album_folder_label(group, *a, true));
    }
    auto needs = [&](AlbumRecord* a) {
      if (a->label.empty()) return true;
      for (AlbumRecord* o : group.albums)
        if (o != a && equal_ignore_case(o->label, a->label)) return true;
      return false;
    };
    // Collected before a label changes, so that both albums of a clashing pair get a new one;
    // relabelling during the walk could spare the second.
    std::vector<AlbumRecord*> again;
    for (AlbumRecord* a : group.albums)
      if (needs(a)) again.push_back(a);
    for (AlbumRecord* a : again) a->label = utf8_from_wide(album_folder_label(group, *a, false));
    std::vector<AlbumRecord*> still;
    for (AlbumRecord* a : group.albums)
      if (needs(a)) still.push_back(a);
    for (AlbumRecord* a : still) {
      // The number is the place in path order, counted from 1 over the whole group. If the first
      // of three albums has a good label, the others become "copy 2" and "copy 3".
      const size_t pos = std::find(group.albums.begin(), group.albums.end(), a) - group.albums.begin();
      a->label = "copy " + std::to_string(pos + 1);
    }
  }

  // 7. Album order.
  std::vector<std::pair<std::u16string, uint64_t>> keyed;
  for (const auto& [k, rec] : v.albums)
    keyed.emplace_back(lw(rec.title) + kUnitSep + lw(rec.artist) + kUnitSep + lw(rec.label), k);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return natural_compare(a.first, b.first) < 0; });
  for (const auto& [s, k] : keyed) v.album_order.push_back(k);

  // The list of all tracks, each once.
  {
    std::unordered_set<uint64_t> listed;
    listed.reserve(index.track_count);
    std::vector<const LibraryEntry*> listed_tracks;
    listed_tracks.reserve(index.track_count);
    for (uint64_t ak : v.album_order)
      for (const LibraryEntry* t : album_tracks[ak])
        if (listed.insert(t->id).second) {
          v.all_tracks.push_back(t->id);
          listed_tracks.push_back(t);
        }
    // Must get the tracks in the order of all_tracks, because a search answers with positions in
    // this list.
    v.track_texts = track_texts_build(listed_tracks);
  }

  // 8. Role views, all in one walk over the albums' tracks. A role's value
  // is most often the one the track before had (an album's artist, genre,
  // year), so the last entry of each role is kept and its id not computed again.
  struct LastValue {
    // Points at the name inside the entry, not at years_scratch, whose text changes from track to
    // track.
    const std::string* value = nullptr;
    RoleEntry* entry = nullptr;
  };
  std::array<LastValue, kRoleCount> last{};
  std::string years_scratch;  // the year values live here while they are looked up
  for (uint64_t ak : v.album_order) {
    for (const LibraryEntry* t : album_tracks[ak]) {
      for (uint32_t role = 0; role < kRoleCount; ++role) {
        RoleView& view = v.roles[role];
        track_role_values_each(*t, role, years_scratch, [&](const std::string& value) {
          LastValue& lv = last[role];
          RoleEntry* re = lv.entry;
          // Compared byte for byte. A spelling that differs in case goes through the id, which
          // ignores case, and meets the same entry again; that entry keeps the name it got first.
          // The kept pointers require that entries stay in place while others are added.
          if (!re || *lv.value != value) {
            re = &view.entries[library_id_from_utf8(value)];
            if (re->name.empty()) re->name = value;
            lv.entry = re;
            lv.value = &re->name;
          }
          if (re->albums.empty() || re->albums.back() != ak)  // one album's tracks come together
            re->albums.push_back(ak);
        });
      }
    }
  }
  for (uint32_t role = 0; role < kRoleCount; ++role) {
    RoleView& view = v.roles[role];
    std::vector<std::pair<std::u16string, uint64_t>> names;
    names.reserve(view.entries.size());
    for (const auto& [vk, re] : view.entries) names.emplace_back(lw(re.name), vk);
    // Years run from the newest down, in plain text order; the other roles use natural order.
    if (role == kRoleYears)
      std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    else
      std::sort(names.begin(), names.end(),
                [](const auto& a, const auto& b) { return natural_compare(a.first, b.first) < 0; });
    view.order.reserve(names.size());
    for (const auto& [n, vk] : names) view.order.push_back(vk);
  }

  index.views = std::move(v);
}

}  // namespace library
