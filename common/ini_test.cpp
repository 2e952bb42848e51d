/*
 * Checks the INI helpers against literal inputs and exact results, from single values through
 * whole texts to files on disk. Number and line cases sit in tables walked by a loop, and the
 * failing text, value or index is printed with the mismatch. Tests that write files each make
 * their own temporary folder, so they share no state and can run in any order.
 */
#include "common/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Owns one test's folder. The destructor removes it with all its contents, also when a failed
// ASSERT returns early. Keep it as a local and don't copy it, since each copy would delete the
// same folder.
struct TempDir {
    std::string path;
    TempDir() {
        // A writable array is needed because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/orvik-ini-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::string slurp(const std::string& path) {
    std::string text;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns a string. After a failed read the caller gets empty text.
    EXPECT_TRUE(ini_read_file(path, text));
    return text;
}

TEST(IniText, TrimAndBool) {
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \t\r\n"), "");
    EXPECT_EQ(trim(""), "");
    for (const char* t : {"1", "true", "yes", "on"}) EXPECT_TRUE(parse_bool(t)) << t;
    // " 1" is false because parse_bool doesn't trim; values from ini_parse arrive already trimmed.
    for (const char* f : {"0", "TRUE", "Yes", "On", " 1", "2", "", "off"}) EXPECT_FALSE(parse_bool(f)) << f;
}

TEST(IniText, PathBeside) {
    EXPECT_EQ(path_beside("/a/b/OrvikRenderer.ini", "x.log"), "/a/b/x.log");
    EXPECT_EQ(path_beside("C:\\a\\b.ini", "x.log"), "C:\\a\\x.log");
    EXPECT_EQ(path_beside("b.ini", "x.log"), "x.log");
    EXPECT_FALSE(exe_dir().empty());
    EXPECT_NE(exe_dir().back(), '/');
}

TEST(IniNumbers, LeadingInteger) {
    // The lowest int is written as -2147483647 - 1 because the literal 2147483648 doesn't fit in
    // an int before the minus applies.
    struct Case { const char* text; int want; } cases[] = {
        {"8300", 8300}, {"8300x", 8300}, {"  -12abc", -12}, {"+7", 7}, {"", 0}, {"x1", 0},
        {"-", 0}, {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}, {"1.9", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(ini_parse_int(c.text), c.want) << c.text;
}

TEST(IniNumbers, LeadingDouble) {
    struct Case { const char* text; double want; size_t used; } cases[] = {
        {"-3", -3.0, 2}, {"0.7071", 0.7071, 6}, {"1e3x", 1000.0, 3}, {"1e", 1.0, 1},
        {".5", 0.5, 2}, {"5.", 5.0, 2}, {"-1.5dB", -1.5, 4}, {"abc", 0.0, 0}, {"", 0.0, 0},
        {"inf", 0.0, 0}, {"nan", 0.0, 0}, {"0x10", 0.0, 1}, {"+2.25", 2.25, 5},
    };
    for (const auto& c : cases) {
        // No case expects 99, so a parser that left used unset would fail even where 0 is wanted.
        size_t used = 99;
        EXPECT_DOUBLE_EQ(ini_parse_double(c.text, &used), c.want) << c.text;
        EXPECT_EQ(used, c.used) << c.text;
    }
    double v = 0;
    EXPECT_TRUE(ini_parse_double_whole("-6.5", v));
    EXPECT_EQ(v, -6.5);
    EXPECT_FALSE(ini_parse_double_whole("-6.5 dB", v));
    EXPECT_FALSE(ini_parse_double_whole("", v));
    EXPECT_FALSE(ini_parse_double_whole("x", v));
}

TEST(IniNumbers, FormatDouble) {
    // -0.0 compares equal to 0.0, so only the formatted text can show a lost or kept sign.
    // 1234.56789 is rounded to six significant digits.
    struct Case { double v; const char* want; } cases[] = {
        {-3.0, "-3"}, {-1.5, "-1.5"}, {0.7071, "0.7071"}, {18.0, "18"}, {1000.0, "1000"},
        {0.0, "0"}, {-0.0, "0"}, {20000.0, "20000"}, {1234.56789, "1234.57"}, {0.1, "0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(ini_format_double(c.v), c.want) << c.v;
}

TEST(IniNumbers, SplitList) {
    using V = std::vector<std::string>;
    EXPECT_EQ(ini_split_list("peak, 1000 ,0,0.7"), (V{"peak", "1000", "0", "0.7"}));
    // Three commas make four items, so the trailing comma yields an empty last one.
    EXPECT_EQ(ini_split_list("on,18,24,"), (V{"on", "18", "24", ""}));
    EXPECT_EQ(ini_split_list(""), (V{""}));
}

TEST(IniParse, LineKinds) {
    const std::string text =
        "\xEF\xBB\xBF"
        "top=1\n"
        "# comment=1\n"
        "  ; also a comment\n"
        "\n"
        "[ UPnP ]\r\n"
        "  key  =  value with = sign  \r\n"
        "no equals sign here\n"
        "[DAC My DAC]extra]\n"
        "[unclosed\n"
        "=empty key\n"
        "last=no newline";
    const auto lines = ini_parse(text);
    // Must stop the test on a mismatch, since the loop below indexes want by the size of lines.
    ASSERT_EQ(lines.size(), 7u);
    using K = IniLine::Kind;
    struct Want { K kind; const char* name; const char* value; int line; } want[] = {
        {K::Pair, "top", "1", 1},
        {K::Section, "UPnP", "", 5},
        {K::Pair, "key", "value with = sign", 6},
        {K::Section, "DAC My DAC]extra", "", 8},
        {K::Section, "unclosed", "", 9},
        {K::Pair, "", "empty key", 10},
        {K::Pair, "last", "no newline", 11},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].kind, want[i].kind) << i;
        EXPECT_EQ(lines[i].name, want[i].name) << i;
        EXPECT_EQ(lines[i].value, want[i].value) << i;
        EXPECT_EQ(lines[i].line, want[i].line) << i;
    }
    EXPECT_TRUE(ini_parse("").empty());
    EXPECT_TRUE(ini_parse("\n\n#x\n").empty());
}

TEST(IniWrite, LineBreaksNeverAddLines) {
    EXPECT_TRUE(ini_value_safe("plain value"));
    EXPECT_FALSE(ini_value_safe("a\nb"));
    EXPECT_FALSE(ini_value_safe("a\rb"));
    EXPECT_EQ(ini_value_cut("name\r\nudn=uuid:evil"), "name");
    EXPECT_EQ(ini_value_cut("name\nx"), "name");
    // Uncut, this value would read back as an extra section and an extra key.
    EXPECT_EQ(ini_pair_line("friendlyName", "a\r\n[DAC x]\nlatencyMs=1"), "friendlyName=a\n");
    const auto lines = ini_parse(ini_pair_line("k", "v\nother=1"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value, "v");
}

TEST(IniWrite, AtomicReplaceKeepsModeAndLeavesNoTemp) {
    TempDir dir;
    const std::string path = dir.path + "/x.ini";
    ASSERT_TRUE(ini_write_atomic(path, "a=1\n"));
    EXPECT_EQ(slurp(path), "a=1\n");
    // Sets a mode that a newly created file would not normally have, so finding 0600 after the
    // second write shows that it was carried over.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(ini_write_atomic(path, "a=2\n"));
    EXPECT_EQ(slurp(path), "a=2\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(IniWrite, FailedReplaceKeepsOldFile) {
    TempDir dir;
    // The target is a non-empty folder: the move must fail and nothing be lost.
    const std::string path = dir.path + "/target";
    std::filesystem::create_directory(path);
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // write is tried.
    std::ofstream(path + "/keep") << "x";
    EXPECT_FALSE(ini_write_atomic(path, "a=1\n"));
    EXPECT_TRUE(std::filesystem::exists(path + "/keep"));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // Here the parent folder doesn't exist, so the temporary file can't even be created; the case
    // above fails later, at the move.
    EXPECT_FALSE(ini_write_atomic(dir.path + "/missing/x.ini", "a=1\n"));
}

TEST(IniRead, MissingFile) {
    // Filled beforehand to show that a failed read doesn't clear the output.
    std::string text = "unchanged";
    EXPECT_FALSE(ini_read_file("/nonexistent/orvik/x.ini", text));
    EXPECT_EQ(text, "unchanged");
}

}  // namespace
