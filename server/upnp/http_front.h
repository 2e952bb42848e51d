#pragma once
// The media server's HTTP front on httpPort: descriptions, the SOAP control
// URLs of ContentDirectory and ConnectionManager, media streaming and cover
// art. Every request runs on the low-priority task queue of a bounded server
// (request heads with a deadline, bounded bodies and ranges, a connection cap).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "common/http_server.h"
#include "server/foundation/settings.h"
#include "server/upnp/content_directory.h"

// Largest request body the front reads (SOAP requests are far smaller; the
// SearchCriteria bound of 64 KiB fits with room for the envelope).
constexpr size_t kServerPayloadMax = 1024 * 1024;

using SoapDispatch = std::function<server::SoapPairs(const std::string& action, const server::SoapArgMap& args,
                                                    const server::SoapRequestContext& context)>;

// Thread body: serves until the server stops; a port another program holds is
// said on the console and in the log, and tried again until it is free or the
// server stops. Works on its own copy of the settings.
// on_bound, when set, hears once whether the port was bound (false too when
// the stop came first), before any request is served.
void http_server_run(ServerSettings settings, const std::function<void(bool bound)>& on_bound = {});
// Ends http_server_run's serving (tests and the stop paths); safe at any time.
void http_server_stop();

// The setup page's routes, registered after the front's own (set before the
// HTTP thread starts; the page lives in a higher layer).
using SetupRoutes = void (*)(httplib::Server& server, const ServerSettings& running);
void http_front_set_setup_routes(SetupRoutes routes);

// Workers of the lanes for the setup page's update long poll and for the
// requests passed on to plug-ins: more than those routes hold at once.
constexpr size_t kLongPollWorkers = 12;
constexpr size_t kPluginWorkers = 24;

// Server settings, then the routes in their order. settings must outlive the server.
void http_front_configure(httpserver::BoundedServer& server);
void http_front_register_routes(httplib::Server& server, const ServerSettings& settings);

// A control answer (SOAP, a description, a cover) must be taken up by its
// client within this: per write, and as a whole. A media stream waits an hour
// for a paused renderer instead.
constexpr int kControlWriteTimeoutSec = 5;
constexpr std::chrono::seconds kControlAnswerDeadline{30};
constexpr std::chrono::seconds kStreamWriteTimeout{3600};
// Until a stream's client has read its first bytes (more than an idle
// socket's buffers take), one write waits this long at most.
constexpr std::chrono::seconds kStreamFirstReadTimeout{20};
constexpr uint64_t kStreamFirstReadBytes = 512 * 1024;

// Bounds on the SOAP answers held in memory, from the moment they are begun
// until their clients have read them, in bytes: in all, and per client
// address. An answer whose room would pass either as it is written is given
// up and refused with 503 (Retry-After); a client with nothing else in
// memory, or a server with nothing else, may always have one answer of any
// size. A client may have at most large_per_client answers larger than
// large_from being written at once: one more is refused as it passes that size.
struct SoapAnswerBudget {
  size_t total = 0;
  size_t per_client = 0;
  size_t large_from = 1u << 20;
  size_t large_per_client = 2;
};
SoapAnswerBudget soap_answer_budget_default();
// Test hook; answers already admitted stay until written.
void soap_set_answer_budget(const SoapAnswerBudget& budget);
// Bytes of SOAP answers held now, being written or waiting to be read.
size_t soap_answers_in_flight();

// Who may connect: the local subnets only (common/local_peers.h); a refused
// address is logged once a minute at most.
bool http_peer_allowed(const std::string& address);

// "http://" + the request's local address + ":" + httpPort.
std::string request_base_url(const httplib::Request& req, const ServerSettings& settings);
bool is_local_client(const std::string& remote_address, const std::string& local_address);

// The body of the two control routes.
void soap_handle_action(const httplib::Request& req, httplib::Response& res, const ServerSettings& settings,
                        const std::string& service, const SoapDispatch& dispatch);
void soap_fault_response(httplib::Response& res, int code, const std::string& text);
// The reply envelope around already written pairs. escaped, when set, holds
// the "Result" pair's text already escaped when the action left it there
// (its text is moved into the reply).
std::string soap_reply_text(const std::string& service, const std::string& action, const server::SoapPairs& pairs,
                            server::EscapedResult* escaped = nullptr);

