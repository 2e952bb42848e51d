#pragma once
// The suite status shown on the setup pages: the product record, the offered
// update, how the last update ended, the licence-agreement marker, and the
// notice and gate texts built from them.

#include <functional>
#include <string>
#include <vector>

// Which product and version this process is. One per process
// (product_info()); written once at start-up, read afterwards.
struct ProductInfo {
  std::string product;
  std::string component = "suite";
  std::string version;
  std::string release_date;
};

// The process's product record.
ProductInfo& product_info();

// An offered update. The renderer offers none itself: its record stays empty.
struct UpdateInfo {
  bool available = false;
  std::string version;
  std::string date;
  std::string notes;
  std::string notes_url;
  std::vector<std::string> changed;
};

// {"product":..,"version":..,"release_date":..,"update":{..}[,"last_update":{..}]}
// with no blanks, strings by json_write_string; "last_update" only when
// "update-result.json" was read.
std::string product_status_json(const ProductInfo& product, const UpdateInfo& offer);

// Where the status document learns whether the engine plays (any state but
// stopped) and whether the program runs as a service. Unset sources read as
// false. Set once at start-up, before the setup page serves requests.
struct StatusSources {
  std::function<bool()> engine_playing;
  std::function<bool()> running_as_service;
};
void status_sources_set(StatusSources sources);

// {"orvik":<product object>,"updateMode":"ask","eulaAccepted":..,
//  "autoPending":false,"playing":..,"service":..}
std::string setup_status_json();

// True when "eula-accepted" exists in the data folder (a folder of that name
// counts; the content is not read).
bool licence_agreement_accepted();
// "" when the agreement allows playback, else the reason shown to the user.
std::string playback_block_reason();
// The running update's suite text ("an update" when it has none), or "" when
// no update runs.
std::string update_notice_text();
// Updates are installed on the System tab: both give that message and false.
bool update_install_moved(std::string& message);
bool update_mode_moved(const std::string& mode, std::string& message);
