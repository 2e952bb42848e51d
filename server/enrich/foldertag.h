#pragma once
// What the library scan calls of the folder tagging and album enrichment.
// Folder-tagging rules and the enrichment store are not part of this build:
// no rule means nothing is filled and nothing is written.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/library/index.h"

struct ServerSettings;

namespace enrich {

struct ParsedName {
  std::string artist;
  std::string album;
  std::string title;
  uint32_t track = 0;
  uint32_t disc = 0;
};

uint64_t enrich_generation();
void enrich_load(const std::string& data_folder);
// Takes earlier fill-ins back, marks tracks present in several formats.
// (filled count, several-formats count).
std::pair<uint64_t, uint64_t> foldertag_apply(library::Index& index);
uint64_t foldertag_rules_hash();
uint64_t foldertag_write_tags(library::Index& index);
void foldertag_log_settings(const ServerSettings& settings);
ParsedName foldertag_parse_file_name(const std::string& file_name);
int album_test_run(const std::string& track_list, const std::string& report);

}  // namespace enrich
