#pragma once
// How the library groups tracks into albums, shown two ways: "--album-test"
// groups a track list from a file without scanning any disk, and the album
// report lists titles shown more than once and folders whose tracks carry
// different album tags.

#include <cstdint>
#include <map>
#include <string>

#include "server/library/index.h"

namespace enrich {

// The folder separator of the album test's paths (a "\" list is read as "/").
inline constexpr char16_t kAlbumTestSep = u'/';

// Exit code: 0, or 2 when the list cannot be read.
int album_test_run(const std::string& list_path, const std::string& report_path);
// The folder entry of a folder path, made with every missing level above it.
uint64_t album_test_folder_id(std::map<std::u16string, uint64_t>& folders, uint64_t& next_id, library::Index& index,
                              const std::u16string& folder_path);
// The report of the current library (one snapshot), and of a given index.
std::string album_report_text();
std::string album_report_text(const library::Index& index);

}  // namespace enrich
