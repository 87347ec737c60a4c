// Bounded JSON reading for everything a page sends.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace vlpt {

// JSON refused for its shape rather than its syntax: past a bound, or naming a member twice.
class EJsonRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nesting deeper than the limit: the text is refused before it is parsed.
class EJsonTooDeep : public EJsonRefused {
public:
    EJsonTooDeep() : EJsonRefused("JSON nested too deeply") {}
};

// More values than the limit: reading stops there.
class EJsonTooManyValues : public EJsonRefused {
public:
    EJsonTooManyValues() : EJsonRefused("JSON holds too many values") {}
};

// An object that names a member twice (readers disagree on which one counts).
class EJsonDuplicateName : public EJsonRefused {
public:
    EJsonDuplicateName() : EJsonRefused("JSON names a member twice in one object") {}
};

// Whether arrays and objects in `text` nest at most `maxDepth` deep. Brackets inside strings do
// not count. Linear, no recursion, no allocation: safe on any input.
bool JsonDepthWithin(std::string_view text, std::uint64_t maxDepth);

// Parses `text` into `Json` (nlohmann::json or nlohmann::ordered_json). Throws EJsonTooDeep past
// `maxDepth` (checked before reading: copying, comparing and writing values recurse once per
// level), EJsonTooManyValues past `maxValues` values (every object, array, string, number,
// boolean and null is one; member names are not), EJsonDuplicateName when an object names a
// member twice, and the JSON reader's parse_error (or out_of_range for a number too large) when
// it is not JSON. Time is linear in the text also for ordered objects, whose own insertion
// searches every earlier member. Any thread.
template <typename Json>
Json ParseJson(std::string_view text, std::uint64_t maxDepth,
               std::uint64_t maxValues = std::numeric_limits<std::uint64_t>::max());

extern template nlohmann::json ParseJson<nlohmann::json>(std::string_view, std::uint64_t, std::uint64_t);
extern template nlohmann::ordered_json ParseJson<nlohmann::ordered_json>(std::string_view, std::uint64_t,
                                                                         std::uint64_t);

} // namespace vlpt
