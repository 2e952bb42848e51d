/*
 * Decides how the upsampler engine is run and owns the states it runs in. Speeds come from a cache
 * file or a short benchmark into one table, which the choice of noise-shaper order and the budget
 * test both read. ups_measure fills that table at the start; ups_start then builds a track's state
 * or goes on with the kept one, and release or keep moves it between two owning pointers so that a
 * gapless join keeps its filter history. A separate state at ratio 1 runs the EQ alone. EQ filter
 * states saved at a track's end serve at most one later load.
 */
#include "renderer/dsp/upsampler_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "renderer/dsp/eq.h"
#include "renderer/dsp/output_writer.h"
#include "renderer/dsp/requantiser.h"
#include "renderer/dsp/upsampler.h"
#include "renderer/dsp/writer_ports.h"

namespace {

constexpr uint32_t kFactors[6] = {2, 4, 8, 16, 32, 64};
// read_cache_file gives up, with the text emptied, once more than this many bytes are in, so the
// string cannot grow without bound.
constexpr size_t kCacheMax = 65536;

// speed[family][order][factor]: output frames per second; 0 not measured, -1 failed.
double g_speed[2][6][65];
uint32_t g_read_count = 0;
// Set by a new measurement and cleared by a completed ups_cache_write; ups_measure writes the file
// at its end only when it is set.
bool g_changed = false;
// Holds back the file write after each single measurement while ups_measure goes through the
// table, so that the file is written once at its end.
bool g_batch = false;
bool g_cache_only = false;  // a start with upsampling off: no benchmark runs

// The current track's state.
UpsamplerState* g_track = nullptr;
UpsamplerConfig g_track_cfg{};
UpsTrackInfo g_track_info{};
char g_description[420] = "";
// Lets ups_track_release keep the state instead of destroying it; ups_start sets it when g_kept
// becomes g_track.
bool g_taken_over = false;
// The previous track's state, kept after its drain while a join slot is in use.
UpsamplerState* g_kept = nullptr;
UpsamplerConfig g_kept_cfg{};

// The EQ without upsampling.
UpsamplerState* g_eq_engine = nullptr;
// What g_eq_engine was built for; eq_engine_start builds a new one as soon as one of the four
// differs.
uint32_t g_eq_rate = 0, g_eq_generation = 0, g_eq_word = 0, g_eq_order = 0;
EqEngineInfo g_eq_info{};
EqSections g_eq_sections{};
// EQ filter states of a track's end, usable only while the flag is set and the rate and EQ
// generation stored with them still match.
unsigned char g_saved_eq[kEqStateBytes];
bool g_saved_eq_valid = false;
uint32_t g_saved_eq_rate = 0, g_saved_eq_generation = 0;

double tick_seconds() { return double(tick_ms()) / 1000.0; }

uint32_t setting_bits() { return writer_ports().switches().bits; }
uint32_t setting_dither() { return 1; }

// The output word: the bits setting, lowered to what the DAC is opened at.
uint32_t word_for(uint32_t rate, bool* limited) {
  uint32_t bits = setting_bits();
  // The depth is asked for in the container the setting needs, so 18 bits go into a 24-bit one. An
  // answer of 0 leaves the setting as it is; with 24 set and 16 answered the result is 16 and
  // *limited is true.
  uint32_t container = bits <= 16 ? 16 : bits <= 24 ? 24 : 32;
  uint32_t device = writer_ports().output_bits_at_rate(rate, container);
  if (limited) *limited = false;
  if (device != 0 && device < bits) {
    if (limited) *limited = true;
    return device;
  }
  return bits;
}

// Marks a cache line with the settings its speeds hold for. Order 3 with dither 1 gives 3101;
// order 0 at 32 bits gives 10101, apart from 101 for the shorter words. Those share a code, so a
// change from 16 to 24 bits keeps the speeds usable. At 32 bits the higher orders share it too,
// because ups_speed times them at 24.
int code_for(uint32_t order) {
  uint32_t bits = setting_bits();
  return int(order * 1000 + setting_dither() * 100 + ((bits == 32 && order == 0) ? 10001 : 1));
}

bool read_cache_file(std::string* text) {
  const char* path = writer_ports().speed_cache_path();
  if (!path || !*path) return false;
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  text->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    text->append(buf, n);
    if (text->size() > kCacheMax) {
      fclose(f);
      text->clear();
      return false;
    }
  }
  fclose(f);
  return true;
}

