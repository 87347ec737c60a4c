// The one JSON layout of everything sent to pages: "{ ", " : ", ", ", " }", "[...]" with ", ", "{}" and "[]".
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vlpt {

// JSON values whose members keep the order they were added in.
using TJson = nlohmann::ordered_json;

// Writes `value` in the wire layout: a space after "{" and before "}", " : " between a name and
// its value, ", " between members and between array elements, "{}" and "[]" when empty; strings
// with standard JSON escaping, UTF-8 kept as it is (invalid UTF-8 becomes U+FFFD). Thread-safe.
std::string WriteJson(const TJson& value);

// Appends the layout of `value` to `out`.
void WriteJson(const TJson& value, std::string& out);

// The layout of the object {"id": id, "type": type, name: value}, the envelope of every message to
// a page, written without building the object.
std::string WriteEnvelope(std::string_view id, std::string_view type, std::string_view name, const TJson& value);

} // namespace vlpt
