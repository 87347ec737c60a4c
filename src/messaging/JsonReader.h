// Bounded JSON reading for everything a page sends.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace vlpt {

// Nesting deeper than the limit: the text is refused before it is parsed.
class EJsonTooDeep : public std::runtime_error {
public:
    EJsonTooDeep() : std::runtime_error("JSON nested too deeply") {}
};

// Whether arrays and objects in `text` nest at most `maxDepth` deep. Brackets inside strings do
// not count. Linear, no recursion, no allocation: safe on any input.
bool JsonDepthWithin(std::string_view text, std::uint64_t maxDepth);

// Parses `text` into `Json` (nlohmann::json or ordered_json). Throws EJsonTooDeep past `maxDepth`,
// and the JSON reader's parse_error when it is not JSON. Deep documents are refused first because
// the reader and the values' destructors recurse once per level.
template <typename Json>
Json ParseJson(std::string_view text, std::uint64_t maxDepth)
{
    if (!JsonDepthWithin(text, maxDepth))
        throw EJsonTooDeep();
    return Json::parse(text);
}

} // namespace vlpt
