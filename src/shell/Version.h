// The program version: four numbers from the build, or "0.0.0.0" when it cannot be read.
#pragma once

#include <string>
#include <string_view>

namespace vlpt {

// `text` when it is four decimal numbers joined with "."; "0.0.0.0" otherwise.
std::string VersionFromText(std::string_view text);

// The version of this build.
const std::string& ProgramVersion();

} // namespace vlpt
