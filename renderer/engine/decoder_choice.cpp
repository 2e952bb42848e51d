/*
 * Turns hints about a track into a decoder choice, checks that choice against the track's first
 * bytes and picks the rate the output runs at. decoder_from_head supplies the choice;
 * decoder_decide then sets the sniffed format against it and says whether it stands or the track
 * must be opened again. dec_output_rate tries upsampling first, then the track's own rate, then
 * resampling, and falls back to the own rate. The switches and measured figures behind those steps
 * are process-wide state, set through the functions at the end.
 */
#include "renderer/engine/decoder_choice.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "renderer/dsp/output_writer.h"
#include "renderer/dsp/resampler.h"
#include "renderer/dsp/upsampler.h"
#include "renderer/dsp/upsampler_control.h"
#include "renderer/dsp/writer_ports.h"
#include "renderer/engine/decoder.h"

namespace {

// Fields that neither this function nor its caller sets stay zero, so a rate, channel count or
// sample size of 0 means the hint did not state one.
DecoderChoice make_choice(char code, char variant = 0) {
  DecoderChoice c{};
  c.code = code;
  c.variant = variant;
  return c;
}

DecoderChoice flac_choice() { return make_choice('f'); }
// Shares code 'f' with native FLAC and differs by the variant, which decoder_decide compares: a
// native FLAC head over Ogg FLAC data leads to a reopen.
DecoderChoice ogg_flac_choice() {
  DecoderChoice c = make_choice('f', 'o');
  c.params.oggFlac = 1;
  return c;
}
DecoderChoice wav_choice() { return make_choice('p'); }
// Code and variant equal those of WAV; only bigEndian differs, and decoder_decide does not compare
// it, so a WAV head over AIFF data stands.
DecoderChoice aiff_choice() {
  DecoderChoice c = make_choice('p');
  c.params.bigEndian = 1;
  return c;
}
DecoderChoice vorbis_choice() { return make_choice('o'); }
DecoderChoice mp4_choice() { return make_choice('a', 'm'); }
DecoderChoice adts_choice() {
  DecoderChoice c = make_choice('a', 'a');
  c.params.adts = 1;
  return c;
}
DecoderChoice dsd_choice() { return make_choice('d'); }
DecoderChoice mp3_choice() { return make_choice('m'); }

// The length test comes first, so memcmp stays inside the n bytes: "WAVE" at offset 8 needs n of
// at least 12.
bool at(const uint8_t* b, size_t n, size_t offset, const char* text) {
  size_t len = strlen(text);
  return n >= offset + len && memcmp(b + offset, text, len) == 0;
}

// Stops at the terminator or after max characters. The cast to unsigned char keeps tolower defined
// for bytes above 0x7F where char is signed.
std::string lower(const char* text, size_t max) {
  std::string s;
  for (size_t i = 0; text[i] && i < max; ++i)
    s += char(tolower(static_cast<unsigned char>(text[i])));
  return s;
}

// A decimal number after `name`, blanks and "=" (the first occurrence that has
// one); 0 when none.
uint32_t mime_parameter(const std::string& text, const char* name) {
  size_t from = 0;
  for (;;) {
    size_t p = text.find(name, from);
    if (p == std::string::npos) return 0;
    size_t i = p + strlen(name);
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '=')) ++i;
    if (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
      uint64_t v = 0;
      // The sum is 64 bits wide and the loop ends once it passes 0xFFFFFFFF, so it cannot wrap. A
      // number too large for 32 bits then counts as none.
      while (i < text.size() && isdigit(static_cast<unsigned char>(text[i])) && v <= 0xFFFFFFFFull)
        v = v * 10 + uint64_t(text[i++] - '0');
      return v > 0xFFFFFFFFull ? 0 : uint32_t(v);
    }
    // A name with no number after it is passed over: in "rate; rate=48000" the first hit stops at
    // the semicolon and the second gives 48000.
    from = p + 1;
  }
}

bool one_of(const std::string& s, std::initializer_list<const char*> list) {
  for (const char* item : list)
    if (s == item) return true;
  return false;
}

