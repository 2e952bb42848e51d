#include "server/library/entry.h"

#include "server/library/text.h"

namespace library {

AudioProps entry_props(const LibraryEntry& e) {
  return AudioProps{e.sample_rate, e.bits, e.channels, e.duration, e.bitrate, e.codec};
}

void entry_set_props(LibraryEntry& e, const AudioProps& p) {
  e.sample_rate = p.sample_rate;
  e.bits = p.bits;
  e.channels = p.channels;
  e.duration = p.duration;
  e.bitrate = p.bitrate;
  e.codec = p.codec;
}

uint32_t audio_format_from_ext(const std::string& ext) {
  if (ext == "wav") return kWav;
  if (ext == "flac") return kFlac;
  if (ext == "aif" || ext == "aiff" || ext == "aifc") return kAiff;
  if (ext == "dsf") return kDsf;
  if (ext == "dff") return kDsdiff;
  if (ext == "mp3") return kMp3;
  if (ext == "m4a") return kMp4;
  return kNotAudio;
}

std::string image_mime_for_ext(const std::string& ext) {
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  return {};
}

std::u16string file_ext_lower(std::u16string_view name) {
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) return {};
  return lower_copy(name.substr(dot + 1));
}

std::u16string file_name_stem(std::u16string_view name) {
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) return std::u16string(name);
  return std::u16string(name.substr(0, dot));
}

void TagBlock::compact() {
  for (RareList* l : {&conductors, &orchestras, &soloists, &ensembles, &choirs, &producers, &engineers,
                      &involved_people, &instruments})
    l->compact();
  for (RareText* t : {&work, &movement, &movement_name, &disc_subtitle, &style, &period, &publisher, &recording_date,
                      &recording_location})
    t->compact();
}

}  // namespace library
