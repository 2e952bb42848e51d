/*
 * Turns the boxes of an MP4 index into one audio track, and the runs of a fragment header into
 * samples with file offsets. An index is walked box by box: the first audio track is taken, its
 * tables are gathered as views into the input and then expanded to one size and one offset per
 * sample. A fragment needs that track for its id and its default size and duration. Errors travel
 * up as static texts through one shared reason pointer, which nested parsers also test to stop
 * early.
 */
#include "renderer/engine/decoders/mp4_index.h"

#include <cstring>
#include <new>

namespace {

// Big-endian reads without a bounds check: the caller has to prove first that the bytes are there.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// Walks the boxes of one level.
struct BoxWalk {
  const uint8_t* p;
  size_t n;
  // Start of the next box. It grows by sizes already checked against n - pos, so that subtraction
  // cannot wrap.
  size_t pos = 0;
  // The next box: type, payload and payload length; false at the end of the level.
  bool next(const uint8_t** payload, size_t* len, char type[5]) {
    if (n - pos < 8) return false;
    const uint8_t* b = p + pos;
    uint64_t size = be32(b);
    size_t header = 8;
    // A size of 1 means the real size follows the type as 64 bits; a size of 0 means the box runs
    // to the end of its level.
    if (size == 1) {
      if (n - pos < 16) return false;
      size = be64(b + 8);
      header = 16;
    } else if (size == 0) {
      size = n - pos;
    }
    // A size below the header would make the payload length wrap. A bad size ends the walk just as
    // a clean end does, so callers cannot tell the two apart.
    if (size < header || size > n - pos) return false;
    memcpy(type, b + 4, 4);
    type[4] = 0;
    *payload = b + header;
    *len = size_t(size) - header;
    pos += size_t(size);
    return true;
  }
};

bool is(const char* type, const char* want) { return memcmp(type, want, 4) == 0; }

// View of one table box inside the input, owning nothing. The flag tells a missing box from an
// empty one.
struct Boxes {
  const uint8_t* p = nullptr;
  size_t n = 0;
  bool have = false;
};

// ES descriptor length: 1 to 4 bytes of 7 bits.
bool desc_len(const uint8_t* p, size_t n, size_t* pos, uint32_t* len) {
  // The top bit of a byte says another follows: 0x81 0x05 gives 1 << 7 | 5 = 133. A fourth byte
  // ends the number even with its top bit set.
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (*pos >= n) return false;
    uint8_t b = p[(*pos)++];
    v = v << 7 | (b & 0x7F);
    if (!(b & 0x80)) {
      *len = v;
      return true;
    }
  }
  *len = v;
  return true;
}

// Steps through three nested descriptors, tags 3, 4 and 5, each expected right after the fixed
// fields of the one around it. The codec is set last, so a failure leaves it at MP4_CODEC_NONE.
bool parse_esds(const uint8_t* p, size_t n, Mp4Track* t, const char** reason) {
  size_t pos = 4;
  uint32_t len = 0;
  if (pos >= n || p[pos++] != 3 || !desc_len(p, n, &pos, &len) || len > n - pos) {
    *reason = "esds: no ES descriptor";
    return false;
  }
  if (n - pos < 3) {
    *reason = "esds: no ES descriptor";
    return false;
  }
  pos += 2;
  uint8_t flags = p[pos++];
  // The three optional fields must be skipped in this order. These skips may carry pos past n, so
  // it is compared with n again before the next read.
  if (flags & 0x80) pos += 2;
  if (flags & 0x40) {
    if (pos >= n) {
      *reason = "esds: no ES descriptor";
      return false;
    }
    pos += 1 + p[pos];
  }
  if (flags & 0x20) pos += 2;
  if (pos >= n || p[pos++] != 4 || !desc_len(p, n, &pos, &len) || len < 13 || len > n - pos) {
    *reason = "esds: no decoder config";
    return false;
  }
  uint8_t object = p[pos];
  if (object == 0x69 || object == 0x6B) {
    *reason = "MP3 in MP4 is not supported";
    return false;
  }
  if (object != 0x40 && object != 0x66 && object != 0x67 && object != 0x68) {
    *reason = "not AAC";
    return false;
  }
  // The decoder config has 13 fixed bytes: object type 1, stream type 1, buffer size 3 and two bit
  // rates of 4 each.
  pos += 13;
  // The limit of 64 is the size of the setup array that the copy below fills.
  if (pos >= n || p[pos++] != 5 || !desc_len(p, n, &pos, &len) || len < 1 || len > 64 || len > n - pos) {
    *reason = "esds: no AudioSpecificConfig";
    return false;
  }
  memcpy(t->setup, p + pos, len);
  t->setupLength = len;
  t->codec = MP4_CODEC_AAC;
  return true;
}

