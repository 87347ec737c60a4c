// Program version from the build settings.
#include "shell/Version.h"

#include "BuildSettings.h"

#include <algorithm>
#include <cctype>

namespace vlpt {

std::string VersionFromText(std::string_view text)
{
    int numbers = 0;
    std::size_t start = 0;
    // The <= lets a trailing dot be seen: for "1.2.3." start reaches 6, the size, and the empty
    // last piece is refused.
    while (start <= text.size()) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        bool digits = !piece.empty() && piece.size() <= 5
            && std::all_of(piece.begin(), piece.end(), [](unsigned char c) { return std::isdigit(c); });
        if (!digits)
            return "0.0.0.0";
        ++numbers;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return numbers == 4 ? std::string(text) : "0.0.0.0";
}

const std::string& ProgramVersion()
{
    static const std::string version = VersionFromText(build::kVersionText);
    return version;
}

} // namespace vlpt
