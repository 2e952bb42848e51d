/*
 * Checks the record, the marker and the status text through real files in the data folder that the
 * fixture provides. Some tests write a record by hand to see how it is judged, others accept
 * through the public functions and inspect the files left behind. The marker is checked next to
 * the record, since it decides whether the renderer plays.
 */
#include "system/service/eula.h"

#include "common/json.h"
#include "system/service/testing/data_folder.h"

namespace systemsvc {
namespace {

using Eula = testing::DataFolderTest;

TEST_F(Eula, RecordTable) {
  struct Case {
    const char* record;
    bool accepted;
    const char* at;
  } cases[] = {
      {"{\"version\":\"ca8fb0da9545\",\"accepted\":\"2026-01-02T03:04Z\",\"from\":\"10.0.0.2\"}\n", true,
       "2026-01-02T03:04Z"},
      {"{\"version\":\"1\"}", true, ""},  // an older agreement still counts
      {"{\"version\":\"ca8fb0da9545\",\"accepted\":\"\",\"from\":\"the installer\"}\n", true, ""},
      {"{\"version\": \"ca8fb0da9545\"}", false, ""},  // blanks: not the exact form
      {"{\"version\":\"\"}", false, ""},
      {"", false, ""},
      {"garbage", false, ""},
  };
  for (const auto& c : cases) {
    write("eula.json", c.record);
    // Filled beforehand, so the rows expecting an empty time show that the old text is cleared.
    std::string at = "old";
    EXPECT_EQ(eula_record_read(&at), c.accepted) << c.record;
    EXPECT_EQ(at, c.at) << c.record;
  }
}

TEST_F(Eula, OnlyTheFirst4096BytesAreRead) {
  // The version is in its exact form but starts after 5000 blanks, beyond the limit, so only the
  // cut makes it unaccepted.
  write("eula.json", "{" + std::string(5000, ' ') + "\"version\":\"ca8fb0da9545\"}");
  EXPECT_FALSE(eula_record_read());
}

TEST_F(Eula, FreshComputerHasNoMarkerAndAnswersNotAccepted) {
  eula_marker_update();
  EXPECT_FALSE(exists("eula-accepted"));
  JsonValue doc;
  ASSERT_TRUE(json_parse(eula_status_json(), doc));
  // The default is the opposite of the expected value, so a missing member fails the test too.
  EXPECT_FALSE(json_get_bool(doc, "accepted", true));
  EXPECT_EQ(json_get_string(doc, "acceptedAt"), "");
  EXPECT_EQ(json_get_string(doc, "version"), "ca8fb0da9545");
  EXPECT_NE(json_get_string(doc, "html").find("Licence"), std::string::npos);
}

TEST_F(Eula, AcceptingWritesTheRecordInItsFormAndTheMarker) {
  ASSERT_TRUE(eula_accept("192.168.1.20"));
  const std::string record = read("eula.json");
  EXPECT_EQ(record.rfind("{\"version\":\"ca8fb0da9545\",\"accepted\":\"", 0), 0u) << record;
  EXPECT_NE(record.find("\",\"from\":\"192.168.1.20\"}\n"), std::string::npos) << record;
  EXPECT_EQ(read("eula-accepted"), "ca8fb0da9545\n");
  JsonValue doc;
  ASSERT_TRUE(json_parse(eula_status_json(), doc));
  EXPECT_TRUE(json_get_bool(doc, "accepted", false));
  // Ten characters for the date, a T, five for the time and a Z make 17.
  EXPECT_EQ(json_get_string(doc, "acceptedAt").size(), 17u);
}

TEST_F(Eula, MarkerFollowsTheRecord) {
  write("eula-accepted", "stale\n");
  eula_marker_update();
  EXPECT_FALSE(exists("eula-accepted"));  // no record: the marker goes
  write("eula.json", "{\"version\":\"1\"}");
  eula_marker_update();
  // The marker carries the current agreement's version, although the record names version 1.
  EXPECT_EQ(read("eula-accepted"), "ca8fb0da9545\n");  // deleted by hand: back at the next start
}

TEST_F(Eula, InstallerCarryOver) {
  eula_installer_carry_over("0.4.0.4");
  EXPECT_EQ(read("eula.json"),
            "{\"version\":\"ca8fb0da9545\",\"accepted\":\"\",\"from\":\"the installer of suite 0.4.0.4\"}\n");
  EXPECT_TRUE(exists("eula-accepted"));
  // An existing record is kept.
  write("eula.json", "{\"version\":\"1\",\"accepted\":\"2020-01-01T00:00Z\"}");
  // Must change nothing: the record names another version but counts as accepted.
  eula_installer_carry_over("9");
  EXPECT_EQ(read("eula.json"), "{\"version\":\"1\",\"accepted\":\"2020-01-01T00:00Z\"}");
}

TEST_F(Eula, CarryOverWithoutVersion) {
  eula_installer_carry_over("");
  EXPECT_NE(read("eula.json").find("\"from\":\"the installer\"}"), std::string::npos);
}

TEST_F(Eula, AFailedWriteFailsTheAcceptanceAndKeepsTheMarkerInLine) {
  // The record's place is taken by a folder: the write cannot replace it.
  std::filesystem::create_directories(path("eula.json/x"));
  EXPECT_FALSE(eula_accept("10.0.0.1"));
  // No readable record exists, so the update that follows the failed write leaves no marker.
  EXPECT_FALSE(exists("eula-accepted"));
}

}  // namespace
}  // namespace systemsvc
