/*
 * Turns a library snapshot into a list of albums with stable keys and match texts, and moves one
 * album at a time through the choice of its tags. Choosing a release queues a fetch job, while
 * choosing a tagged copy fills the previews directly. Using or writing then moves the previews
 * into the store's filled tags and, for a write, hands suitable WAV files to a detached thread.
 * Album state lives in the shared store under enrich_store_lock, and its queued and busy states
 * hold off a second request. The album lists point into the snapshot, which must be held as long
 * as they are.
 */
#include "server/enrich/album_choice.h"

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <locale>
#include <regex>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "platform/files.h"
#include "server/enrich/jobs.h"
#include "server/enrich/musicbrainz.h"
#include "server/library/scan.h"
#include "server/library/text.h"

namespace enrich {

namespace {

// Letters and digits of every script, as the Windows classification sees them.
bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Built once, on first use. The constructor throws where the system lacks this locale, and the
  // classic one then takes its place.
  static const std::locale utf8 = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      return std::locale::classic();
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(utf8).is(std::ctype_base::alnum, static_cast<wchar_t>(c));
}

// Widens unit by unit without joining surrogate pairs, so from_wide gives back exactly the units
// that went in. The detour exists because the standard regex works on wchar_t, not char16_t.
std::wstring to_wide(const std::u16string& s) {
  std::wstring w;
  w.reserve(s.size());
  for (char16_t c : s) w += static_cast<wchar_t>(c);
  return w;
}

std::u16string from_wide(const std::wstring& w) {
  std::u16string s;
  s.reserve(w.size());
  for (wchar_t c : w) s += static_cast<char16_t>(c);
  return s;
}

// Paired albums are compared track by track, so both must be sorted by this same rule. With equal
// disc and track numbers the name decides by bytes: "10.wav" comes before "2.wav".
bool track_before(const library::LibraryEntry* a, const library::LibraryEntry* b) {
  if (a->tags.disc_number != b->tags.disc_number) return a->tags.disc_number < b->tags.disc_number;
  if (a->tags.track_number != b->tags.track_number) return a->tags.track_number < b->tags.track_number;
  return a->name < b->name;  // byte-wise, a prefix first
}

// A title or album name that the server filled in does not count as the file's own, even though
// the field is not empty.
bool own_title_and_album(const library::LibraryEntry& e) {
  return !e.tags.title.empty() && !(e.filled & library::kFilledTitle) && !e.tags.album.empty() &&
         !(e.filled & library::kFilledAlbum);
}

// Why a write found nothing to write into (the tags are in use all the same).
std::string no_file_to_write_note(bool lengths_ok, size_t not_wav, size_t own_tags) {
  std::string why;
  if (!lengths_ok) {
    why = "the track lengths differ from the release's";
  } else {
    if (not_wav) why = std::to_string(not_wav) + " file(s) not WAV";
    if (own_tags) why += (why.empty() ? "" : ", ") + std::to_string(own_tags) + " WAV file(s) with tags of their own";
  }
  std::string note = "in use for browsing - no WAV file to write the tags into";
  // The reason is empty when no track was counted, for example when none of the album's paths has
  // a preview.
  return why.empty() ? note : note + " (" + why + ")";
}

}  // namespace

