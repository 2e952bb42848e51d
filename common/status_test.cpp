/*
 * Runs the status functions against real files in a fresh temporary folder and compares whole JSON
 * texts, so key order and spacing are checked too. The fixture points the data folder there
 * through an environment variable before a test builds any path. Tests then write, replace or
 * remove the shared files and expect the next call to see the change.
 */
#include "common/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The product record and the status sources belong to the whole process, so SetUp rewrites the
// first and TearDown clears the second. Otherwise one test's values would reach the next.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-status-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array and root_ is
    // taken from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ProgramData", root_.c_str(), 1);
    data_ = root_ + "/Orvik Audio";
    // write() makes no folders, so the data folder and Updates must both exist before a test uses
    // it.
    fs::create_directories(data_ + "/Updates");
    product_info() = ProductInfo{};
    product_info().product = "renderer";
    product_info().version = "0.8.1.2";
    product_info().release_date = "2026-12-16";
  }
  void TearDown() override {
    status_sources_set({});
    fs::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& text) { std::ofstream(data_ + "/" + rel) << text; }

  std::string root_, data_;
};

// Must agree with the values SetUp puts in the product record; the empty update part is what a
// default UpdateInfo gives.
const char* const kRendererProduct =
    "{\"product\":\"renderer\",\"version\":\"0.8.1.2\",\"release_date\":\"2026-12-16\","
    "\"update\":{\"available\":false,\"version\":\"\",\"date\":\"\",\"notes\":\"\",\"notes_url\":\"\","
    "\"changed\":[]}}";

TEST_F(StatusTest, ProductRecordStartsWithTheSuiteComponent) {
  ProductInfo fresh;
  EXPECT_EQ(fresh.component, "suite");
  EXPECT_EQ(fresh.product, "");
  EXPECT_EQ(product_info().component, "suite");
}

TEST_F(StatusTest, ProductObjectWithoutLastUpdate) {
  EXPECT_EQ(product_status_json(product_info(), UpdateInfo{}), kRendererProduct);
  // Text that does not parse leaves the event not present, so the output equals that for a missing
  // file.
  write("Updates/update-result.json", "not json");
  EXPECT_EQ(product_status_json(product_info(), UpdateInfo{}), kRendererProduct);
}

TEST_F(StatusTest, ProductObjectWithLastUpdateAndOffer) {
  // The file holds the JSON escapes \t and \", which parsing turns into a real tab and quotes; the
  // expected text below shows them escaped again on output.
  write("Updates/update-result.json",
        "{\"ok\":false,\"rolled_back\":true,\"suite\":\"0.9\",\"message\":\"failed:\\t\\\"x\\\"\",\"when\":\"w\"}");
  UpdateInfo offer;
  offer.available = true;
  offer.version = "0.9";
  offer.date = "2027-01-01";
  offer.notes = "line1\nline2";
  offer.notes_url = "https://example.invalid/n";
  offer.changed = {"a", "b\\c"};
  EXPECT_EQ(product_status_json(product_info(), offer),
            "{\"product\":\"renderer\",\"version\":\"0.8.1.2\",\"release_date\":\"2026-12-16\","
            "\"update\":{\"available\":true,\"version\":\"0.9\",\"date\":\"2027-01-01\","
            "\"notes\":\"line1\\nline2\",\"notes_url\":\"https://example.invalid/n\",\"changed\":[\"a\",\"b\\\\c\"]},"
            "\"last_update\":{\"ok\":false,\"rolled_back\":true,\"suite\":\"0.9\","
            "\"message\":\"failed:\\t\\\"x\\\"\",\"when\":\"w\"}}");
}

TEST_F(StatusTest, SetupStatusDocument) {
  write("eula-accepted", "ca8fb0da9545\n");
  status_sources_set({[] { return true; }, [] { return true; }});
  EXPECT_EQ(setup_status_json(), std::string("{\"orvik\":") + kRendererProduct +
                                     ",\"updateMode\":\"ask\",\"eulaAccepted\":true,\"autoPending\":false,"
                                     "\"playing\":true,\"service\":true}");
  fs::remove(data_ + "/eula-accepted");
  status_sources_set({});
  EXPECT_EQ(setup_status_json(), std::string("{\"orvik\":") + kRendererProduct +
                                     ",\"updateMode\":\"ask\",\"eulaAccepted\":false,\"autoPending\":false,"
                                     "\"playing\":false,\"service\":false}");
}

TEST_F(StatusTest, LicenceAgreementMarker) {
  EXPECT_FALSE(licence_agreement_accepted());
  EXPECT_EQ(playback_block_reason(),
            "Licence agreement not accepted - please accept it on the System tab of the setup pages");
  fs::create_directories(data_ + "/eula-accepted");  // a folder of that name counts
  EXPECT_TRUE(licence_agreement_accepted());
  EXPECT_EQ(playback_block_reason(), "");
  // The folder has to go first, because a file cannot be opened for writing under a name a folder
  // holds.
  fs::remove(data_ + "/eula-accepted");
  write("eula-accepted", "");  // content is not read
  EXPECT_TRUE(licence_agreement_accepted());
}

TEST_F(StatusTest, UpdateNotice) {
  EXPECT_EQ(update_notice_text(), "");
  // The file is seconds old at most, far below the 120-second limit, so it counts as running
  // although no updater holds the mutex.
  write("updating.json", "{\"suite\":\"\",\"by\":\"System tab\"}");
  EXPECT_EQ(update_notice_text(), "an update");
  write("updating.json", "{\"suite\":\"0.9.0.1\"}");
  EXPECT_EQ(update_notice_text(), "0.9.0.1");
  // Valid JSON, but an array and not an object, so no update is reported.
  write("updating.json", "[]");
  EXPECT_EQ(update_notice_text(), "");
}

TEST_F(StatusTest, UpdateActionsPointToTheSystemTab) {
  std::string message;
  EXPECT_FALSE(update_install_moved(message));
  EXPECT_EQ(message, "updates are installed on the System tab");
  // Cleared so the second check cannot pass on text left by the first call.
  message.clear();
  EXPECT_FALSE(update_mode_moved("all", message));
  EXPECT_EQ(message, "updates are installed on the System tab");
}

}  // namespace