// Engine-wide switches; written by the control thread at start and on a live
// apply, read by the decode thread between tracks.
const UpsamplerSwitches kDefaultSwitches = {false, 0, 0.0, 0, 0, 24, true, false, false};
// dec_upsampler_switches hands out a reference to this object, so a holder reads the current
// values, not a snapshot.
UpsamplerSwitches g_switches = kDefaultSwitches;
std::atomic<bool> g_resampling{false};
std::atomic<uint64_t> g_ups_limited{0};
char g_cache_path[1024] = "";
char g_cache_key[200] = "";
uint32_t g_max_rate = 0;
double g_speed = 0.0;
uint32_t g_speed_lo[6] = {};
uint32_t g_speed_hi[6] = {};

// Gives dec_upsample_target its budget rule as a plain function pointer, which lets that function
// run with another rule in its place.
bool budget_ok(uint32_t rate, uint32_t factor) { return ups_cpu_budget_ok(rate, factor); }

// The output writers and the upsampler control read these switches and the
// decode thread's state through the writer ports; they are bound before main,
// so that every engine call finds them (a test that never starts the decode
// thread too).
struct BindWriterPorts {
  BindWriterPorts() { writer_ports_set(dec_writer_ports()); }
} g_bind_writer_ports;

}  // namespace

// The first match wins. choice and name may each be null, and a miss writes neither.
bool decoder_sniff(const uint8_t* b, size_t n, DecoderChoice* choice, const char** name) {
  auto found = [&](DecoderChoice c, const char* text) {
    if (choice) *choice = c;
    if (name) *name = text;
    return true;
  };
  // The sync tests at the end read b[0] and b[1] directly, so they need two bytes. This also
  // covers a null pointer with n of 0.
  if (n < 2) return false;
  if (at(b, n, 0, "fLaC")) return found(flac_choice(), "FLAC");
  // The form name sits at bytes 8 to 11, after a four-byte tag and a four-byte size. RIFF with
  // another form, such as AVI, falls through and ends as not found.
  if (n >= 12) {
    if ((at(b, n, 0, "RIFF") || at(b, n, 0, "RF64") || at(b, n, 0, "BW64")) && at(b, n, 8, "WAVE"))
      return found(wav_choice(), "WAV");
    if (at(b, n, 0, "FORM") && (at(b, n, 8, "AIFF") || at(b, n, 8, "AIFC")))
      return found(aiff_choice(), "AIFF");
  }
  if (at(b, n, 0, "OggS")) {
    // With a one-entry segment table the first packet starts at byte 28, where Ogg FLAC has 0x7F
    // and then its name in bytes 29 to 32, hence n > 32. With fewer bytes the page is taken for
    // Vorbis.
    if (n > 32 && b[28] == 0x7F && at(b, n, 29, "FLAC")) return found(ogg_flac_choice(), "FLAC");
    return found(vorbis_choice(), "Ogg Vorbis");
  }
  if (n >= 8 && at(b, n, 4, "ftyp")) return found(mp4_choice(), "MP4");
  if (at(b, n, 0, "DSD ") || at(b, n, 0, "FRM8")) return found(dsd_choice(), "DSD");
  if (b[0] == 0xFF) {
    // The mask drops the MPEG version and checksum bits and keeps the layer bits: 0xF1 and 0xF9
    // both give 0xF0, while 0xFB gives 0xF2 and goes on to the MP3 test. ADTS must be tested
    // first, because its second bytes also pass the 0xE0 comparison.
    if ((b[1] & 0xF6) == 0xF0) return found(adts_choice(), "AAC");
    if (b[1] >= 0xE0) return found(mp3_choice(), "MP3");
  }
  return false;
}