// Splits a line into tab-separated fields (at most 4: the last keeps the rest).
int split_fields(const std::string& line, std::string out[4]) {
  int n = 0;
  size_t at = 0;
  // Stops after three tabs so that the list of speeds stays whole in the last field. A line with
  // fewer tabs gives a count below 4, which ups_cache_read skips and ups_cache_write copies
  // unchanged.
  while (n < 3) {
    size_t tab = line.find('\t', at);
    if (tab == std::string::npos) break;
    out[n++] = line.substr(at, tab - at);
    at = tab + 1;
  }
  out[n++] = line.substr(at);
  return n;
}

// The order a line's code stands for under the current settings, or -1.
int order_of_code(const std::string& field) {
  char* end = nullptr;
  long c = strtol(field.c_str(), &end, 10);
  if (end == field.c_str() || *end) return -1;
  // The thousands digit is the order: 3101 gives 3 and 10101 gives 0. Building the code again from
  // that order then rejects a line recorded under settings with another code.
  long order = (c % 10000) / 1000;
  if (order < 0 || order > 5) return -1;
  return c == code_for(uint32_t(order)) ? int(order) : -1;
}

}  // namespace

// Takes the lowest order whose calculated noise reaches -150 dB, or the quietest of the six when
// none does; 32-bit output keeps order 0. With the budget check on it may climb further, and the
// ups_speed calls this needs can run a benchmark, so a call is not always quick.
uint32_t ups_choose_order(uint32_t bits, uint32_t rate, uint32_t factor, double* noise_db) {
  uint32_t r = rate * factor;
  uint32_t order = 0;
  if (bits != 32) {
    double noise[6];
    for (uint32_t n = 0; n <= 5; ++n) noise[n] = ups_noise_floor_db(bits, n, r);
    int found = -1;
    for (uint32_t n = 0; n <= 5 && found < 0; ++n)
      if (noise[n] <= -150.0) found = int(n);
    if (found < 0) {
      for (uint32_t n = 1; n <= 5; ++n)
        if (noise[n] < noise[order]) order = n;
    } else {
      order = uint32_t(found);
      if (writer_ports().switches().budgetCheck) {
        // A quieter order is taken while it costs at most about 5 % more.
        while (order < 5) {
          // Each step is weighed against the order just reached, not the first one found. At 100
          // million frames per second now, 96 million for the next order passes (1.05 x 96 =
          // 100.8) and 95 million ends the climb (99.75). An unknown speed reads as 0 and ends it
          // too, so factor 1 never climbs.
          uint32_t next = order + 1;
          if (!(noise[next] < noise[order] && noise[next] >= -160.0)) break;
          double s0 = ups_speed(rate, factor, order), s1 = ups_speed(rate, factor, next);
          if (s0 <= 0 || s1 <= 0 || s0 > 1.05 * s1) break;
          order = next;
        }
      }
    }
  }
  // Calculated afresh, since the noise table above is not filled for 32 bits.
  if (noise_db) *noise_db = ups_noise_floor_db(bits, order, r);
  return order;
}

// Looks the speed up and, on an empty slot, measures it on the spot. A failed benchmark is stored
// as -1, so it is not tried again until ups_measure clears the table; callers see 0 for it.
double ups_speed(uint32_t rate, uint32_t factor, uint32_t order) {
  if (factor < 2 || factor > 64 || order > 5) return 0.0;
  // Two rates stand for all: a 48 kHz track shares the slots measured at 44.1 kHz, a 96 kHz track
  // those measured at 192 kHz.
  int family = rate < 88200 ? 0 : 1;
  double& slot = g_speed[family][order][factor];
  if (slot == 0.0 && !g_cache_only) {
    uint32_t bits = setting_bits();
    // A 32-bit setting still needs the higher orders when word_for lowers it to the DAC's depth,
    // so they are timed at 24 bits.
    if (bits == 32 && order > 0) bits = 24;
    double v = ups_benchmark(ups_best_isa(), 1, family ? 192000 : 44100, factor, bits,
                             setting_dither(), order, tick_seconds, 0.05);
    slot = v > 0 ? v : -1.0;
    if (v > 0) {
      g_changed = true;
      if (!g_batch) ups_cache_write();
    }
  }
  return slot > 0 ? slot : 0.0;
}

