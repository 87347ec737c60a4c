// The envelopes a page sees for a print job, and the binary message that carries one.
#pragma once

#include "messaging/JsonWriter.h"

#include <string>

namespace vlpt::test {

inline std::string Message(const std::string& id, const TJson& data)
{
    return WriteJson(TJson{{"id", id}, {"type", "message"}, {"data", data}});
}
inline std::string Result(const std::string& id, const char* text)
{
    return Message(id, TJson{{"result", text}});
}
inline std::string Last(const std::string& id)
{
    return WriteJson(TJson{{"id", id}, {"type", "message"}, {"last", true}});
}
inline std::string Error(const std::string& id, const std::string& text)
{
    return WriteJson(TJson{{"id", id}, {"type", "error"}, {"data", text}});
}

// A print-job message: magic, container, two spare bytes, the 8-byte id.
inline std::string JobMessage(const std::string& container, const std::string& id)
{
    return std::string("cpj\x02", 4) + container + "--" + id;
}

// A job-group message: magic, group container, two spare bytes, the 8-byte id.
inline std::string GroupMessage(const std::string& container, const std::string& id)
{
    return std::string("cpjg\x02", 5) + container + "--" + id;
}

} // namespace vlpt::test