bool decoder_from_content_type(const char* content_type, DecoderChoice* choice) {
  if (!content_type || !*content_type) return false;
  // text keeps the parameters for the raw PCM branch, while type below is cut at the semicolon for
  // the whole-string matches. Parameters beyond 127 characters are not seen.
  std::string text = lower(content_type, 127);
  std::string type = text.substr(0, text.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  DecoderChoice c{};
  if (one_of(type, {"audio/flac", "audio/x-flac"})) {
    c = flac_choice();
  } else if (one_of(type, {"audio/mpeg", "audio/mp3", "audio/x-mpeg", "audio/mpeg3", "audio/mpg",
                           "audio/x-mp3"})) {
    c = mp3_choice();
  } else if (one_of(type, {"audio/wav", "audio/x-wav", "audio/wave", "audio/vnd.wave"})) {
    c = wav_choice();
  } else if (one_of(type, {"audio/aiff", "audio/x-aiff"})) {
    c = aiff_choice();
  } else if (one_of(type, {"audio/l16", "audio/l24"})) {
    // Raw samples have no header to read the layout from, so it comes from the type and its
    // parameters: "audio/L24;rate=96000;channels=1" gives 3 bytes, 96000 Hz and one channel.
    c = make_choice('p');
    c.params.bigEndian = 1;
    c.params.bytesPerSample = type == "audio/l16" ? 2 : 3;
    uint32_t rate = mime_parameter(text, "rate");
    // A missing, zero or too large rate arrives here as 0 and becomes 44100.
    c.params.rate = rate ? rate : 44100;
    uint32_t channels = mime_parameter(text, "channels");
    // A count other than 1 or 2, or none at all, becomes 2: channels=5 gives stereo.
    c.params.channels = (channels == 1 || channels == 2) ? channels : 2;
  } else if (one_of(type, {"audio/ogg", "application/ogg", "audio/x-ogg", "application/x-ogg"})) {
    c = vorbis_choice();
  } else if (one_of(type, {"audio/mp4", "audio/m4a", "audio/x-m4a", "audio/alac", "audio/x-alac",
                           "audio/x-mp4"})) {
    c = mp4_choice();
  } else if (one_of(type, {"audio/aac", "audio/aacp", "audio/x-aac"})) {
    c = adts_choice();
  } else if (one_of(type, {"audio/dsf", "audio/x-dsf", "audio/dff", "audio/x-dff", "audio/dsd",
                           "audio/x-dsd"})) {
    c = dsd_choice();
  } else {
    return false;
  }
  if (choice) *choice = c;
  return true;
}

bool decoder_from_extension(const char* url, DecoderChoice* choice) {
  if (!url) return false;
  std::string s(url);
  // The query and fragment go first, so a dot inside them is not taken for an extension:
  // "stream?format=.flac" names none.
  s = s.substr(0, s.find_first_of("?#"));
  size_t dot = s.rfind('.');
  // A slash after the last dot means that the dot belongs to a folder or host name, as in
  // "music.dir/track".
  if (dot == std::string::npos || s.find('/', dot) != std::string::npos) return false;
  std::string ext = s.substr(dot + 1);
  if (ext.empty() || ext.size() > 7) return false;
  ext = lower(ext.c_str(), 7);
  DecoderChoice c{};
  if (one_of(ext, {"flac", "flc", "fla"}))
    c = flac_choice();
  else if (one_of(ext, {"mp3", "mp2"}))
    c = mp3_choice();
  else if (one_of(ext, {"wav", "wave"}))
    c = wav_choice();
  else if (one_of(ext, {"aif", "aiff"}))
    c = aiff_choice();
  else if (one_of(ext, {"ogg", "oga"}))
    c = vorbis_choice();
  else if (one_of(ext, {"m4a", "mp4", "m4b"}))
    c = mp4_choice();
  else if (ext == "aac")
    c = adts_choice();
  else if (one_of(ext, {"dsf", "dff"}))
    c = dsd_choice();
  else
    return false;
  if (choice) *choice = c;
  return true;
}

bool decoder_from_head(const char* response_type, const char* control_point_type, const char* url,
                       DecoderChoice* choice) {
  DecoderChoice c{};
  // The chain stops at the first hint that names a decoder. If that decoder is not registered the
  // result is false, and later hints are not tried.
  bool named = decoder_from_content_type(response_type, &c) ||
               decoder_from_content_type(control_point_type, &c) ||
               decoder_from_extension(url, &c);
  if (!named || !dec_registered(c.code)) return false;
  // Set after the hints have run, because a match replaces the whole choice and would wipe a URL
  // set earlier.
  c.params.url = url;
  if (choice) *choice = c;
  return true;
}

DecoderDecision decoder_decide(const uint8_t* first, size_t n, bool head_has_choice,
                               const DecoderChoice& head, bool forced) {
  DecoderDecision d{};
  d.dataFound = decoder_sniff(first, n, &d.data, &d.dataName);
  // An ID3 tag says nothing about the audio behind it, so it counts as MP3 only when the head
  // offers no choice. decoder_sniff does not report it.
  if (!d.dataFound && n >= 3 && memcmp(first, "ID3", 3) == 0 && !head_has_choice) {
    d.dataFound = true;
    d.data = mp3_choice();
    d.dataName = "MP3";
  }
  // A choice forced by an earlier look at the data is not questioned again.
  if (forced && head_has_choice) {
    // Without this exit, bytes that disagree with the forced choice would ask for a reopen again.
    // The data's choice and name are already filled in.
    d.verdict = DecoderVerdict::HeadStands;
    return d;
  }
  // No head choice counts as a difference too, so "fLaC" data without a head gives Reopen when
  // that decoder is registered.
  if (d.dataFound &&
      (!head_has_choice || d.data.code != head.code || d.data.variant != head.variant)) {
    d.verdict = dec_registered(d.data.code) ? DecoderVerdict::Reopen : DecoderVerdict::NotBuiltIn;
    return d;
  }
  if (!d.dataFound && !head_has_choice) {
    d.verdict = DecoderVerdict::NoDecoder;
    return d;
  }
  // Reached when the data agrees with the head, or when the data is not recognised and the head
  // has a choice.
  d.verdict = DecoderVerdict::HeadStands;
  return d;
}

const char* decoder_codec_name(const DecoderChoice& choice, const char* data_name,
                               const char* response_type, const char* control_point_type,
                               const char* uri) {
  switch (choice.code) {
    case 'a': return choice.params.adts ? "AAC" : "M4A";
    case 'd': return "DSD";
    case 'f': return "FLAC";
    case 'm': return "MP3";
    case 'o': return "Ogg Vorbis";
    case 'p': {
      // Code 'p' covers WAV, AIFF and raw PCM alike, so the name found in the data goes before the
      // hints.
      if (data_name) return data_name;
      // The first text that matches decides: "audio/L16" followed by "audio/x-aiff" gives LPCM.
      for (const char* text : {response_type, control_point_type, uri}) {
        if (!text) continue;
        if (stristr(text, "aif")) return "AIFF";
        if (stristr(text, "audio/l16") || stristr(text, "audio/l24")) return "LPCM";
        if (stristr(text, "wav")) return "WAV";
      }
      return "WAV";
    }
    default: return "";
  }
}

// ---- output rate ----

uint32_t dec_upsample_target(uint32_t track_rate, const uint32_t* rates, uint32_t max_multiple,
                             uint32_t max_rate, bool (*ok)(uint32_t, uint32_t),
                             uint32_t* too_costly) {
  uint32_t limit = max_multiple ? max_multiple : 64;
  uint32_t best = 0;
  uint32_t costly = 0;
  // A track rate of 0 would divide by zero below, so it leaves both results at 0.
  if (track_rate)
    for (int i = 0; i < 20 && rates && rates[i]; ++i) {
      uint32_t v = rates[i];
      // For 44100, 88200 passes as factor 2 and 176400 as factor 4, while 48000 and 192000 leave a
      // remainder and drop out.
      if (v <= track_rate || v % track_rate != 0 || v / track_rate > limit) continue;
      if (max_rate && v > max_rate) continue;
      // The budget is asked last, so costly holds only rates that pass the other limits.
      if (ok(track_rate, v / track_rate))
        best = std::max(best, v);
      else
        costly = std::max(costly, v);
    }
  if (too_costly) *too_costly = costly;
  return best;
}

uint32_t dec_resample_target(uint32_t track_rate, const uint32_t* rates) {
  // 11025 divides 44100, 88200 and 176400 but not 48000 or 96000, which splits the two families.
  bool family = track_rate % 11025 == 0;
  uint32_t same = 0;
  uint32_t largest = 0;
  for (int i = 0; i < 20 && rates && rates[i]; ++i) {
    largest = std::max(largest, rates[i]);
    if ((rates[i] % 11025 == 0) == family) same = std::max(same, rates[i]);
  }
  // With 48000, 96000 and 192000 listed, a 44100 Hz track finds no family member and gets 192000.
  // An empty list gives 0.
  return same ? same : largest;
}

uint32_t dec_output_rate(uint32_t a, const uint32_t* rates) {
  // Must come first: it drops the upsampler and resampler left from the previous track, so neither
  // works on this one.
  ups_release();
  const UpsamplerSwitches& sw = g_switches;
  // DSD tracks (code 'd') are not upsampled. An upTo of 48000 lets a 44100 Hz track in and keeps a
  // 96000 Hz one out; 0 sets no bound.
  if (sw.on && dec_current_code() != 'd' && (sw.upTo == 0 || sw.upTo >= a)) {
    uint32_t costly = 0;
    uint32_t best = dec_upsample_target(a, rates, sw.maxMultiple, sw.maxRate, budget_ok, &costly);
    // Logged only if the budget refused a rate above the chosen one. When best is 0 the message
    // names the track's own rate.
    if (costly > best)
      DEC_LOG(2,
              "a %u Hz track is upsampled to %u Hz at most on this PC - a higher rate would take "
              "more than %.0f%% of the engine core",
              a, best ? best : a, 5.0);
    // If the start fails, the track goes on to the checks below as if upsampling were off.
    if (best && ups_start(a, best)) return best;
  }
  out_clear_joins();
  // A null or empty list says nothing about the device, so the track's own rate counts as
  // playable.
  bool listed = !rates || rates[0] == 0;
  for (int i = 0; i < 20 && rates && rates[i] && !listed; ++i) listed = rates[i] == a;
  if (listed) return a;
  if (g_resampling.load()) {
    uint32_t target = dec_resample_target(a, rates);
    const char* error = nullptr;
    Resampler* r = resampler_create(a, target, 4096, &error);
    if (r) {
      out_set_resampler(r);
      DEC_LOG(2, "resampling from %u -> %u", a, target);
      return target;
    }
    DEC_LOG(1, "could not set up resampling %u -> %u Hz", a, target);
    return a;
  }
  DEC_LOG(1, "%u Hz is not one this device plays and resampling is off - trying it anyway", a);
  return a;
}

// Leaves the speed cache's path and key as they are; the switches, the flag, the count and the
// figures are cleared.
void dec_choice_reset() {
  g_switches = kDefaultSwitches;
  g_resampling.store(false);
  g_ups_limited.store(0);
  g_max_rate = 0;
  g_speed = 0.0;
  std::fill(std::begin(g_speed_lo), std::end(g_speed_lo), 0u);
  std::fill(std::begin(g_speed_hi), std::end(g_speed_hi), 0u);
}

void dec_enable_resampling() {
  // The flag is set even without a built resampler. dec_output_rate then keeps the track's own
  // rate if resampler_create returns null.
  g_resampling.store(true);
  if (resampler_available())
    DEC_LOG(2, "resampling enabled (%s) for rates the device can't play or above the cap",
            resampler_description());
  else
    DEC_LOG(2,
            "resampling enabled for rates the device can't play or above the cap, but no "
            "resampler is built in this version - such tracks are tried at their own rate");
}

bool dec_resampling_enabled() { return g_resampling.load(); }

// ---- upsampler switches ----

const UpsamplerSwitches& dec_upsampler_switches() { return g_switches; }

void dec_set_upsampling(bool on, uint32_t max_multiple, double level_db) {
  g_switches.on = on;
  // A multiple of 200 becomes 64, while 0 is kept and read as 64 by dec_upsample_target.
  g_switches.maxMultiple = max_multiple <= 64 ? max_multiple : 64;
  // Held between -6.0 and 0.0 dB: 3.0 becomes 0.0 and -9.0 becomes -6.0, so the level is never a
  // gain.
  g_switches.levelDb = level_db > 0.0 ? 0.0 : (level_db < -6.0 ? -6.0 : level_db);
  g_ups_limited.store(0);
  if (g_switches.quiet) return;
  if (!on)
    DEC_LOG(2, "Orvik Upsampler off (it can be switched on from the setup page)");
  else
    DEC_LOG(2,
            "Orvik Upsampler on: PCM to the highest rate of its family the DAC plays (up to %ux), "
            "%s filter, level %.1f dB, %s",
            g_switches.maxMultiple ? g_switches.maxMultiple : 64, ups_filter_name(1),
            g_switches.levelDb, ups_isa_name(ups_best_isa()));
}

void dec_set_upsample_max_rate(uint32_t hz) { g_switches.maxRate = hz; }
void dec_set_upsample_up_to(uint32_t hz) { g_switches.upTo = hz; }

void dec_set_upsample_bits(uint32_t bits) {
  bool valid = bits == 16 || bits == 18 || bits == 20 || bits == 22 || bits == 24 || bits == 32;
  uint32_t value = valid ? bits : 24;
  // Compared after the fallback to 24: asking for 17 while 24 is set changes nothing and starts no
  // measurement.
  bool changed = value != g_switches.bits;
  g_switches.bits = value;
  if (changed && g_switches.budgetCheck) ups_measure(g_switches.on);
}

void dec_set_upsample_pace(bool on) { g_switches.pace = on; }

void dec_upsampler_measure_start(bool on, uint32_t max_multiple, double level_db) {
  // The next call switches upsampling on even when it is to end up off, and quiet keeps that
  // passing state out of the log.
  g_switches.quiet = !on;
  dec_set_upsampling(true, max_multiple, level_db);
  g_switches.budgetCheck = true;
  // Clears the old figures before measuring, so none from earlier settings remain if the
  // measurement writes nothing.
  g_max_rate = 0;
  g_speed = 0.0;
  std::fill(std::begin(g_speed_lo), std::end(g_speed_lo), 0u);
  std::fill(std::begin(g_speed_hi), std::end(g_speed_hi), 0u);
  // With upsampling off only the cached speeds are shown: the engine's start is
  // not held up by a measurement nobody needs yet.
  ups_measure(on);
  // Quiet ends before the last call, so the final "off" state is logged. That call keeps the same
  // multiple and level.
  g_switches.quiet = false;
  if (!on) dec_set_upsampling(false, max_multiple, level_db);
}

// Upsampling stays switched on afterwards, so a caller that wants it off must do that itself.
// Without the budget check the figures stay at zero.
void dec_upsampler_measure_test(uint32_t max_multiple, bool budget_check, double level_db) {
  g_switches.quiet = true;
  dec_set_upsampling(true, max_multiple, level_db);
  g_switches.budgetCheck = budget_check;
  g_max_rate = 0;
  g_speed = 0.0;
  std::fill(std::begin(g_speed_lo), std::end(g_speed_lo), 0u);
  std::fill(std::begin(g_speed_hi), std::end(g_speed_hi), 0u);
  if (budget_check) ups_measure();
  g_switches.quiet = false;
}

void dec_set_speed_cache(const char* path, const char* cpu_name, bool placed) {
  snprintf(g_cache_path, sizeof g_cache_path, "%s", path ? path : "");
  // A change of instruction set, CPU name or placement gives a different key. snprintf cuts the
  // text at 199 characters and terminates it.
  snprintf(g_cache_key, sizeof g_cache_key, "w1|%s|%s|%s|%s", "0.4.3",
           ups_isa_name(ups_best_isa()), cpu_name ? cpu_name : "", placed ? "placed" : "not placed");
}

const char* dec_speed_cache_path() { return g_cache_path; }
const char* dec_speed_cache_key() { return g_cache_key; }

void dec_upsampler_status(UpsamplerStatus* s) {
  bool on = g_switches.on;
  // Switching off hides the rate and the ranges but does not erase them. The speed and the limited
  // count are reported either way.
  s->maxRate = on ? g_max_rate : 0;
  s->speedKhz = uint32_t(g_speed / 1000.0);
  s->limited = g_ups_limited.load();
  for (int i = 0; i < 6; ++i) {
    s->speedLo[i] = on ? g_speed_lo[i] : 0;
    s->speedHi[i] = on ? g_speed_hi[i] : 0;
  }
}

// lo and hi decay to pointers, so the caller must supply six readable values in each.
void dec_set_upsampler_figures(uint32_t max_rate, double speed, const uint32_t lo[6],
                               const uint32_t hi[6]) {
  g_max_rate = max_rate;
  g_speed = speed;
  for (int i = 0; i < 6; ++i) {
    g_speed_lo[i] = lo[i];
    g_speed_hi[i] = hi[i];
  }
}

void dec_count_ups_limited(uint64_t n) {
  if (n) g_ups_limited.fetch_add(n);
}