bool ups_cpu_budget_ok(uint32_t rate, uint32_t factor) {
  if (!writer_ports().switches().budgetCheck) return true;
  uint32_t word = word_for(rate * factor, nullptr);
  uint32_t order = ups_choose_order(word, rate, factor, nullptr);
  // 44.1 kHz times 8 is 352800 frames per second, so the measured speed must be above 7056000 to
  // stay under the share. An unknown speed is 0 and fails the test.
  return double(rate) * factor < kUpsCpuShare * ups_speed(rate, factor, order);
}

void ups_measure(bool measure_missing) {
  // Emptied before the file is read, because ups_cache_read fills only slots that are still 0.
  memset(g_speed, 0, sizeof g_speed);
  g_cache_only = !measure_missing;
  uint32_t lo[6] = {}, hi[6] = {};
  uint32_t max_rate = 0;
  double max_speed = 0;
  writer_ports().set_figures(0, 0, lo, hi);
  g_read_count = ups_cache_read();
  g_batch = true;
  // Goes through 72 slots; with nothing cached and at least 0.05 s for each benchmark this takes
  // 3.6 s or more.
  for (uint32_t rate : {44100u, 192000u})
    for (uint32_t f : kFactors)
      for (uint32_t order = 0; order <= 5; ++order) ups_speed(rate, f, order);
  const uint32_t bits = setting_bits();
  std::string text;
  for (int i = 0; i < 6; ++i) {
    uint32_t f = kFactors[i];
    double noise = 0;
    uint32_t order = ups_choose_order(bits, 44100, f, &noise);
    double speed = ups_speed(44100, f, order);
    if (speed > 0) {
      char part[96];
      snprintf(part, sizeof part, "%s%ux %.1f%% (order %d, %.1f dBFS)", text.empty() ? "" : ", ", f,
               f * 44100.0 / speed * 100.0, int(order), noise);
      // An entry that would bring the list to 320 characters or more is left out whole, so no
      // figure is cut in the log.
      if (text.size() + strlen(part) < 320) text += part;
    }
    // Passed on in thousands of frames per second; an unknown speed gives 0.
    lo[i] = uint32_t(speed / 1000.0);
    bool within = true;
    if (writer_ports().switches().budgetCheck) {
      // The budget is judged with the word the DAC takes at this output rate, as for a real track,
      // while the logged percentages use the setting's own word length.
      uint32_t word = word_for(44100 * f, nullptr);
      uint32_t o = ups_choose_order(word, 44100, f, nullptr);
      within = f * 44100.0 < kUpsCpuShare * ups_speed(44100, f, o);
    }
    if (within) {
      // Factors rise through the loop, so the highest one within the budget is what remains.
      max_rate = f * 44100;
      max_speed = speed;
    }
  }
  // Nothing measured (no speed kept from before, and none measured now while
  // upsampling is off): blank figures would read as a fault.
  if (text.empty())
    WRITER_LOG(2,
            "Orvik Upsampler: on this PC a 44.1 kHz track at %d bits, dither %s: nothing measured yet, so its "
            "share of the engine core is not known",
            int(bits), ups_dither_name(setting_dither()));
  else
    WRITER_LOG(2,
            "Orvik Upsampler: on this PC a 44.1 kHz track at %d bits, dither %s, takes of the engine "
            "core (noise shaper order chosen, audio-band noise calculated): %s - below %.0f%%: up to "
            "%u Hz output",
            int(bits), ups_dither_name(setting_dither()), text.c_str(), kUpsCpuShare * 100.0, max_rate);
  text.clear();
  for (int i = 0; i < 6; ++i) {
    uint32_t f = kFactors[i];
    uint32_t order = ups_choose_order(bits, 192000, f, nullptr);
    double speed = ups_speed(192000, f, order);
    if (speed > 0) {
      char part[64];
      snprintf(part, sizeof part, "%s%ux %.1f%% (order %d)", text.empty() ? "" : ", ", f,
               f * 192000.0 / speed * 100.0, int(order));
      if (text.size() + strlen(part) < 320) text += part;
    }
    hi[i] = uint32_t(speed / 1000.0);
  }
  if (text.empty())
    WRITER_LOG(2, "Orvik Upsampler: on this PC a 192 kHz track: nothing measured yet, so its share of the engine "
               "core is not known");
  else
    WRITER_LOG(2, "Orvik Upsampler: on this PC a 192 kHz track takes of the engine core: %s (a 96 kHz "
               "track: half of that)",
            text.c_str());
  // From here on a speed missing from the table is measured when first asked for and written to
  // the file at once.
  g_batch = false;
  g_cache_only = false;
  writer_ports().set_figures(max_rate, max_speed, lo, hi);
  if (g_changed) {
    ups_cache_write();
    WRITER_LOG(2, "Orvik Upsampler: this PC's speed measured now and kept (%u speeds were kept from before)",
            g_read_count);
  } else if (g_read_count == 0) {
    WRITER_LOG(2, "Orvik Upsampler: nothing measured at this start, and no speed of this PC kept from before");
  } else {
    WRITER_LOG(2, "Orvik Upsampler: this PC's speed as measured before - nothing measured at this start");
  }
}

