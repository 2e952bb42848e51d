// Answers written in pieces: the bytes of one escape of the whole, room that
// stays close to the size, and every byte of room asked of the meter first.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "server/foundation/xml.h"
#include "server/upnp/answer_text.h"

namespace server {
namespace {

// Grants bytes up to limit and adds up what it granted, so a test can hold that sum against the
// room a text says it has.
struct CountingMeter final : AnswerMeter {
  size_t taken = 0;
  size_t limit = std::numeric_limits<size_t>::max();
  bool take(size_t bytes) override {
    // Written as a subtraction because taken + bytes could wrap round when limit is the largest
    // size_t. A refusal leaves taken as it was.
    if (bytes > limit - taken) return false;
    taken += bytes;
    return true;
  }
};

std::string repeated(const std::string& unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Bytes from a small alphabet of what escaping treats apart: plain, the four
// entities, controls, valid multi-byte sequences and broken ones.
std::string mixed(size_t size, uint32_t seed) {
  static const char* const kUnits[] = {"a",        "Song ",    "<",        ">",        "&",        "\"",
                                       "\x01",     "\x7F",     "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x8E\xB5",
                                       "\xC3",     "\x80",     "\xE2\x82", "\xED\xA0\x80", "\xEF\xBF\xBE"};
  std::string out;
  uint32_t x = seed;
  while (out.size() < size) {
    // A linear congruential step modulo 2^32: one seed gives the same bytes on every run, so a
    // failure repeats. The unit is picked by the top eight bits, as the low bits of such a
    // generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    out += kUnits[(x >> 24) % (sizeof kUnits / sizeof kUnits[0])];
  }
  return out;
}

const std::string kItem =
    "<item id=\"F00000000000000a1\" parentID=\"F00000000000000a0\" restricted=\"1\"><dc:title>Song &amp; "
    "\xE6\x97\xA5</dc:title><res protocolInfo=\"http-get:*:audio/flac:*\">http://10.0.0.1:9400/media/"
    "00000000000000a1.flac</res></item>";

TEST(AnswerText, EscapedPiecesAreTheBytesOfOneEscape) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;  // appended one after the other
  } cases[] = {
      {"empty", {""}},
      {"small", {"plain text & <markup>"}},
      {"objects across pieces", std::vector<std::string>(20000, kItem)},
      {"one document of many pieces", {repeated(kItem, 20000)}},
      {"quotes only (six bytes each)", {std::string(300000, '"')}},
      {"a non-ASCII run longer than a piece", {"<a>" + repeated("\xE6\x97\xA5", 200000) + "</a>"}},
      {"broken sequences at the edges", {"\xC3", "\x80tail", "x\xE2\x82", "\xAC", repeated("\x80", 70000)}},
      {"mixed bytes", {mixed(3u << 20, 7)}},
      {"mixed parts", {mixed(100, 1), mixed(300000, 2), mixed(5, 3), mixed(1u << 20, 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingMeter meter;
    AnswerText text(&meter);
    std::string expected;
    for (const std::string& part : c.parts) {
      text.append_escaped(part);
      // Each part is escaped on its own here too. A sequence split over two parts, as "\xC3" and
      // "\x80tail", is therefore expected as two broken ones and not as one character.
      expected += xml_escape(part);
    }
    ASSERT_EQ(text.size(), expected.size());
    size_t sum = 0;
    for (const std::string& piece : text.pieces()) sum += piece.size();
    EXPECT_EQ(sum, expected.size());
    // Every byte of room was asked for, and little more is held than written.
    EXPECT_EQ(meter.taken, text.room());
    // Up to one piece the room grows by doubling and may be nearly twice the text, so the bound is
    // checked only past that size. It allows a sixteenth of the text and one unfilled last piece.
    if (expected.size() > kAnswerPiece) {
      EXPECT_LE(text.room(), expected.size() + expected.size() / 16 + kAnswerPiece);
    }
    EXPECT_EQ(std::move(text).joined(), expected);
  }
}

TEST(AnswerText, PlainTextsJoinedAndMoved) {
  const std::string big = mixed(700000, 9);
  struct Case {
    const char* name;
    bool reserve_first;
    size_t inner;  // bytes written into a second text that is moved in
  } cases[] = {
      {"small, one string", true, 3000},
      {"small, without reserving", false, 3000},
      {"a moved text of many pieces", true, big.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingMeter meter;
    AnswerText inner(&meter);
    inner.append_escaped(std::string_view(big).substr(0, c.inner));
    const std::string inner_text = xml_escape(big.substr(0, c.inner));
    AnswerText outer(&meter);
    // The 200 bytes cover the 13 of "<head>" and "</head>", so a small inner text is copied into
    // the piece made here instead of adding its own.
    if (c.reserve_first) outer.reserve(200 + inner.size());
    outer.append("<head>");
    outer.append(std::move(inner));
    EXPECT_TRUE(inner.empty());
    outer.append("</head>");
    const std::string expected = "<head>" + inner_text + "</head>";
    ASSERT_EQ(outer.size(), expected.size());
    // At six bytes for one, 3000 source bytes escape to 18000 at most, well under a piece. The
    // large case cannot stay one string, since reserve makes no more than one piece.
    if (c.reserve_first && c.inner < kAnswerPiece) {
      EXPECT_EQ(outer.pieces().size(), 1u);
    }
    std::string joined;
    for (const std::string& piece : std::move(outer).take_pieces()) joined += piece;
    EXPECT_EQ(joined, expected);
  }
  // Plain text longer than a piece is split, never lost.
  AnswerText plain;
  plain.append(big);
  plain.append(big);
  // Twice 700000 bytes at 262144 to a piece needs at least six pieces.
  EXPECT_GT(plain.pieces().size(), 2u);
  EXPECT_EQ(std::move(plain).joined(), big + big);
}

TEST(AnswerText, ARefusalComesBeforeTheRoomIsTaken) {
  // The first escaped slice is over 16000 bytes, so limits 0 and 5000 refuse the very first
  // request. At 1 MiB the refusal comes after whole pieces have been written.
  for (const size_t limit : {size_t(0), size_t(5000), size_t(1) << 20}) {
    SCOPED_TRACE(limit);
    CountingMeter meter;
    meter.limit = limit;
    AnswerText text(&meter);
    EXPECT_THROW(text.append_escaped(repeated(kItem, 30000)), AnswerRefused);
    EXPECT_LE(meter.taken, limit);
    EXPECT_LE(text.room(), limit);
    std::string grown = "abc";
    CountingMeter none;
    none.limit = 0;
    EXPECT_THROW(answer_grow(&none, grown, 1u << 20), AnswerRefused);
    // The meter is asked before the larger string is allocated, so a refusal leaves both the text
    // and its room untouched.
    EXPECT_EQ(grown, "abc");
    EXPECT_LT(grown.capacity(), size_t(1) << 20);
  }
  // No meter: no bound.
  std::string free_text;
  answer_grow(nullptr, free_text, 1u << 20);
  EXPECT_GE(free_text.capacity(), size_t(1) << 20);
}

}  // namespace
}  // namespace server
