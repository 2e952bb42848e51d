#pragma once
// The licence agreement: its record "eula.json" and the marker
// "eula-accepted" in the data folder. The renderer plays only while the
// marker exists; the marker follows the record.

#include <string>

namespace systemsvc {

// The version of the agreement this program carries.
const char* eula_agreement_id();
// The agreement as an HTML fragment (built into the program).
const std::string& eula_html();

// Accepted when "eula.json" (first 4096 bytes) holds a non-empty
// "version":"..." member. acceptance_time: its "accepted" member, raw.
bool eula_record_read(std::string* acceptance_time = nullptr);
// Writes the one-line record, then brings the marker in line.
bool eula_record_write(const std::string& acceptance_time, const std::string& who);
// Marker present while the record says accepted, absent otherwise.
void eula_marker_update();
// Acceptance on the System tab, now (UTC minute), by `who`.
bool eula_accept(const std::string& who);
// Acceptance carried over from the installer (suite version, may be empty).
void eula_installer_carry_over(const std::string& suite_version);
// {"version":..,"accepted":..,"acceptedAt":..,"html":..}
std::string eula_status_json();
// The record's text for a given acceptance (without reading or writing).
std::string eula_record_text(const std::string& acceptance_time, const std::string& who);

}  // namespace systemsvc
