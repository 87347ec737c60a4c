// The names of the fonts installed on the system.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace vlpt {

// The family names fontconfig knows (each font's first family name), in byte order. Any thread.
// Empty when fontconfig cannot be read.
std::set<std::string> InstalledFontFamilies();

// The family names fontconfig knows (each font's first family name), without repeats, sorted by
// name with letter case ignored. Any thread. Empty when fontconfig cannot be read.
std::vector<std::string> InstalledFontNames();

} // namespace vlpt
