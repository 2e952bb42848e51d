#include "server/library/tag_values.h"

#include <type_traits>

#include "common/ini.h"
#include "server/library/tag_helpers.h"

namespace library {

const char* const kId3v1Genres[80] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop",
    "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game",
    "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative",
    "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial",
    "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40",
    "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave", "Psychedelic", "Rave",
    "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical",
    "Rock & Roll", "Hard Rock"};

namespace {

enum class Kind { Text, List, Number, RareText, RareList };

struct FieldName {
  const char* name;
  Kind kind;
  std::string TagBlock::*text;
  TextList TagBlock::*list;
  uint32_t TagBlock::*number;
  RareText RareTags::*rare_text;
  RareList RareTags::*rare_list;
};

template <class F>
constexpr FieldName field(const char* n, F TagBlock::*f) {
  if constexpr (std::is_same_v<F, std::string>) return {n, Kind::Text, f, nullptr, nullptr, nullptr, nullptr};
  else if constexpr (std::is_same_v<F, TextList>) return {n, Kind::List, nullptr, f, nullptr, nullptr, nullptr};
  else if constexpr (std::is_same_v<F, uint32_t>) return {n, Kind::Number, nullptr, nullptr, f, nullptr, nullptr};
}

template <class F>
constexpr FieldName rare_field(const char* n, F RareTags::*f) {
  if constexpr (std::is_same_v<F, RareText>) return {n, Kind::RareText, nullptr, nullptr, nullptr, f, nullptr};
  else return {n, Kind::RareList, nullptr, nullptr, nullptr, nullptr, f};
}

#define T(n, f) field(n, &TagBlock::f)
#define L(n, f) field(n, &TagBlock::f)
#define N(n, f) field(n, &TagBlock::f)
#define R(n, f) rare_field(n, &RareTags::f)
const FieldName kFields[] = {
    T("TITLE", title), T("ALBUM", album), L("ARTIST", artists), L("ALBUMARTIST", album_artists),
    L("ALBUM ARTIST", album_artists), L("ALBUM_ARTIST", album_artists), L("GENRE", genres),
    L("COMPOSER", composers), T("DATE", date), T("YEAR", date), T("ORIGINALDATE", date),
    N("TRACKNUMBER", track_number), N("TRACK", track_number), N("DISCNUMBER", disc_number),
    N("DISC", disc_number), R("CONDUCTOR", conductors), R("ORCHESTRA", orchestras), R("SOLOISTS", soloists),
    R("SOLOIST", soloists), R("ENSEMBLE", ensembles), R("CHOIR", choirs), R("PRODUCER", producers),
    R("ENGINEER", engineers), R("INVOLVEDPEOPLE", involved_people), R("INVOLVED PEOPLE", involved_people),
    R("INSTRUMENT", instruments), R("WORK", work), R("WORK--NAME", work), R("WORKNAME", work),
    R("MOVEMENT", movement), R("MOVEMENTNUMBER", movement), R("MOVEMENTNAME", movement_name),
    R("MOVEMENT NAME", movement_name), R("DISCSUBTITLE", disc_subtitle), R("SETSUBTITLE", disc_subtitle),
    R("STYLE", style), R("PERIOD", period), R("LABEL", label), R("ORGANIZATION", label),
    R("PUBLISHER", publisher), R("RECORDINGDATE", recording_date), R("RECORDINGLOCATION", recording_location),
    R("LOCATION", recording_location),
};
#undef T
#undef L
#undef N
#undef R

}  // namespace

void tag_block_set(TagBlock& block, std::string name, const std::string& value) {
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const FieldName& f : kFields) {
    if (name != f.name) continue;
    switch (f.kind) {
      case Kind::Text: tag_text_set_first(block.*(f.text), value); break;
      case Kind::List: tag_list_add(block.*(f.list), value); break;
      case Kind::Number: tag_number_set_first(block.*(f.number), value); break;
      case Kind::RareText: tag_text_set_first(block.more.edit().*(f.rare_text), value); break;
      case Kind::RareList: tag_list_add((block.more.edit().*(f.rare_list)).edit(), value); break;
    }
    return;
  }
}

void tag_text_set_first(std::string& field, const std::string& value) {
  if (!field.empty()) return;
  field = trim(value);
}

void tag_text_set_first(RareText& field, const std::string& value) {
  if (!field.empty()) return;
  field = trim(value);
}

uint32_t tag_number_parse(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  uint32_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && v <= 99999) {
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    ++i;
  }
  return v;
}

void tag_number_set_first(uint32_t& field, const std::string& text) {
  if (field == 0) field = tag_number_parse(text);
}

void tag_picture_offer(const platform::RandomFile& file, TagBlock& block, bool& front_taken, bool is_front,
                       uint64_t offset, uint64_t length) {
  if (front_taken) return;
  if (length < 8 || length > 0xFFFFFFFFull) return;
  if (block.picture_length != 0 && !is_front) return;
  unsigned char head[4];
  if (!file_read_at(file, offset, head, 4)) return;
  std::string type;
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF)
    type = "jpg";
  else if (head[0] == 0x89 && head[1] == 0x50 && head[2] == 0x4E && head[3] == 0x47)
    type = "png";
  else
    return;
  block.picture_offset = offset;
  block.picture_length = static_cast<uint32_t>(length);
  block.picture_type = type;
  if (is_front) front_taken = true;
}