// Searches the children of a sample entry (or of its "wave").
bool parse_entry_boxes(const uint8_t* p, size_t n, Mp4Track* t, const char** reason, bool top) {
  BoxWalk w{p, n};
  const uint8_t* b;
  size_t len;
  char type[5];
  while (w.next(&b, &len, type)) {
    if (is(type, "esds")) return parse_esds(b, len, t, reason);
    // 4 bytes of version and flags plus the 24 of the configuration make 28. A shorter box is
    // passed over and the walk goes on.
    if (is(type, "alac") && len > 27) {
      memcpy(t->setup, b + 4, 24);
      t->setupLength = 24;
      t->codec = MP4_CODEC_ALAC;
      return true;
    }
    // QuickTime files may put the set-up box inside a "wave" box. Passing false for top limits the
    // search to one such level.
    if (top && is(type, "wave") && parse_entry_boxes(b, len, t, reason, false)) return true;
    // A nested parser that failed has left its reason; going on could hide it behind a later box.
    if (*reason) return false;
  }
  return false;
}

bool parse_stsd(const uint8_t* p, size_t n, Mp4Track* t, const char** reason) {
  if (n < 8 || be32(p + 4) == 0) {
    *reason = "stsd: no sample entry";
    return false;
  }
  // Just the first sample entry is looked at, whatever the count says.
  const uint8_t* e = p + 8;
  size_t left = n - 8;
  if (left < 8) {
    *reason = "stsd: bad sample entry";
    return false;
  }
  uint64_t size = be32(e);
  // The 8-byte header and 28 bytes of fixed sound fields must fit; the reads up to e + 34 below
  // rely on it.
  if (size > left || size < 8 + 28) {
    *reason = "stsd: bad sample entry";
    return false;
  }
  char type[5] = {};
  memcpy(type, e + 4, 4);
  if (is(type, "enca")) {
    *reason = "encrypted (DRM) audio";
    return false;
  }
  if (!is(type, "mp4a") && !is(type, "alac")) {
    *reason = "not AAC or ALAC";
    return false;
  }
  uint16_t version = be16(e + 16);
  t->entryChannels = be16(e + 24);
  // The rate is 16.16 fixed point, and this reads its upper half, the whole Hz.
  t->entryRate = be16(e + 32);
  // QuickTime version 1 entries add 16 bytes to the 28 fixed ones, and version 2 entries add 36,
  // before the child boxes start.
  size_t child = 8 + (version == 1 ? 44 : version == 2 ? 64 : 28);
  if (child > size) {
    *reason = "stsd: bad sample entry";
    return false;
  }
  if (parse_entry_boxes(e + child, size_t(size) - child, t, reason, true)) return true;
  if (!*reason) *reason = "no codec set-up in the sample entry";
  return false;
}