// Reads lines of four tab-separated fields: key, code, family and a list such as "2=90000000
// 4=80000000". Lines of another key or under another code are passed over. Returns the number of
// slots filled, 0 without a key or a readable file.
uint32_t ups_cache_read() {
  const char* key = writer_ports().speed_cache_key();
  std::string text;
  if (!key || !*key || !read_cache_file(&text)) return 0;
  uint32_t count = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // Moved on before the checks below, whose continue would otherwise meet the same line for
    // ever.
    at = nl == std::string::npos ? text.size() : nl + 1;
    std::string f[4];
    if (split_fields(line, f) < 4 || f[0] != key) continue;
    int order = order_of_code(f[1]);
    if (order < 0) continue;
    int family = atoi(f[2].c_str()) != 0 ? 1 : 0;
    const char* p = f[3].c_str();
    while (*p) {
      while (*p == ' ') ++p;
      if (!*p) break;
      char* end = nullptr;
      unsigned long factor = strtoul(p, &end, 10);
      // A malformed pair ends the line; pairs already read from it stay.
      if (end == p || *end != '=') break;
      p = end + 1;
      double speed = strtod(p, &end);
      if (end == p) break;
      p = end;
      // The first value for a slot wins, so a repeated factor neither replaces it nor adds to the
      // count.
      if (factor >= 2 && factor <= 64 && speed > 0 && g_speed[family][order][factor] == 0.0) {
        g_speed[family][order][factor] = speed;
        ++count;
      }
    }
  }
  return count;
}

// Rewrites the whole file. The old text has to be read first, because opening with "wb" empties
// the file.
void ups_cache_write() {
  const char* path = writer_ports().speed_cache_path();
  const char* key = writer_ports().speed_cache_key();
  if (!path || !*path || !key || !*key) return;
  std::string old;
  read_cache_file(&old);
  std::string out;
  size_t at = 0;
  while (at < old.size()) {
    size_t nl = old.find('\n', at);
    std::string line = old.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? old.size() : nl + 1;
    if (line.empty()) continue;
    std::string f[4];
    // Drops just the lines the table below replaces; speeds under other keys or codes stay for
    // when those apply again.
    if (split_fields(line, f) >= 4 && f[0] == key && order_of_code(f[1]) >= 0) continue;
    out += line + "\n";
  }
  for (int family = 0; family < 2; ++family)
    for (uint32_t order = 0; order <= 5; ++order) {
      std::string pairs;
      // Looks beyond kFactors, as ups_speed accepts any factor from 2 to 64. Failed and empty
      // slots are not written, so a later start can try them again.
      for (uint32_t factor = 2; factor <= 64; ++factor) {
        double s = g_speed[family][order][factor];
        if (s <= 0) continue;
        char pair[48];
        snprintf(pair, sizeof pair, "%u=%.0f ", factor, s);
        pairs += pair;
      }
      if (pairs.empty()) continue;
      char head[260];
      snprintf(head, sizeof head, "%s\t%d\t%d\t", key, code_for(order), family);
      out += head + pairs + "\n";
    }
  FILE* f = fopen(path, "wb");
  if (!f) return;
  fwrite(out.data(), 1, out.size(), f);
  fclose(f);
  g_changed = false;
}

