#pragma once
// The renderer's SSDP responder: announces the device on 239.255.255.250:1900,
// answers M-SEARCH by unicast, announces again before the announcements
// expire and says goodbye at stop. Quiet while playing: while the transport
// state is TRANSITIONING or PLAYING no search is answered, so discovery
// traffic does not compete with playback, and re-announcing waits until the
// last announcement is 600 s from expiring.

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>

struct Config;
struct SsdpAnnouncement;

inline constexpr const char* kRendererSsdpServer = "Windows/10.0 UPnP/1.0 Tavrin/0.8.1.2";

// Seconds between announcements while idle and while playing (of the 86400 s
// the announcements live).
constexpr int64_t kSsdpAnnounceIdleS = 43200;
constexpr int64_t kSsdpAnnouncePlayingS = 85800;

// Thread body; both arguments outlive it. Returns when start-up fails or the
// loop ends after ssdp_byebye.
void ssdp_responder_thread(const Config& settings, const std::vector<SsdpAnnouncement>& announcements);
// The transport thread's word on whether audio plays.
void ssdp_set_playing(bool playing);
// Announces again (goodbye first when asked) while the responder serves and
// has not said goodbye; otherwise does nothing.
void ssdp_reannounce(bool byebye_first);
// Stops the responder and says goodbye once, when its socket is open.
void ssdp_byebye();

// One NOTIFY per device target of each announcement, on the responder socket.
void ssdp_send_notify(const std::string& host, int http_port, const std::vector<SsdpAnnouncement>& announcements,
                      const std::string& nts);
// One unicast search answer on the responder socket.
void ssdp_answer_search(const sockaddr_in& requester, const std::string& target, const std::string& host,
                        int http_port, const SsdpAnnouncement& announcement);

// The timing rule. The receive waits the seconds left until the next
// announcement is due (at least 1); an announcement is due after 43200 s when
// not playing, and after 85800 s whatever the playing flag says.
int64_t ssdp_wait_seconds(bool playing, int64_t elapsed_s);
enum class SsdpAnnounce { not_yet, due, due_while_playing };
SsdpAnnounce ssdp_announce_due(bool playing, int64_t elapsed_s);
