/*
 * Builds the JSON shown on the setup pages and the texts that gate playback and announce an
 * update. The files behind them are looked up again on every call, so a changed file shows in the
 * next answer. What stays in memory is the product record, which has no lock here, and two
 * callbacks guarded by a mutex. setup_status_json nests the output of product_status_json, so a
 * change to the product object changes both documents.
 */
#include "common/status.h"

#include <sys/stat.h>

#include <mutex>

#include "common/json.h"
#include "common/suite_files.h"

namespace {

std::mutex g_sources_mu;  // guards g_sources
StatusSources g_sources;

// Calling an empty std::function throws std::bad_function_call, so an unset source is tested
// first.
bool ask(const std::function<bool()>& source) { return source ? source() : false; }

}  // namespace

ProductInfo& product_info() {
  static ProductInfo info;
  return info;
}

std::string product_status_json(const ProductInfo& product, const UpdateInfo& offer) {
  std::string out;
  out += "{\"product\":" + json_write_string(product.product);
  out += ",\"version\":" + json_write_string(product.version);
  out += ",\"release_date\":" + json_write_string(product.release_date);
  out += ",\"update\":{\"available\":";
  out += json_bool_text(offer.available);
  out += ",\"version\":" + json_write_string(offer.version);
  out += ",\"date\":" + json_write_string(offer.date);
  out += ",\"notes\":" + json_write_string(offer.notes);
  out += ",\"notes_url\":" + json_write_string(offer.notes_url);
  out += ",\"changed\":[";
  for (size_t i = 0; i < offer.changed.size(); ++i) {
    // The comma goes before every element but the first, so an empty list gives [].
    if (i) out += ',';
    out += json_write_string(offer.changed[i]);
  }
  out += "]}";
  UpdateEvent last = update_result_read();
  if (last.present) {
    out += ",\"last_update\":{\"ok\":";
    out += json_bool_text(last.ok);
    out += ",\"rolled_back\":";
    out += json_bool_text(last.rolled_back);
    out += ",\"suite\":" + json_write_string(last.suite);
    out += ",\"message\":" + json_write_string(last.message);
    out += ",\"when\":" + json_write_string(last.when);
    out += '}';
  }
  out += '}';
  return out;
}

void status_sources_set(StatusSources sources) {
  std::lock_guard<std::mutex> guard(g_sources_mu);
  g_sources = std::move(sources);
}

std::string setup_status_json() {
  StatusSources sources;
  {
    // The callbacks are copied under the lock and called after it is released, so a slow source,
    // or one that calls status_sources_set itself, cannot block on g_sources_mu.
    std::lock_guard<std::mutex> guard(g_sources_mu);
    sources = g_sources;
  }
  bool playing = ask(sources.engine_playing);
  bool service = ask(sources.running_as_service);
  std::string out = "{\"orvik\":";
  out += product_status_json(product_info(), UpdateInfo{});
  out += ",\"updateMode\":\"ask\"";
  out += ",\"eulaAccepted\":";
  out += json_bool_text(licence_agreement_accepted());
  out += ",\"autoPending\":false";
  out += ",\"playing\":";
  out += json_bool_text(playing);
  out += ",\"service\":";
  out += json_bool_text(service);
  out += '}';
  return out;
}

bool licence_agreement_accepted() {
  struct stat st;
  // Only success counts: any stat failure, not just a missing file, reads as not accepted.
  return ::stat(suite_file_path("eula-accepted").c_str(), &st) == 0;
}

std::string playback_block_reason() {
  if (licence_agreement_accepted()) return {};
  return "Licence agreement not accepted - please accept it on the System tab of the setup pages";
}

std::string update_notice_text() {
  UpdateEvent running = update_running_read();
  if (!running.present) return {};
  return running.suite.empty() ? "an update" : running.suite;
}

bool update_install_moved(std::string& message) {
  message = "updates are installed on the System tab";
  return false;
}

bool update_mode_moved(const std::string& /*mode*/, std::string& message) {
  message = "updates are installed on the System tab";
  return false;
}