// Sizes are expanded first because the offsets are running sums of them within each chunk.
// Durations stay as runs.
bool build_tables(const Boxes& stsz, const Boxes& stz2, const Boxes& stsc, const Boxes& stco, const Boxes& co64,
                  const Boxes& stts, Mp4Track* t, const char** reason, uint64_t file_size) {
  uint32_t count = 0;
  try {
    if (stsz.have) {
      if (stsz.n < 12) return *reason = "stsz: bad", false;
      uint32_t fixed = be32(stsz.p + 4);
      count = be32(stsz.p + 8);
      // With a fixed size the box holds no per-sample bytes, so its length does not bound the
      // count. This cap and the file size below do, before memory is taken.
      if (count > kMp4MaxCount) return *reason = "stsz: bad", false;
      if (fixed == 0 && stsz.n < 12 + 4 * uint64_t(count)) return *reason = "stsz: bad", false;
      // Samples of varying size are counted as one byte each here, so the test limits just their
      // number.
      if (file_size && uint64_t(count) * (fixed ? fixed : 1) > file_size) return *reason = "stsz: bad", false;
      t->sizes.resize(count);
      for (uint32_t i = 0; i < count; ++i) t->sizes[i] = fixed ? fixed : be32(stsz.p + 12 + 4 * size_t(i));
    } else if (stz2.have) {
      if (stz2.n < 12) return *reason = "stz2: bad", false;
      uint32_t field = stz2.p[7];
      count = be32(stz2.p + 8);
      // The bit count is rounded up to bytes: 5 samples of 4 bits are 20 bits and need 3 bytes.
      if (count > kMp4MaxCount || (field != 4 && field != 8 && field != 16) ||
          stz2.n < 12 + (uint64_t(count) * field + 7) / 8)
        return *reason = "stz2: bad", false;
      t->sizes.resize(count);
      const uint8_t* d = stz2.p + 12;
      // Two 4-bit sizes share a byte, the earlier in the high half: 0x3A gives 3, then 10.
      for (uint32_t i = 0; i < count; ++i)
        t->sizes[i] = field == 16 ? be16(d + 2 * size_t(i))
                      : field == 8 ? d[i]
                                   : (i & 1 ? d[i / 2] & 0x0F : d[i / 2] >> 4);
    } else {
      return *reason = "no sample sizes", false;
    }
    t->sampleCount = count;
    if (stts.have) {
      if (stts.n < 8) return *reason = "stts: bad", false;
      uint32_t entries = be32(stts.p + 4);
      if (entries > kMp4MaxCount || stts.n < 8 + 8 * uint64_t(entries)) return *reason = "stts: bad", false;
      t->stts.resize(entries);
      uint64_t total = 0;
      for (uint32_t i = 0; i < entries; ++i) {
        t->stts[i] = {be32(stts.p + 8 + 8 * size_t(i)), be32(stts.p + 12 + 8 * size_t(i))};
        total += uint64_t(t->stts[i].count) * t->stts[i].delta;
      }
      // The sum of the runs stands in only when the media header gave no duration.
      if (t->mediaDuration == 0) t->mediaDuration = total;
    }
    // No samples is not an error here: a fragmented file keeps them in its fragments, and
    // parse_index decides whether that applies.
    if (count == 0) return true;
    const Boxes& chunks = co64.have ? co64 : stco;
    bool wide = co64.have;
    if (!stsc.have || !chunks.have) return *reason = "no chunk tables", false;
    if (stsc.n < 8) return *reason = "stsc: bad", false;
    uint32_t entries = be32(stsc.p + 4);
    // At least one entry is required because the loop below reads entry 0 before comparing any
    // chunk number.
    if (entries == 0 || stsc.n < 8 + 12 * uint64_t(entries)) return *reason = "stsc: bad", false;
    if (chunks.n < 8) return *reason = wide ? "co64: bad" : "stco: bad", false;
    uint32_t nchunks = be32(chunks.p + 4);
    if (chunks.n < 8 + (wide ? 8 : 4) * uint64_t(nchunks)) return *reason = wide ? "co64: bad" : "stco: bad", false;
    t->offsets.resize(count);
    uint32_t sample = 0;
    // Entry that covers chunk j. Chunk numbers in stsc count from 1, and an entry holds until the
    // next one's first chunk: with {1, 10} and {3, 5}, chunks 1 and 2 hold 10 samples and later
    // ones 5.
    uint32_t e = 0;
    for (uint32_t j = 1; j <= nchunks && sample < count; ++j) {
      while (e + 1 < entries && be32(stsc.p + 8 + 12 * size_t(e + 1)) <= j) ++e;
      uint32_t per = be32(stsc.p + 8 + 12 * size_t(e) + 4);
      uint64_t off = wide ? be64(chunks.p + 8 + 8 * size_t(j - 1)) : be32(chunks.p + 8 + 4 * size_t(j - 1));
      for (uint32_t k = 0; k < per && sample < count; ++k) {
        t->offsets[sample] = off;
        off += t->sizes[sample];
        ++sample;
      }
    }
    // The offsets left over would still be 0 and point at the start of the file, so the whole
    // track is refused.
    if (sample < count) return *reason = "chunk tables cover fewer samples than stsz", false;
  } catch (const std::bad_alloc&) {
    // Out of memory leaves the reason null.
    return false;
  }
  return true;
}