std::string match_text_normalize(const std::u16string& text) {
  const std::u16string lowered = wstring_lowered(text);
  std::u16string out;
  // A separator is only remembered here and written as one space before the next letter or digit.
  // Runs therefore collapse and both ends stay clean: "AC/DC - Live!" becomes "ac dc live".
  bool gap = false;
  for (char16_t c : lowered) {
    if (is_alnum(c)) {
      if (gap && !out.empty()) out += u' ';
      out += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return library::utf8_from_wide(out);
}

// A title of more than 1024 units comes back whole and unchanged. The result serves only to
// compare albums; the title in the index is not touched.
std::u16string album_title_strip_quality(const std::u16string& title) {
  static const std::wregex quality(
      LR"(^(.*?)[\s\-_\(\[,]+(dsd\s*(64|128|256|512|1024|2x|4x|8x)?|\d{2}\s*[-/]\s*\d{2,3}([.,]\d)?(\s*k(hz)?)?|\d{2}\s*-?\s*bits?|hi-?\s*res|wav|flac)[\s\)\]]*$)",
      std::regex::ECMAScript | std::regex::icase);
  // The expression backtracks: it only ever sees a bounded text.
  if (title.size() > 1024) return title;
  std::wstring t = to_wide(title);
  // Each pass takes one quality word off the end: "Album [24-96] FLAC" becomes "Album [24-96]",
  // then "Album". A match that would leave nothing in front of the word ends the loop and keeps
  // the text.
  for (int pass = 0; pass < 6; ++pass) {
    std::wsmatch m;
    if (!std::regex_match(t, m, quality) || m[1].length() == 0) break;
    t = m[1].str();
  }
  return from_wide(t);
}

std::string album_folder_text(const LibraryAlbum& album) {
  return album.album ? library::utf8_from_wide(album.album->folder_path) : std::string();
}

// The result holds pointers into the index, so the index must outlive it. Ids without a record or
// entry are skipped, and an album left with no tracks is dropped.
std::vector<LibraryAlbum> enrich_library_albums(const library::Index& index) {
  std::vector<LibraryAlbum> out;
  for (uint64_t id : index.views.album_order) {
    auto it = index.views.albums.find(id);
    if (it == index.views.albums.end()) continue;
    LibraryAlbum a;
    a.album = &it->second;
    std::u16string smallest;
    for (uint64_t tid : it->second.tracks) {
      const library::LibraryEntry* e = index.find(tid);
      if (!e) continue;
      a.tracks.push_back(e);
      a.folder_ids.insert(e->parent_id);
      std::u16string lowered = wstring_lowered(e->path.str());
      // The key depends on paths alone, so retagging or reordering the tracks keeps it, while
      // renaming the file with the smallest path changes it.
      if (smallest.empty() || lowered < smallest) smallest = std::move(lowered);
    }
    if (a.tracks.empty()) continue;
    std::stable_sort(a.tracks.begin(), a.tracks.end(), track_before);
    a.key = library::utf8_from_wide(smallest);
    // The separator cannot occur in either half, because normalizing drops it. Artist "a b" with
    // title "c" thus stays apart from artist "a" with title "b c".
    a.match = match_text_normalize(library::utf8_to_wide(it->second.artist)) + '\x1F' +
              match_text_normalize(album_title_strip_quality(library::utf8_to_wide(it->second.title)));
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<const LibraryAlbum*> enrich_find_tagged_copies(const LibraryAlbum& album,
                                                           const std::vector<LibraryAlbum>& albums) {
  std::vector<const LibraryAlbum*> out;
  for (const LibraryAlbum& b : albums) {
    // The equal track count is also what makes the indexing by position below valid for both
    // lists.
    if (b.key == album.key || b.match != album.match || b.tracks.size() != album.tracks.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < b.tracks.size() && ok; ++i) {
      const double x = album.tracks[i]->duration, y = b.tracks[i]->duration;
      // Only the copy needs tags of its own, so the relation is one-way. A duration of 0 rules the
      // pair out; 200 s against 203 s still passes, 203.5 s does not.
      ok = own_title_and_album(*b.tracks[i]) && x > 0 && y > 0 && std::fabs(x - y) <= 3.0;
    }
    if (ok) out.push_back(&b);
  }
  return out;
}

bool album_folder_has_file(const LibraryAlbum& album, const std::string& name) {
  const std::string folder = album_folder_text(album);
  // An empty folder would otherwise turn the path into one at the file system root.
  if (folder.empty()) return false;
  platform::DirItem item;
  return platform::path_stat(folder + "/" + name, item);
}

FoundAlbum enrich_find_album(const std::string& key) {
  FoundAlbum f;
  // The snapshot is stored in the result before the list is built from it, which keeps the moved
  // album's pointers valid for the caller. Every call rebuilds the list until the key is found in
  // it.
  f.snapshot = library::library_current();
  if (!f.snapshot) return f;
  for (LibraryAlbum& a : enrich_library_albums(*f.snapshot)) {
    if (a.key == key) {
      f.found = true;
      f.album = std::move(a);
      break;
    }
  }
  return f;
}

bool enrich_album_folder(const std::string& key, std::string& folder) {
  const FoundAlbum f = enrich_find_album(key);
  if (!f.found) return false;
  folder = album_folder_text(f.album);
  return !folder.empty();
}

bool enrich_choose_release(const std::string& key, const std::string& choice, std::string& message) {
  // A "lib:" choice names a tagged copy by its album key and is settled here; anything else is a
  // release id and goes to a job.
  if (choice.rfind("lib:", 0) != 0) {
    uint64_t ticket;
    {
      std::lock_guard<std::mutex> lock(enrich_store_lock);
      auto it = enrich_store().albums.find(key);
      if (it == enrich_store().albums.end()) {
        message = "not one of the releases found";
        return false;
      }
      EnrichAlbum& a = it->second;
      if (a.state == kStateQueued || a.state == kStateBusy) {
        message = "busy - wait for the current step";
        return false;
      }
      if (std::none_of(a.candidates.begin(), a.candidates.end(), [&](const auto& c) { return c.id == choice; })) {
        message = "not one of the releases found";
        return false;
      }
      // State and ticket change under one lock, so a second request already sees the album as
      // queued. The job is posted after the lock is released and carries copies of its arguments.
      a.state = kStateQueued;
      a.note = "waiting for its turn";
      ticket = mb_ticket_bump(key);
    }
    enrich_post_job([key, choice, ticket] { enrich_fetch_release(key, choice, ticket); });
    message = "queued";
    return true;
  }
  // Held to the end of the function, because the albums and the chosen copy point into it.
  const library::IndexPtr snap = library::library_current();
  const std::vector<LibraryAlbum> albums = snap ? enrich_library_albums(*snap) : std::vector<LibraryAlbum>{};
  auto self = std::find_if(albums.begin(), albums.end(), [&](const auto& a) { return a.key == key; });
  if (self == albums.end()) {
    message = "the album is no longer in the library";
    return false;
  }
  // The copies are worked out anew, since a rescan may have changed lengths or tags after the
  // choice was offered.
  const LibraryAlbum* copy = nullptr;
  for (const LibraryAlbum* c : enrich_find_tagged_copies(*self, albums))
    if ("lib:" + c->key == choice) copy = c;
  if (!copy) {
    message = "that copy no longer matches";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    EnrichAlbum& a = enrich_store().albums[key];
    if (a.state == kStateQueued || a.state == kStateBusy) {
      message = "busy - wait for the current step";
      return false;
    }
    a.previews.clear();
    for (size_t i = 0; i < self->tracks.size(); ++i) {
      const library::TagBlock& t = copy->tracks[i]->tags;
      FileTags f;
      f.title = t.title;
      f.album = t.album;
      f.date = t.date;
      f.artists = t.artists;
      f.album_artists = t.album_artists;
      f.composers = t.composers;
      f.track = t.track_number;
      f.disc = t.disc_number;
      // A placeholder leaves the genres empty, and enrich_use_or_write then falls back to earlier
      // ones.
      if (!t.genres.empty() && !genre_is_placeholder(t.genres[0])) f.genres = t.genres;
      // Stored under our own track's path, not the copy's, because enrich_use_or_write looks
      // previews up that way.
      a.previews[wstring_lowered(self->tracks[i]->path.str())] = std::move(f);
    }
    a.chosen = choice;
    a.lengths_ok = true;
    a.state = kStatePreview;
    a.note = "from the tagged copy in " + album_folder_text(*copy);
    message = a.note;
    enrich_save();
  }
  if (log_info_on())
    log_write(LOG_INFO, "enrich",
              "preview from the tagged copy " + album_folder_text(*copy) + " for " + album_folder_text(*self));
  return true;
}

bool enrich_use_or_write(const std::string& key, bool write, std::string& message) {
  const FoundAlbum f = enrich_find_album(key);
  if (!f.found) {
    message = "the album is no longer in the library";
    return false;
  }
  TagWriteRecord record;
  record.album_key = key;
  bool nothing_to_write = false;
  // Files are written only where they really lie inside a music folder.
  const std::vector<std::string> roots = write ? music_folders_real(*f.snapshot) : std::vector<std::string>{};
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    EnrichData& store = enrich_store();
    auto it = store.albums.find(key);
    if (it == store.albums.end() || it->second.state != kStatePreview || it->second.previews.empty()) {
      message = "nothing to use - look it up and choose a release first";
      return false;
    }
    EnrichAlbum& a = it->second;
    size_t not_wav = 0, own_tags = 0;
    for (const library::LibraryEntry* t : f.album.tracks) {
      const std::u16string lowered = wstring_lowered(t->path.str());
      auto p = a.previews.find(lowered);
      if (p == a.previews.end()) continue;
      FileTags tags = p->second;
      FileTags& kept = store.filled[lowered];
      // Genres come from the preview, else from what was filled earlier, else from the file. This
      // must run before the next line overwrites the earlier values.
      if (tags.genres.empty()) tags.genres = !kept.genres.empty() ? kept.genres : t->tags.genres;
      kept = tags;
      // The tags are already in use for browsing at this point; only the file write depends on the
      // lengths.
      if (!write || !a.lengths_ok) continue;
      if (t->kind != library::kWav)
        ++not_wav;
      else if (!track_is_untagged(*t))
        ++own_tags;
      else
        record.files.push_back(TagWriteJob{t->path.str(), t->size, t->mtime, tags, roots});
    }
    // With no file to write into, the tags are in use all the same: say so.
    nothing_to_write = write && record.files.empty();
    a.state = write && !nothing_to_write ? kStateWritten : kStateUsed;
    a.note = !write           ? "in use for browsing (files unchanged)"
             : nothing_to_write ? no_file_to_write_note(a.lengths_ok, not_wav, own_tags)
                                : "writing " + std::to_string(record.files.size()) + " file(s)";
    if (nothing_to_write) message = a.note;
    // A repeated request now ends at the "nothing to use" check instead of applying the same tags
    // twice.
    a.previews.clear();
    store.generation += 1;
    enrich_save();
  }
  if (log_info_on())
    log_write(LOG_INFO, "enrich", (write ? "write into files: " : "use for browsing: ") + album_folder_text(f.album));
  if (!write || nothing_to_write) {
    library::library_request_rescan();
    if (!write) message = "in use for browsing - control points are told the library changed";
    return true;
  }
  message = "writing tags into " + std::to_string(record.files.size()) + " file(s)";
  try {
    // The thread owns the record, since this function returns before the writing is done. If it
    // cannot start, the album is marked failed, but the filled tags stay in the store.
    std::thread(enrich_write_job, std::move(record)).detach();
  } catch (const std::system_error&) {
    enrich_set_state(key, kStateFailed, "the tag writing could not be started - nothing written");
    message = "the tag writing could not be started";
    return false;
  }
  return true;
}

bool enrich_discard(const std::string& key, std::string& message) {
  bool known;
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    // The lock is dropped before the library search, which rebuilds the album list, and taken
    // again for the change.
    known = enrich_store().albums.count(key) != 0;
  }
  // Only albums of the library get a record: keys from outside must not grow the store.
  if (!known && !enrich_find_album(key).found) {
    message = "the album is no longer in the library";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    EnrichAlbum& a = enrich_store().albums[key];
    // A job that only waits for playback to end gives way at once.
    if ((a.state == kStateQueued || a.state == kStateBusy) && !mb_waiting_for_playback()) {
      message = "busy - wait for the current step";
      return false;
    }
    // A job posted earlier still carries the older ticket. Tags already taken into the store's
    // filled map are left as they are.
    mb_ticket_bump(key);
    a.previews.clear();
    a.candidates.clear();
    a.chosen.clear();
    a.state = kStateDiscarded;
    a.note = "discarded - nothing changed";
    enrich_save();
  }
  message = "discarded";
  return true;
}

}  // namespace enrich
