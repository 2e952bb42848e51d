#pragma once
// Disc numbers in folder names and album titles, separator trimming, path
// components, folder labels and years.

#include <cstdint>
#include <string>
#include <vector>

namespace library {

// The disc number a text names (CD1, Disc 2 of 3, Album (CD 2)), 0 when none;
// `rest` gets the text without the marker. Matched by hand: long texts cannot
// exhaust the stack as a backtracking regex engine could.
uint32_t disc_number_from_text(const std::u16string& text, std::u16string* rest = nullptr);
std::u16string trim_separators(const std::u16string& text);
std::vector<std::u16string> path_components(const std::string& path);
std::u16string folder_label_clean(const std::u16string& component, const std::u16string& title,
                                  const std::u16string& artist);
std::string year_from_date(const std::string& date);

}  // namespace library
