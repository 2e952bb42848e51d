#pragma once
// Test doubles of the OpenHome tests: recording OpenHome ports, a fixture
// that starts every test from a fresh playlist, player store and fake engine,
// and small helpers to fill the playlist and call its actions.
// Header-only; included by the openhome and playlist *_test.cpp files.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "renderer/foundation/config.h"
#include "renderer/upnp/openhome.h"
#include "renderer/upnp/player_state.h"
#include "renderer/upnp/playlist.h"
#include "renderer/upnp/playlist_file.h"
#include "renderer/upnp/transport_test_support.h"

namespace openhome_test {

struct PortsRecord {
  std::mutex mutex;  // guards every member
  std::vector<int> volumes;
  std::vector<bool> mutes;
  std::vector<uint32_t> posts;
  std::string nameSuffix;
  bool blocks = false;

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    volumes.clear();
    mutes.clear();
    posts.clear();
    nameSuffix.clear();
    blocks = false;
  }
};

inline PortsRecord& ports_record() {
  static PortsRecord& r = *new PortsRecord;
  return r;
}

inline void rec_volume(int v) {
  std::lock_guard<std::mutex> lock(ports_record().mutex);
  ports_record().volumes.push_back(v);
}
inline void rec_mute(bool on) {
  std::lock_guard<std::mutex> lock(ports_record().mutex);
  ports_record().mutes.push_back(on);
}
inline std::string rec_name(const std::string& name) {
  std::lock_guard<std::mutex> lock(ports_record().mutex);
  return name + ports_record().nameSuffix;
}
inline bool rec_blocks() {
  std::lock_guard<std::mutex> lock(ports_record().mutex);
  return ports_record().blocks;
}
inline void rec_post(uint32_t bits) {
  std::lock_guard<std::mutex> lock(ports_record().mutex);
  ports_record().posts.push_back(bits);
}

inline const OpenHomePorts& recording_ports() {
  static const OpenHomePorts ports{rec_volume, rec_mute, rec_name, rec_blocks, rec_post};
  return ports;
}

// Every test starts from a fresh playlist, store and engine; no playlist
// file unless the test sets one. The playlist is left fresh afterwards too,
// so that a transport pass of another test finds it not the source.
class OpenHomeTest : public testing::Test {
 protected:
  void SetUp() override {
    upnp_test::register_environment();
    openhome_ports_set(&recording_ports());
    ports_record().reset();
    upnp_test::fake_engine().reset();
    player_store_clear(player_store());
    playlist_file_set_path("");
    playlist_reset();
    playlist_shuffle_seed(12345);
    cfg_.openHome = true;
  }
  void TearDown() override {
    playlist_reset();
    playlist_file_set_path("");
    openhome_ports_set(nullptr);
  }

  upnp_test::FakeEngine& engine() { return upnp_test::fake_engine(); }

  SoapArgs act(const std::string& action, const SoapArgs& in = {}) { return playlist_action(cfg_, action, in); }
  // The fault code of the action, 0 when it answered.
  int fault_of(const std::string& action, const SoapArgs& in = {}) {
    try {
      act(action, in);
    } catch (const SoapFault& f) {
      return f.code;
    }
    return 0;
  }
  uint32_t insert(uint32_t after, const std::string& uri, const std::string& metadata = "") {
    SoapArgs out = act("Insert", {{"AfterId", std::to_string(after)}, {"Uri", uri}, {"Metadata", metadata}});
    return static_cast<uint32_t>(std::stoul(out.at("NewId")));
  }
  // Inserts the URIs in order; returns their ids.
  std::vector<uint32_t> fill(const std::vector<std::string>& uris) {
    std::vector<uint32_t> ids;
    uint32_t after = 0;
    for (const std::string& uri : uris) ids.push_back(after = insert(after, uri));
    return ids;
  }
  OpenHomePlaylist record() {
    std::lock_guard<std::mutex> lock(playlist_mutex());
    return playlist_record();
  }
  std::vector<uint32_t> ids() {
    std::vector<uint32_t> out;
    for (const PlaylistEntry& e : record().entries) out.push_back(e.id);
    return out;
  }
  std::vector<uint32_t> posts() {
    std::lock_guard<std::mutex> lock(ports_record().mutex);
    return ports_record().posts;
  }
  // The engine calls since the last take, without status reads.
  std::vector<std::string> calls() { return engine().take_calls(); }

  Config cfg_;
};

}  // namespace openhome_test