// 0 not audio (no reason), 1 taken, -1 failed with a reason.
int parse_trak(const uint8_t* p, size_t n, Mp4Track* t, const char** reason, uint64_t file_size) {
  const uint8_t* b;
  size_t len;
  if (find_box(p, n, "tkhd", &b, &len) && len >= 20) {
    // Version 1 has two 64-bit times after the 4 bytes of version and flags, so the id is at 4 +
    // 16 = 20; in version 0 it is at 4 + 8 = 12.
    size_t at = b[0] == 1 ? 20 : 12;
    if (len >= at + 4) t->trackId = be32(b + at);
  }
  const uint8_t* mdia;
  size_t mdia_len;
  // Returning 0 rather than -1 lets parse_index go on to the next track.
  if (!find_box(p, n, "mdia", &mdia, &mdia_len)) return 0;
  if (!find_box(mdia, mdia_len, "hdlr", &b, &len) || len < 12 || memcmp(b + 8, "soun", 4) != 0) return 0;
  if (find_box(mdia, mdia_len, "mdhd", &b, &len)) {
    if (b[0] == 1 && len >= 32) {
      t->mediaTimescale = be32(b + 20);
      t->mediaDuration = be64(b + 24);
    } else if (len >= 20) {
      t->mediaTimescale = be32(b + 12);
      t->mediaDuration = be32(b + 16);
    }
  }
  if (t->mediaTimescale == 0) return *reason = "no timescale", -1;
  const uint8_t* edts;
  size_t edts_len;
  if (find_box(p, n, "edts", &edts, &edts_len) && find_box(edts, edts_len, "elst", &b, &len) && len >= 8) {
    bool v1 = b[0] == 1;
    size_t entry = v1 ? 20 : 12;
    uint32_t count = be32(b + 4);
    // Stops at the last entry that fits the box, even if the count claims more. The product is
    // 64-bit, so a large count cannot wrap it.
    for (uint32_t i = 0; i < count && 8 + (i + 1) * uint64_t(entry) <= len; ++i) {
      const uint8_t* e = b + 8 + i * entry;
      uint64_t dur = v1 ? be64(e) : be32(e);
      // The 32-bit value is made signed before it is widened; otherwise 0xFFFFFFFF would not
      // become -1.
      int64_t mt = v1 ? int64_t(be64(e + 8)) : int64_t(int32_t(be32(e + 4)));
      // A media time of -1 marks an empty edit, a gap before the audio. The first real edit is
      // kept and later ones are ignored.
      if (mt != -1) {
        t->editPresent = true;
        t->editMediaTime = mt;
        t->editDuration = dur;
        break;
      }
    }
  }
  const uint8_t* minf;
  size_t minf_len;
  const uint8_t* stbl;
  size_t stbl_len;
  if (!find_box(mdia, mdia_len, "minf", &minf, &minf_len) || !find_box(minf, minf_len, "stbl", &stbl, &stbl_len))
    return *reason = "no sample table", -1;
  // Collected in one pass and expanded afterwards, since the tables depend on one another and may
  // come in any order.
  Boxes stsz, stz2, stsc, stco, co64, stts;
  BoxWalk w{stbl, stbl_len};
  char type[5];
  while (w.next(&b, &len, type)) {
    Boxes* dest = is(type, "stts")   ? &stts
                  : is(type, "stsc") ? &stsc
                  : is(type, "stsz") ? &stsz
                  : is(type, "stz2") ? &stz2
                  : is(type, "stco") ? &stco
                  : is(type, "co64") ? &co64
                                     : nullptr;
    // The first box of a type wins; a repeated one is ignored.
    if (dest && !dest->have) *dest = {b, len, true};
    if (is(type, "stsd") && !parse_stsd(b, len, t, reason)) return -1;
  }
  if (t->codec == MP4_CODEC_NONE) {
    if (!*reason) *reason = "no audio sample entry";
    return -1;
  }
  if (!build_tables(stsz, stz2, stsc, stco, co64, stts, t, reason, file_size)) return -1;
  return 1;
}