bool ups_start(uint32_t track_rate, uint32_t output_rate) {
  // No slot is passed, so a state still in g_track is destroyed here. One that is to go on must
  // already have been moved to g_kept.
  ups_track_release();
  bool limited = false;
  uint32_t word = word_for(output_rate, &limited);
  uint32_t factor = track_rate ? output_rate / track_rate : 0;
  double noise = 0;
  uint32_t order = ups_choose_order(word, track_rate, factor, &noise);
  const UpsamplerSwitches& sw = writer_ports().switches();
  UpsamplerConfig cfg{track_rate, output_rate, 2, 4096, ups_best_isa(), 1, sw.levelDb,
                      word, setting_dither(), order, 0};
  const char* error = nullptr;
  // Comparing raw bytes works because the fields fill all 48 bytes of the record, without padding.
  // A different level, word or order is enough to make a new state.
  if (g_kept && out_join_slot_in_use() && memcmp(&cfg, &g_kept_cfg, sizeof cfg) == 0) {
    // The same configuration as the track before: its state goes on.
    g_track = g_kept;
    g_kept = nullptr;
    g_taken_over = true;
  } else {
    out_clear_joins();
    g_track = ups_create(cfg, &error);
  }
  if (!g_track) {
    WRITER_LOG(1, "upsampling %u -> %u Hz could not be set up (%s) - the track plays as before",
            track_rate, output_rate, error ? error : "?");
    return false;
  }
  g_track_cfg = cfg;
  UpsamplerStats st;
  ups_get_stats(g_track, &st);
  snprintf(g_description, sizeof g_description,
           "; upsampled to %u Hz (%ux), %s filter (%d taps at %ux, then %d half-band stage(s)), "
           "level %.1f dB, %s; output word %d bits%s, dither %s, noise shaper order %d (audio-band "
           "noise %.1f dBFS, calculated%s)",
           output_rate, st.ratio, ups_filter_name(1), int(st.tapsPerPhase), st.polyphaseFactor,
           int(st.halfbandStages), sw.levelDb, ups_isa_name(st.isa), int(word),
           limited ? " (the setting is longer - limited to the depth the DAC is opened at)" : "",
           ups_dither_name(setting_dither()), int(order), noise,
           noise > -150.0
               ? " - short of the -150 dBFS goal: no order reaches it at this word length and rate"
               : "");
  // The description points into g_description, so the text behind a copy from ups_track_info
  // changes with the next successful ups_start.
  g_track_info = UpsTrackInfo{track_rate, output_rate, word, order, noise, g_description};
  return true;
}

UpsamplerState* ups_track_state() { return g_track; }

bool ups_track_info(UpsTrackInfo* info) {
  if (!g_track) return false;
  if (info) *info = g_track_info;
  return true;
}

void ups_track_release(bool slot_in_use) {
  // The test of g_kept prevents a state already held there from being overwritten and leaked.
  if (g_track && g_taken_over && slot_in_use && !g_kept) {
    g_kept = g_track;
    g_kept_cfg = g_track_cfg;
  } else {
    ups_destroy(g_track);
  }
  g_track = nullptr;
  g_taken_over = false;
}