// --- descriptions (descriptions.cpp) ---
struct ScpdArgument {
  std::string name, direction, related;
};
struct ScpdAction {
  std::string name;
  std::vector<ScpdArgument> arguments;
};
struct ScpdStateVariable {
  std::string name, type;
  bool send_events = false;
  std::vector<std::string> allowed;
};
std::string device_description_xml(const ServerSettings& settings, const std::string& local_address);
std::string scpd_write(const std::vector<ScpdAction>& actions, const std::vector<ScpdStateVariable>& variables);
std::string cds_scpd();
std::string cm_scpd();
void device_description_route(const httplib::Request& req, httplib::Response& res, const ServerSettings& settings);
void cds_scpd_route(const httplib::Request& req, httplib::Response& res);
void cm_scpd_route(const httplib::Request& req, httplib::Response& res);

// --- streaming and art (media.cpp) ---
// Size of one read of a served file.
constexpr size_t kServeChunk = 262144;
void http_send_file(const httplib::Request& req, httplib::Response& res, const std::u16string& path,
                    const std::string& content_type, std::string log_label, uint32_t log_level, uint64_t window_offset,
                    uint64_t window_length, bool counts_as_stream);
// Bytes a response with these ranges carries out of total.
uint64_t ranges_expected_bytes(const httplib::Ranges& ranges, uint64_t total);
// The satisfiable ranges with both ends inside [0, total).
httplib::Ranges ranges_clamped(const httplib::Ranges& ranges, uint64_t total);
// Capture of exactly 16 hex digits to an id; false otherwise.
bool media_id_parse(const std::string& text, uint64_t& id);
void media_route(const httplib::Request& req, httplib::Response& res);
void media_path_route(const httplib::Request& req, httplib::Response& res);
void art_route(const httplib::Request& req, httplib::Response& res);
// Files being streamed now on the media route (HEAD included).
size_t media_streams_open();
// Told when a music stream opens and when it ends (album lookups wait while
// music streams). Registered at start; the struct must outlive the server.
struct MediaStreamWatch {
  void (*started)();
  void (*ended)();
};
void media_set_stream_watch(const MediaStreamWatch* watch);
// Bounds on files being sent at once: media and art in all, media streams per
// client address; a send past either is answered 503 with Retry-After.
struct MediaSendLimits {
  size_t total = 0;
  size_t per_client = 0;
  // Covers count in the total, but never take more than art_total of it, nor
  // more than art_per_client for one address: stalled cover readers cannot
  // refuse playback to anyone.
  size_t art_total = 0;
  size_t art_per_client = 0;
  // When a bound is reached, a send whose client has taken no byte for this
  // long is taken back for the new one, longest stalled first: one whose
  // client has not read its first bytes after a moment, one whose client
  // read and paused only after a while (a renderer with a full buffer reads
  // in bursts). Only a new stream takes one back (a stream or a cover).
  std::chrono::milliseconds take_back_unread_after{20};
  std::chrono::milliseconds take_back_after{5000};
  // One write of a stream waits this long at most until its client has read
  // the first kStreamFirstReadBytes.
  std::chrono::milliseconds first_read_timeout{kStreamFirstReadTimeout};
};
// The pool's most workers less eight (at least eight), eight streams per
// client, covers half the total and six per client.
MediaSendLimits media_send_limits_default();
// Files being sent now, streams and art.
size_t media_sends_open();
// Sends taken back for others since the start.
uint64_t media_sends_taken_back();
// Test hook; limits already taken stay until given back.
void media_set_send_limits(const MediaSendLimits& limits);
// "1,234,567".
std::string number_with_commas(uint64_t value);

// --- client statistics (stats.cpp) ---
void cds_stats_count(const std::string& client, bool is_search);
void cds_stats_add_bytes(const std::string& client, uint64_t bytes);
void cds_stats_report();
// Test hooks: the number of clients held, and a steady clock to replace (null restores).
size_t cds_stats_clients();
void cds_stats_set_clock(int64_t (*steady_ns)());