// Searches the raw bytes for the key instead of walking the metadata boxes, and uses the first
// match. The value is text: hexadecimal fields separated by spaces.
void find_itunsmpb(const uint8_t* p, size_t n, Mp4Track* t) {
  const char key[] = "iTunSMPB";
  const uint8_t* at = nullptr;
  for (size_t i = 0; i + 8 <= n; ++i)
    if (memcmp(p + i, key, 8) == 0) {
      at = p + i;
      break;
    }
  if (!at) return;
  size_t start = size_t(at - p) + 8;
  for (size_t i = start; i + 4 <= n && i < start + 64; ++i) {
    if (memcmp(p + i, "data", 4) != 0 || i < 4) continue;
    uint32_t size = be32(p + i - 4);
    // A "data" box has an 8-byte header and 8 bytes of type and locale before its text, hence at
    // least 16.
    if (size < 16 || size > n - (i - 4)) continue;
    const uint8_t* text = p + i + 12;
    const uint8_t* end = p + i - 4 + size;
    uint64_t fields[4] = {};
    int field = 0, separators = 0;
    bool in_digits = false;
    for (const uint8_t* c = text; c < end && field < 4; ++c) {
      int v = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10 : -1;
      if (v >= 0) {
        fields[field] = fields[field] << 4 | uint64_t(v);
        in_digits = true;
      } else if (*c == ' ') {
        // A space closes a field only after digits, so leading and doubled spaces do not count.
        if (in_digits) {
          ++field;
          ++separators;
          in_digits = false;
        }
      } else {
        break;
      }
    }
    // Three closed fields are needed. " 00000000 00000840 000001C0 00000000001AE000" gives delay
    // 2112, padding 448 and 1761280 source samples.
    if (separators < 3) return;
    t->itunsmpbPresent = true;
    t->encoderDelay = uint32_t(fields[1]);
    t->endPadding = uint32_t(fields[2]);
    t->sourceSamples = fields[3];
    return;
  }
}

}  // namespace

// The outputs are written for each box passed on the way, so they mean something only when the
// result is true.
bool find_box(const uint8_t* bytes, size_t n, const char* type, const uint8_t** payload, size_t* length) {
  BoxWalk w{bytes, n};
  char t[5];
  while (w.next(payload, length, t))
    if (is(t, type)) return true;
  return false;
}

// The output is reset first and filled only on success, so a failed parse leaves a default track,
// not a partial one.
bool parse_index(const uint8_t* p, size_t n, Mp4Track* track, const char** reason, uint64_t file_size) {
  *reason = nullptr;
  *track = Mp4Track{};
  Mp4Track t;
  bool taken = false;
  const uint8_t* mvex = nullptr;
  size_t mvex_len = 0;
  uint32_t movie_timescale = 0;
  BoxWalk w{p, n};
  const uint8_t* b;
  size_t len;
  char type[5];
  while (w.next(&b, &len, type)) {
    if (is(type, "mvhd") && len >= 20) {
      size_t at = b[0] == 1 ? 20 : 12;  // version 1 has 64-bit times before it
      if (len >= at + 4) movie_timescale = be32(b + at);
    } else if (is(type, "trak") && !taken) {
      // A fresh candidate per box keeps the id of a skipped video track out of the audio track.
      Mp4Track candidate;
      int r = parse_trak(b, len, &candidate, reason, file_size);
      // A broken audio track ends the parse; later tracks are not tried.
      if (r < 0) return false;
      if (r > 0) {
        t = std::move(candidate);
        taken = true;
      }
    } else if (is(type, "mvex")) {
      // Kept for after the walk, because matching its defaults needs the id of the chosen track.
      mvex = b;
      mvex_len = len;
    }
  }
  if (!taken) {
    if (!*reason) *reason = "no audio track";
    return false;
  }
  t.movieTimescale = movie_timescale;
  if (mvex) {
    BoxWalk m{mvex, mvex_len};
    while (m.next(&b, &len, type))
      if (is(type, "trex") && len > 23 && be32(b + 4) == t.trackId) {
        t.defaultDuration = be32(b + 12);
        t.defaultSize = be32(b + 16);
      }
    // An index that has samples of its own is not marked as fragmented, even with this box
    // present.
    if (t.sampleCount == 0) t.fragmented = true;
  }
  if (t.sampleCount == 0 && !t.fragmented) return *reason = "the track has no samples", false;
  find_itunsmpb(p, n, &t);
  *track = std::move(t);
  return true;
}