void ups_keep_track_state() {
  if (!g_track) return;
  // When both pointers name one state it must survive, as it is stored again just below.
  if (g_kept != g_track) ups_destroy(g_kept);
  g_kept = g_track;
  g_kept_cfg = g_track_cfg;
  g_track = nullptr;
  g_taken_over = false;
}

void ups_drop_kept_state() {
  ups_destroy(g_kept);
  g_kept = nullptr;
}

bool ups_track_taken_over() { return g_taken_over && g_track; }
void ups_track_set_taken_over(bool on) { g_taken_over = on; }

void ups_save_eq_states(const UpsamplerState* state, uint32_t rate, uint32_t generation) {
  if (!state) return;
  ups_eq_get_state(state, g_saved_eq);
  g_saved_eq_valid = true;
  g_saved_eq_rate = rate;
  g_saved_eq_generation = generation;
}

void eq_engine_continue() {
  // The joined track's state already holds the EQ as the track before left it;
  // a reset asked for by the stop of a track taken out in between must not cut
  // into the music that now goes on.
  eq_take_reset();
  g_saved_eq_valid = false;
}

bool eq_engine_load(UpsamplerState* state, uint32_t rate, bool keep_states, uint32_t* sections) {
  if (sections) *sections = 0;
  // Has to be worked out before the flag is cleared below. States of another rate or EQ generation
  // are the history of other coefficients and are not carried over.
  bool carry = keep_states && g_saved_eq_valid && g_saved_eq_rate == rate &&
               g_saved_eq_generation == eq_generation();
  bool reset = eq_take_reset();
  g_saved_eq_valid = false;
  if (!eq_active()) return ups_set_eq(state, nullptr) == 0;
  memset(&g_eq_sections, 0, sizeof g_eq_sections);
  g_eq_sections.count = eq_export_sections(g_eq_sections.left, g_eq_sections.right, 32);
  g_eq_sections.gain = eq_preamp_gain();
  if (ups_set_eq(state, &g_eq_sections) != 0) {
    // The request was taken above, so it is raised again for a later load to honour.
    if (reset) eq_request_reset();
    return false;
  }
  // A requested reset wins over the saved states.
  if (carry && !reset) ups_eq_set_state(state, g_saved_eq);
  if (sections) *sections = g_eq_sections.count;
  return true;
}

bool eq_engine_start(uint32_t rate) {
  bool limited = false;
  uint32_t word = word_for(rate, &limited);
  double noise = 0;
  uint32_t order = ups_choose_order(word, rate, 1, &noise);
  // An engine that still fits goes on untouched, with its EQ history.
  if (g_eq_engine && g_eq_rate == rate && g_eq_generation == eq_generation() && g_eq_word == word &&
      g_eq_order == order)
    return true;
  // The old engine goes first, so after a failure below there is none and eq_engine_state returns
  // null.
  eq_engine_free();
  UpsamplerConfig cfg{rate, rate, 2, 2048, ups_best_isa(), 1, 0.0, word, 1, order, 0};
  const char* error = nullptr;
  UpsamplerState* s = ups_create(cfg, &error);
  if (!s) {
    WRITER_LOG(1, "the engine could not be set up for the EQ at %u Hz (%s) - the EQ runs as before",
            rate, error ? error : "?");
    return false;
  }
  if (!eq_engine_load(s, rate, false, nullptr)) {
    WRITER_LOG(1, "the engine did not take the EQ at %u Hz - the EQ runs as before", rate);
    ups_destroy(s);
    return false;
  }
  // Stored only once the EQ has been accepted, so eq_engine_state does not hand out a state
  // without it.
  g_eq_engine = s;
  g_eq_rate = rate;
  g_eq_generation = eq_generation();
  g_eq_word = word;
  g_eq_order = order;
  g_eq_info = EqEngineInfo{word, order, noise, limited};
  return true;
}

UpsamplerState* eq_engine_state() { return g_eq_engine; }

void eq_engine_free() {
  ups_destroy(g_eq_engine);
  g_eq_engine = nullptr;
  g_eq_rate = 0;
}

bool eq_engine_info(EqEngineInfo* info) {
  if (!g_eq_engine) return false;
  if (info) *info = g_eq_info;
  return true;
}
