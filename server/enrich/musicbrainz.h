#pragma once
// MusicBrainz lookups: the three requests (disc id, text search, release),
// the paced client, the reading of the XML answers, and the lookup and
// release-fetch jobs that run on the enrichment worker.
//
// Requests are polite and stay out of playback's way: one at a time, starts
// at least 2 s apart, none while a media file streams, none for 10 minutes
// after a 503.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/foundation/xml.h"
#include "server/library/entry.h"
#include "server/library/web_fetch.h"

namespace enrich {

struct MbTrack {
  std::string title;
  std::string artist;
  int32_t length = 0;  // ms, 0 = unknown
  int32_t position = 0;
  int32_t medium = 0;
  std::vector<std::string> composers;
};

struct MbRelease {
  std::string id, title, artist, year, country, label, date, barcode;
  int64_t medium_count = 0;
  std::vector<MbTrack> tracks;
};

// What the client uses of the world; tests give a fake clock and fetcher.
struct MbEnv {
  std::function<int64_t()> now_ns;             // steady clock
  std::function<void(int64_t ms)> sleep_ms;
  std::function<library::WebReply(const std::string& url)> fetch;
};
void mb_env_set(MbEnv env);
void mb_env_reset();  // real clock, web_get; clears the pacing state

// The service's base address ("musicBrainzUrl"), without a trailing "/".
void mb_configure(const std::string& base_url);
std::string mb_base_url();

constexpr int64_t kMbSpacingNs = 2'000'000'000;
constexpr int64_t kMbBlockNs = 600'000'000'000;
constexpr uint64_t kMbAnswerCap = 0x800000;

// The paced GET. `cancelled` is asked while the request waits for streams to
// end; when it turns true the request gives up unsent (status 0,
// kMbCancelled). `on_wait` runs once when the request has to wait for them.
extern const char* const kMbCancelled;
library::WebReply mb_get(const std::string& url, const std::function<bool()>& cancelled = {},
                         const std::function<void()>& on_wait = {});

// Media route: a file opened for streaming, and released.
void enrich_stream_started();
void enrich_stream_ended();
int32_t enrich_streams_open();

// Each album's current job ticket. A new lookup or a discard moves it on, so
// that a job queued or waiting for playback before it does nothing.
uint64_t mb_ticket(const std::string& key);
uint64_t mb_ticket_bump(const std::string& key);
// True while the worker's request waits for playback to end.
bool mb_waiting_for_playback();

// Queues a lookup (state 1, "waiting for its turn"); with enrich_store_lock NOT held.
bool enrich_queue_lookup(const std::string& key, std::string& message);
void enrich_lookup_job(const std::string& key, uint64_t ticket);
void enrich_fetch_release(const std::string& key, const std::string& release_id, uint64_t ticket);

// 8-4-4-4-12 hexadecimal digits, as MusicBrainz ids are.
bool mb_release_id_ok(std::string_view id);
bool enrich_disc_toc(const std::vector<const library::LibraryEntry*>& tracks, std::string& toc);
MbRelease mb_read_release(const server::XmlElement& release);
std::string mb_artist_credit(const server::XmlElement* credit);
std::vector<MbTrack> mb_pick_tracks(const MbRelease& release, const std::vector<const library::LibraryEntry*>& tracks);
bool mb_lengths_agree(const std::vector<MbTrack>& picked, const std::vector<const library::LibraryEntry*>& tracks);
std::string mb_quote(std::string_view text);
std::string xml_attribute(const server::XmlElement& element, const std::string& name);
// Leading blanks, optional sign, digits up to the first other character.
int64_t mb_decimal(std::string_view text);

}  // namespace enrich