// Size and duration come from the sample's own field, else from the fragment's defaults, else from
// the track's. On -1, out may already hold samples from earlier runs.
long parse_fragment(const uint8_t* p, size_t n, uint64_t base_offset, const Mp4Track& track, Mp4FragmentSample* out,
                    size_t capacity) {
  size_t count = 0;
  BoxWalk w{p, n};
  const uint8_t* traf;
  size_t traf_len;
  char type[5];
  while (w.next(&traf, &traf_len, type)) {
    if (!is(type, "traf")) continue;
    uint32_t def_duration = track.defaultDuration, def_size = track.defaultSize;
    uint64_t base = base_offset;
    // Stays false until a tfhd names the track, so runs placed before it are skipped.
    bool ours = false;
    uint64_t next_data = base;
    bool first_run = true;
    BoxWalk tw{traf, traf_len};
    const uint8_t* b;
    size_t len;
    while (tw.next(&b, &len, type)) {
      if (is(type, "tfhd")) {
        if (len < 8) return -1;
        uint32_t id = be32(b + 4);
        // A track id of 0, as in a default track, accepts each fragment.
        ours = id == track.trackId || track.trackId == 0;
        uint32_t flags = b[3];
        size_t pos = 8;
        auto field = [&](size_t k, uint64_t* v) {
          if (len - pos < k) return false;
          *v = k == 8 ? be64(b + pos) : be32(b + pos);
          pos += k;
          return true;
        };
        uint64_t v = 0;
        if (flags & 0x01) {
          if (!field(8, &v)) return -1;
          base = v;
        }
        // The value is not used, but it must be read to bring pos to the next field.
        if (flags & 0x02 && !field(4, &v)) return -1;
        if (flags & 0x08) {
          if (!field(4, &v)) return -1;
          def_duration = uint32_t(v);
        }
        if (flags & 0x10) {
          if (!field(4, &v)) return -1;
          def_size = uint32_t(v);
        }
        next_data = base;
      } else if (is(type, "trun") && ours) {
        if (len < 8) return -1;
        uint32_t flags = be32(b) & 0xFFFF;
        uint32_t samples = be32(b + 4);
        size_t pos = 8;
        uint64_t at = first_run ? base : next_data;
        if (flags & 0x001) {
          if (len - pos < 4) return -1;
          // The data offset is signed and counts from the base, not from the end of the previous
          // run.
          at = base + uint64_t(int64_t(int32_t(be32(b + pos))));
          pos += 4;
        }
        if (flags & 0x004) {
          if (len - pos < 4) return -1;
          pos += 4;
        }
        // Four flag bits each add one 4-byte field per sample. Checking the whole run here lets
        // the loop read without further tests.
        size_t per = 4 * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
        if (uint64_t(samples) * per > len - pos) return -1;
        // Entries beyond the capacity are dropped, so a run that claims more
        // samples than fit is not walked further (its count is not bounded by
        // its box when it carries no per-sample fields).
        for (uint32_t i = 0; i < samples && count < capacity; ++i) {
          uint32_t dur = def_duration, size = def_size;
          if (flags & 0x100) dur = be32(b + pos), pos += 4;
          if (flags & 0x200) size = be32(b + pos), pos += 4;
          if (flags & 0x400) pos += 4;
          if (flags & 0x800) pos += 4;
          if (size == 0) return -1;
          if (count < capacity) out[count++] = {at, size, dur};
          at += size;
        }
        next_data = at;
        first_run = false;
      }
    }
  }
  return long(count);
}

// Loads up to 8 bytes into one left-aligned word and takes fields from the top. 0x12 0x10 gives
// object type 2, rate index 4 (44100 Hz) and channel configuration 2.
bool parse_asc(const uint8_t* bytes, size_t n, Mp4Asc* out) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  if (n < 2) return false;
  uint64_t bits = 0;
  size_t k = n < 8 ? n : 8;
  for (size_t i = 0; i < 8; ++i) bits = bits << 8 | (i < k ? bytes[i] : 0);
  int pos = 0;
  auto take = [&](int w) {
    uint32_t v = uint32_t((bits >> (64 - pos - w)) & ((1u << w) - 1));
    pos += w;
    return v;
  };
  uint32_t object = take(5);
  // Type 31 is an escape: 6 more bits follow, counted from 32.
  if (object == 31) object = 32 + take(6);
  uint32_t index = take(4);
  uint32_t rate;
  if (index == 15) {
    // Index 15 puts the rate itself in 24 bits. The missing bytes of a short input read as 0, so
    // lengths are checked against k, not the word.
    if (k * 8 < size_t(pos + 24 + 4)) return false;
    rate = take(24);
  } else if (index <= 12) {
    rate = kRates[index];
  } else {
    return false;
  }
  if (k * 8 < size_t(pos + 4)) return false;
  out->objectType = object;
  out->rate = rate;
  out->channelConfig = take(4);
  return true;
}

// Swapping with an empty vector gives the memory back, which clear() need not do. The set-up, time
// scales and gapless figures stay usable.
void free_sample_tables(Mp4Track* t) {
  std::vector<uint32_t>().swap(t->sizes);
  std::vector<uint64_t>().swap(t->offsets);
  std::vector<Mp4SttsEntry>().swap(t->stts);
  t->sampleCount = 0;
}
