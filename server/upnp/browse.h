#pragma once
// Browse internals shared with Search: argument readers, the paged result
// and the tag views.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/upnp/content_directory.h"

namespace server {

// The argument's text, empty when absent.
std::string soap_arg_text(const SoapArgMap& args, const std::string& name);
// 0 when absent or empty; else a decimal number as the 32-bit unsigned-long
// conversion reads it (leading blanks and a sign accepted, a negative value
// wraps, out of range gives 4294967295). Characters after the number throw
// SoapFault 402 "invalid " + name.
uint32_t cds_uint_arg(const SoapArgMap& args, const std::string& name);

// One Browse or Search answer being built: its DIDL-Lite document goes into
// result; when escaped is set, a document past kCdsEscapeBatch goes on into
// it, escaped, a batch at a time. Either way its room is asked of meter first.
constexpr size_t kCdsEscapeBatch = 64 * 1024;
struct CdsPage {
  uint32_t start = 0;
  uint32_t requested = 0;
  std::string result;
  AnswerText* escaped = nullptr;
  AnswerMeter* meter = nullptr;
  size_t bytes = 0;  // of the document, before escaping
  uint64_t returned = 0;
  uint64_t total = 0;
};
// Where a page for this request is written: a large one escaped into the
// context's EscapedResult unless listed is set (its objects go to the debug
// log, read from the plain document).
void cds_page_begin(CdsPage& page, const SoapRequestContext& ctx, bool listed);
void cds_page_append(CdsPage& page, std::string_view text);
// Hands the finished document to the context's EscapedResult when it went
// there; the plain document otherwise.
std::string cds_page_finish(CdsPage& page, const SoapRequestContext& ctx);

// Most bytes of DIDL-Lite objects one answer carries. An answer stops before
// the object that would pass it (the first object always goes in): a control
// point pages on from NumberReturned, and a RequestedCount of 0 over a large
// library no longer builds hundreds of megabytes for one request. Escaped
// into the SOAP envelope it stays within one client's answer budget.
constexpr size_t kCdsResultBytesMax = 8u << 20;

// The album listings Browse keeps, for the snapshot they were written from:
// at most this many pages and bytes (a page's document and its escaped form
// together); a document over kCdsPageLargest is not kept.
constexpr size_t kCdsPageCacheMax = 256;
constexpr size_t kCdsPageCacheBytes = 16u << 20;
constexpr size_t kCdsPageLargest = 1u << 20;
struct CdsPageCacheUse {
  size_t pages = 0;
  size_t bytes = 0;
};
CdsPageCacheUse cds_album_page_cache_use();

// Pages over count children that can all be returned: TotalMatches = count.
void cds_emit_paged(CdsPage& page, size_t count, const std::function<std::string(size_t)>& child);

struct ViewRow {
  char letter;
  const char* title;
  int role;
  const char* optional_key;  // nullptr for the views always shown
};
const std::vector<ViewRow>& cds_view_table();
const ViewRow* cds_view_row(char letter);
// The views the root lists for the calling thread's tag copy.
std::vector<const ViewRow*> cds_visible_views(const library::Index& index);

// Answers an id of the tag views; false when the id is not one.
bool cds_browse_tag_view(const library::Index& index, const std::string& id, bool metadata,
                         const SoapRequestContext& ctx, CdsPage& page);

// Tracks of the album that carry the value in the view's role, in album order.
std::vector<uint64_t> cds_album_tracks_for_value(const library::Index& index, const library::AlbumRecord& album,
                                                 int role, uint64_t value_key);

// A client's text as a log line shows it: control bytes become "?", so that
// no request can start a line of its own in the log.
std::string cds_log_text(const std::string& text);

// The debug listing of the objects of a Result (at most 200 lines).
void cds_log_result_objects(const std::string& result);

}  // namespace server