void tag_block_fill_missing(TagBlock& into, const TagBlock& from) {
  auto text = [](auto& a, const auto& b) {
    if (a.empty()) a = b;
  };
  auto list = [](auto& a, const auto& b) {
    if (a.empty()) a = b;
  };
  text(into.title, from.title);
  text(into.album, from.album);
  text(into.date, from.date);
  list(into.artists, from.artists);
  list(into.album_artists, from.album_artists);
  list(into.genres, from.genres);
  list(into.composers, from.composers);
  if (into.track_number == 0) into.track_number = from.track_number;
  if (into.disc_number == 0) into.disc_number = from.disc_number;
  if (into.picture_length == 0) {
    into.picture_offset = from.picture_offset;
    into.picture_length = from.picture_length;
    into.picture_type = from.picture_type;
  }
  if (!from.more.empty()) {
    RareTags& more = into.more.edit();
    list(more.conductors, from.more->conductors);
    list(more.orchestras, from.more->orchestras);
    list(more.soloists, from.more->soloists);
    list(more.ensembles, from.more->ensembles);
    list(more.choirs, from.more->choirs);
    list(more.producers, from.more->producers);
    list(more.engineers, from.more->engineers);
    list(more.involved_people, from.more->involved_people);
    list(more.instruments, from.more->instruments);
    text(more.work, from.more->work);
    text(more.movement, from.more->movement);
    text(more.movement_name, from.more->movement_name);
    text(more.disc_subtitle, from.more->disc_subtitle);
    text(more.style, from.more->style);
    text(more.period, from.more->period);
    text(more.label, from.more->label);
    text(more.publisher, from.more->publisher);
    text(more.recording_date, from.more->recording_date);
    text(more.recording_location, from.more->recording_location);
    into.compact();
  }
}

namespace {

bool text_bound(std::string& t) {
  if (t.size() <= kTagTextMax) return false;
  size_t end = kTagTextMax;
  // Not inside a UTF-8 sequence: back over its continuation bytes.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80; ++i) --end;
  t.resize(end);
  t.shrink_to_fit();
  return true;
}

bool text_bound(RareText& t) { return !t.empty() && text_bound(t.edit()); }

}  // namespace

std::string tag_block_bound(TagBlock& b) {
  std::string cut;
  auto note = [&cut](bool was_cut, const char* name) {
    if (was_cut) cut += (cut.empty() ? "" : ", ") + std::string(name);
  };
  // A list keeps its first values while they come to no more than a text may
  // hold in all; a first value longer than that is cut as a text.
  auto plain_list = [](TextList& l) {
    bool shorter = false;
    size_t keep = 0;
    size_t total = 0;
    for (; keep < l.size(); ++keep) {
      if (keep == kTagValuesMax) {
        shorter = true;
        break;
      }
      if (total + l[keep].size() > kTagTextMax) {
        shorter = true;
        if (keep == 0) text_bound(l[keep++]);
        break;
      }
      total += l[keep].size();
    }
    if (shorter) {
      l.resize(keep);
      l.shrink_to_fit();
    }
    return shorter;
  };
  auto list = [&plain_list](auto& l) {
    if constexpr (std::is_same_v<std::decay_t<decltype(l)>, RareList>)
      return !l.empty() && plain_list(l.edit());
    else
      return plain_list(l);
  };
  note(text_bound(b.title), "title");
  note(text_bound(b.album), "album");
  note(text_bound(b.date), "date");
  note(list(b.artists), "artists");
  note(list(b.album_artists), "album artists");
  note(list(b.genres), "genres");
  note(list(b.composers), "composers");
  if (!b.more.empty()) {
    RareTags& more = b.more.edit();
    note(list(more.conductors), "conductors");
    note(list(more.orchestras), "orchestras");
    note(list(more.soloists), "soloists");
    note(list(more.ensembles), "ensembles");
    note(list(more.choirs), "choirs");
    note(list(more.producers), "producers");
    note(list(more.engineers), "engineers");
    note(list(more.involved_people), "involved people");
    note(list(more.instruments), "instruments");
    note(text_bound(more.work), "work");
    note(text_bound(more.movement), "movement");
    note(text_bound(more.movement_name), "movement name");
    note(text_bound(more.disc_subtitle), "disc subtitle");
    note(text_bound(more.style), "style");
    note(text_bound(more.period), "period");
    note(text_bound(more.label), "label");
    note(text_bound(more.publisher), "publisher");
    note(text_bound(more.recording_date), "recording date");
    note(text_bound(more.recording_location), "recording location");
  }
  note(text_bound(b.picture_type), "picture type");
  b.compact();
  return cut;
}

std::string latin1_to_utf8(const char* bytes, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

bool file_read_at(const platform::RandomFile& file, uint64_t offset, void* buffer, size_t n) {
  return file.read_at(offset, buffer, n);
}

}  // namespace library
