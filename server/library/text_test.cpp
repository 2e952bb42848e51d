/*
 * Checks the text helpers, media ids and disc-number parsing against fixed expected values. Most
 * tests walk a table of cases and stream the input into the failure message, so that a failing row
 * can be told from the others. The tests do not depend on each other. Where two ways lead to one
 * answer, such as the two id functions or the search in place and the search in a copy, both are
 * checked on the same rows.
 */
#include "server/library/text.h"

#include <gtest/gtest.h>

#include "server/library/disc_names.h"
#include "server/library/ids.h"

namespace library {
namespace {

TEST(CaseFolding, LowerCasesEachUnitOfThePlane) {
  struct Case {
    char16_t in, out;
  } cases[] = {
      {u'A', u'a'},     {u'Z', u'z'},     {u'a', u'a'},     {u'0', u'0'},
      {0x00C4, 0x00E4},  // Ä
      {0x00DE, 0x00FE},  // Þ
      {0x0178, 0x00FF},  // Ÿ
      {0x0130, 0x0069},  // İ folds to i (one unit)
      {0x0391, 0x03B1},  // Greek Alpha
      {0x0416, 0x0436},  // Cyrillic Zhe
      {0x0100, 0x0101},  // Ā, in a run of every second unit
      {0x0101, 0x0101},
      {0x10A0, 0x2D00},  // Georgian
      {0xFF21, 0xFF41},  // full-width A
      {0x00DF, 0x00DF},  // ß has no one-unit lower case of its own
      {0xD800, 0xD800},  // surrogates stay
  };
  for (const Case& c : cases) EXPECT_EQ(lower_unit(c.in), c.out) << std::hex << unsigned(c.in);
  // Each unit folds without regard to its neighbours, so a capital sigma gives σ wherever it
  // stands in a word.
  EXPECT_EQ(lower_utf8("BJÖRK Ärzte ΣΟΦΊΑ"), "björk ärzte σοφία");
}

// In "x01y" against "x1z" the digit runs are equal in value, so the letters after them decide. In
// "1.flac" against "1a.flac" the full stop sorts before the letter.
TEST(NaturalOrder, DigitRunsByValueLettersWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"Track 2", "Track 10", -1}, {"track 10", "Track 9", 1}, {"abc", "ABC", 0},  {"a", "b", -1},
      {"Artist 2", "Artist 10", -1}, {"007", "7", 0},         {"x01y", "x1z", -1}, {"", "a", -1},
      {"äpfel", "Äpfel", 0},        {"Ölf", "Zoo", 1},        {"9 x", "10 x", -1}, {"1.flac", "1a.flac", -1},
  };
  for (const Case& c : cases) {
    const int got = natural_compare_utf8(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, because a sort needs an order that agrees with
    // itself.
    const int back = natural_compare_utf8(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Utf8, ConversionsReplaceWhatIsMalformed) {
  EXPECT_EQ(utf8_from_wide(utf8_to_wide("a\xF0\x9F\x8E\xB5z")), "a\xF0\x9F\x8E\xB5z");  // outside the plane
  // The letter is one unit and the character outside the plane is a pair, three in all.
  EXPECT_EQ(utf8_to_wide("a\xF0\x9F\x8E\xB5").size(), 3u);
  EXPECT_EQ(utf8_from_wide(utf8_to_wide("\xC3")), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_from_wide(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_TRUE(utf8_valid("Björk \xEF\xBF\xBD"));
  EXPECT_FALSE(utf8_valid("\xC0\x80"));      // overlong
  EXPECT_FALSE(utf8_valid("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(utf8_valid("caf\xE9"));       // ISO-8859-1
}

// Values computed independently (FNV-1a 64 over the folded UTF-16LE bytes).
TEST(MediaIds, MatchIndependentValues) {
  struct Case {
    const char* path;
    uint64_t id;
  } cases[] = {
      {"/music/A.flac", 0xbe43028e2f366d05ull},
      {"/MUSIC/a.FLAC", 0xbe43028e2f366d05ull},
      {"/music/\xC3\x84rzte/\xC3\x9C" "ber.flac", 0xccbcd50e8970c47full},
      {"/music/Bj\xC3\xB6rk/Homogenic/01 Hunter.flac", 0x2fd4bd6bb5de4461ull},
      {"", 0x14650fb0739d0383ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(library_path_id(utf8_to_wide(c.path)), c.id) << c.path;
    EXPECT_EQ(library_id_from_utf8(c.path), c.id) << c.path;
  }
  EXPECT_EQ(library_id_from_utf8("Nordlys"), library_id_from_utf8("NORDLYS"));
  EXPECT_EQ(id_hex(0x1b1242663c3b3d92ull), "1b1242663c3b3d92");
  EXPECT_EQ(id_hex(1), "0000000000000001");
}

// The rest is the text without the disc part, or the whole text when no disc is found. "CD 0" is a
// case apart: the number is 0 yet the rest is empty, so a caller has to look at both results.
TEST(DiscNumbers, FoundInFolderNamesAndTitles) {
  struct Case {
    const char16_t* text;
    uint32_t disc;
    const char16_t* rest;
  } cases[] = {
      {u"CD1", 1, u""},
      {u"cd 1", 1, u""},
      {u"Disc-1", 1, u""},
      {u"disk #1", 1, u""},
      {u"CD1 of 2", 1, u""},
      {u"Album Name - Disc 2", 2, u"Album Name"},
      {u"Album Name (CD 2)", 2, u"Album Name"},
      {u"Album Name [disc 2 of 3]", 2, u"Album Name"},
      {u"Album Name CD2", 2, u"Album Name"},
      {u"Night Songs - Disc 2", 2, u"Night Songs"},
      {u"Greatest Hits (Disc 1)", 1, u"Greatest Hits"},
      {u"CD1 Bonus", 1, u"Bonus"},
      {u"CD10", 10, u""},
      {u"CD100", 0, u"CD100"},
      {u"CDs", 0, u"CDs"},
      {u"Discography", 0, u"Discography"},
      {u"CD 0", 0, u""},
      {u"Plain Album", 0, u"Plain Album"},
  };
  for (const Case& c : cases) {
    std::u16string rest;
    EXPECT_EQ(disc_number_from_text(c.text, &rest), c.disc) << utf8_from_wide(c.text);
    EXPECT_EQ(utf8_from_wide(rest), utf8_from_wide(c.rest)) << utf8_from_wide(c.text);
  }
  // A long title is not searched, and costs no deep recursion.
  std::u16string long_text(100000, u'-');
  long_text += u"CD2";
  EXPECT_EQ(disc_number_from_text(long_text), 0u);
}

TEST(DiscNumbers, LabelsPathsAndYears) {
  EXPECT_EQ(trim_separators(u"(2011 Remaster)"), u"2011 Remaster");
  EXPECT_EQ(trim_separators(u"--"), u"");
  EXPECT_EQ(folder_label_clean(u"Night Songs (Deluxe Edition)", u"night songs", u""), u"Deluxe Edition");
  EXPECT_EQ(folder_label_clean(u"Nordlys - Night Songs [24-96]", u"night songs", u"nordlys"), u"24-96");
  // A bracket left open is dropped when it starts the label, but closed when words stand before
  // it, as in the next case.
  EXPECT_EQ(folder_label_clean(u"Night Songs (Remaster", u"night songs", u""), u"Remaster");
  EXPECT_EQ(folder_label_clean(u"Live (Tokyo", u"", u""), u"Live (Tokyo)");
  const auto parts = path_components("D:/Music//Album");
  // The doubled slash gives no empty part between "Music" and "Album".
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], u"D:");
  EXPECT_EQ(parts[2], u"Album");
  // A year is taken when the date begins with it; a date that ends with the year, or has fewer
  // than four digits, gives an empty text.
  EXPECT_EQ(year_from_date("2003-04-05"), "2003");
  EXPECT_EQ(year_from_date("03/04/2003"), "");
  EXPECT_EQ(year_from_date("200"), "");
}

// The search in place (ASCII texts) answers as the search in a lower-cased copy.
TEST(LowerContains, AnswersAsALowerCasedCopy) {
  struct Case {
    std::string text, needle;
    bool found;
  } cases[] = {
      {"Song 17", "song 1", true},    {"Song 17", "SONG 17", true}, {"Song 17", "ong 17 ", false},
      {"Song 17", "", true},          {"", "a", false},              {"ab", "abc", false},
      {"aab", "ab", true},            {"Kelvin", "kel", true},       {"Ça va", "ça", true},
      {"ÇA VA", "ça v", true},        {"Émile Ötzi", "ötz", true},   {"Ötzi", "otz", false},
      {"plain ascii", "é", false},    {"a\x7F", "\x7F", true},
  };
  for (const Case& c : cases) {
    const std::u16string needle = lower_copy(utf8_to_wide(c.needle));
    EXPECT_EQ(lower_contains(c.text, needle), c.found) << c.text << " / " << c.needle;
    // The answer is also held against a plain find in the folded copy, so the two searches are
    // compared directly and not just through the table.
    EXPECT_EQ(lower_contains(c.text, needle), lower_copy(utf8_to_wide(c.text)).find(needle) != std::u16string::npos)
        << c.text << " / " << c.needle;
  }
}

}  // namespace
}  // namespace library
