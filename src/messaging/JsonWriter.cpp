// The wire layout writer over nlohmann values.
#include "messaging/JsonWriter.h"

namespace vlpt {

namespace {

void WriteScalar(const TJson& value, std::string& out)
{
    out += value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

} // namespace

void WriteJson(const TJson& value, std::string& out)
{
    if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += "{ ";
        bool first = true;
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (!first)
                out += ", ";
            first = false;
            WriteScalar(TJson(member.key()), out);
            out += " : ";
            WriteJson(member.value(), out);
        }
        out += " }";
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const TJson& element : value) {
            if (!first)
                out += ", ";
            first = false;
            WriteJson(element, out);
        }
        out += ']';
    } else {
        WriteScalar(value, out);
    }
}

std::string WriteJson(const TJson& value)
{
    std::string out;
    WriteJson(value, out);
    return out;
}

} // namespace vlpt
