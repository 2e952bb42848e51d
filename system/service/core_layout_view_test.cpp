/*
 * Checks the text searches against a sample layout with the renderer's spacing, then against
 * damaged fragments, the candidate table and a real file. Only the last test touches the data
 * folder; the others pass strings straight in, so a failure there points at the search and not at
 * file reading.
 */
#include "system/service/core_layout_view.h"

#include "system/service/testing/data_folder.h"

namespace systemsvc {
namespace {

// The renderer's layout file as it writes it: one member per line.
const char kLayout[] =
    "{\n"
    "  \"pinning\": true,\n"
    "  \"audio_core\": { \"automatic\": 2, \"chosen\": 3 },\n"
    "  \"cpu\": {\n"
    "    \"meets_minimum\": true,\n"
    "    \"signature\": \"0.0.1,1.0.1,2.1.1,3.1.1;audio=3\"\n"
    "  },\n"
    "  \"roles\": {\n"
    "    \"render\": [3],\n"
    "    \"engine\": [2, 3],\n"
    "    \"upnp\": [],\n"
    "    \"server\": [0, 1]\n"
    "  }\n"
    "}\n";

TEST(CoreLayoutView, ReadsTheMembersAsWritten) {
  const std::string t = kLayout;
  EXPECT_TRUE(core_layout_pinning_ok(t));
  EXPECT_EQ(core_layout_signature(t), "0.0.1,1.0.1,2.1.1,3.1.1");
  EXPECT_EQ(core_layout_list(t, "render"), (std::vector<unsigned>{3}));
  EXPECT_EQ(core_layout_list(t, "engine"), (std::vector<unsigned>{2, 3}));
  EXPECT_EQ(core_layout_list(t, "upnp"), (std::vector<unsigned>{}));
  EXPECT_EQ(core_layout_list(t, "server"), (std::vector<unsigned>{0, 1}));
  EXPECT_EQ(core_layout_list(t, "missing"), (std::vector<unsigned>{}));
  EXPECT_EQ(core_layout_number(t, "automatic", -1), 2);
  EXPECT_EQ(core_layout_number(t, "chosen", -1), 3);
  // The key exists but its value is no number, so the fallback comes back.
  EXPECT_EQ(core_layout_number(t, "pinning", -1), -1);
}

TEST(CoreLayoutView, PinningNeedsBothMembersInTheirExactForm) {
  EXPECT_FALSE(core_layout_pinning_ok("\"pinning\": true, \"meets_minimum\": false"));
  // One blank is missing after the first colon, which is enough to refuse.
  EXPECT_FALSE(core_layout_pinning_ok("\"pinning\":true, \"meets_minimum\": true"));
  EXPECT_FALSE(core_layout_pinning_ok(""));
}

TEST(CoreLayoutView, SignatureAndNumberEdges) {
  // The closing quote is missing, so the text is treated as cut off and nothing is returned.
  EXPECT_EQ(core_layout_signature("\"signature\": \"0.0.0"), "");
  EXPECT_EQ(core_layout_signature("\"signature\":\"0.0.0\""), "");
  // -1 differs from the fallback 7, which shows that the sign was read.
  EXPECT_EQ(core_layout_number("\"chosen\": -1", "chosen", 7), -1);
  EXPECT_EQ(core_layout_number("\"chosen\": x", "chosen", 7), 7);
  // A closing bracket before the opening one gives no list, although a valid one follows.
  EXPECT_EQ(core_layout_list("\"render\": ] [1]", "render"), (std::vector<unsigned>{}));
  EXPECT_EQ(core_layout_list("\"render\": [1, x, 2]", "render"), (std::vector<unsigned>{1}));
}

TEST(AudioCoreCandidates, Table) {
  struct Case {
    const char* signature;
    std::vector<unsigned> want;
  } cases[] = {
      {"0.0.1,1.0.1,2.1.1,3.1.1", {2, 3}},      // the first core's siblings stay with the system
      {"0.0.0,1.1.0,2.2.0,3.3.0", {1, 2, 3}},
      {"x,0.0.0,1.0.0,2.1.0", {2}},            // unreadable entries are skipped
      {"4.4.1,0.0.1,5.4.1", {0}},              // the first valid entry is the reference
      {"0.0", {}},
      {"", {}},
      {"0.0.0,1.1", {}},
  };
  // The signature is printed on failure, as it alone tells the table's rows apart.
  for (const auto& c : cases) EXPECT_EQ(audio_core_candidates(c.signature), c.want) << c.signature;
}

using CoreLayoutFile = testing::DataFolderTest;

TEST_F(CoreLayoutFile, MissingFileReadsEmpty) {
  EXPECT_EQ(core_layout_read(), "");
  // The same text must come back byte for byte.
  write("cpu-layout.json", kLayout);
  EXPECT_EQ(core_layout_read(), kLayout);
}

}  // namespace
}  // namespace systemsvc
