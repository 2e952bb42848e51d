/*
 * Keeps the acceptance of the licence as a one-line JSON record and derives the marker from it.
 * Both ways of accepting go through eula_record_write, which saves the record and then calls
 * eula_marker_update; that function reads the record back from disk, so the marker reflects what
 * was really stored. Calling eula_marker_update alone repairs a marker that was changed by hand.
 */
#include "system/service/eula.h"

#include <cstdio>

#include "system/service/system_log.h"
#include "system/service/system_util.h"

// Built from system/web/eula.html.
const std::string& system_eula_html();

namespace systemsvc {

namespace {

constexpr size_t kRecordReadMax = 4096;

std::string record_path() { return data_file_path("eula.json"); }
std::string marker_path() { return data_file_path("eula-accepted"); }

}  // namespace

const char* eula_agreement_id() { return "ca8fb0da9545"; }

const std::string& eula_html() { return system_eula_html(); }

bool eula_record_read(std::string* acceptance_time) {
  std::string text;
  if (acceptance_time) acceptance_time->clear();
  if (!file_read_limited(record_path(), text, kRecordReadMax)) return false;
  // A non-empty version is enough and is not compared with eula_agreement_id, so accepting an
  // older agreement still counts.
  if (json_scan_string(text, "version").empty()) return false;
  if (acceptance_time) *acceptance_time = json_scan_string(text, "accepted");
  return true;
}

// No blanks around the colons: eula_record_read accepts the version only in this compact form.
std::string eula_record_text(const std::string& acceptance_time, const std::string& who) {
  return "{\"version\":" + json_quote(eula_agreement_id()) + ",\"accepted\":" + json_quote(acceptance_time) +
         ",\"from\":" + json_quote(who) + "}\n";
}

bool eula_record_write(const std::string& acceptance_time, const std::string& who) {
  data_folder_path();
  bool ok = file_write_atomic(record_path(), eula_record_text(acceptance_time, who));
  // Also after a failed write: an earlier record may still be there, and then the marker stays.
  eula_marker_update();
  return ok;
}

void eula_marker_update() {
  if (eula_record_read()) {
    data_folder_path();
    if (!file_write_atomic(marker_path(), std::string(eula_agreement_id()) + "\n"))
      sys_warn(kTopicAgreement, "the marker " + marker_path() + " could not be written - the Renderer does not play");
  } else {
    // The result is ignored because an already absent marker is the wanted state.
    std::remove(marker_path().c_str());
  }
}

bool eula_accept(const std::string& who) {
  bool ok = eula_record_write(utc_minute_text(), who);
  sys_info(kTopicAgreement, std::string("licence agreement ") + eula_agreement_id() + " accepted from " + who +
                                (ok ? "" : " - could not be saved"));
  return ok;
}

void eula_installer_carry_over(const std::string& suite_version) {
  // An existing record wins, so repeated calls never replace a time and origin already stored.
  if (eula_record_read()) return;
  std::string who = "the installer";
  if (!suite_version.empty()) who += " of suite " + suite_version;
  bool ok = eula_record_write("", who);
  sys_info(kTopicAgreement, "licence agreement accepted in the installer of suite " + suite_version +
                                " - kept as accepted" + (ok ? "" : " (could not be saved)"));
}

std::string eula_status_json() {
  std::string at;
  bool accepted = eula_record_read(&at);
  if (!accepted) at.clear();
  return "{\"version\":" + json_quote(eula_agreement_id()) + ",\"accepted\":" + (accepted ? "true" : "false") +
         ",\"acceptedAt\":" + json_quote(at) + ",\"html\":" + json_quote(eula_html()) + "}";
}

}  // namespace systemsvc
