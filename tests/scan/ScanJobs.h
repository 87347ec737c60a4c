// Reading what a scan job sends: its messages in order, its pages, its end.
#pragma once

#include "TestWebSocketClient.h"

#include "messaging/JsonWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlpt::test {

// What one request id received, in order. `Events` names each message: the "result" text of a
// reply, "page" for a binary message with page bytes, "id-only" for one with none, "error: " and
// the text of an error reply, and "end" for the end message.
struct TScanOutcome {
    std::vector<std::string> Events;
    std::vector<std::string> Pages; // the page bytes, without the id
    std::vector<TJson> Others;      // text messages of other ids that came meanwhile
};

// Reads until the end message of `id` (throws when the client's wait runs out). Binary messages
// end with their id: ids of one test must not be suffixes of each other.
inline TScanOutcome ReadUntilEnd(TTestWebSocketClient& client, const std::string& id)
{
    TScanOutcome outcome;
    for (;;) {
        const TTestWebSocketClient::TMessage message = client.Read();
        if (message.Binary) {
            if (message.Data.size() < id.size() || message.Data.compare(message.Data.size() - id.size(), id.size(), id) != 0) {
                ADD_FAILURE() << "a binary message of another request";
                continue;
            }
            const std::string page = message.Data.substr(0, message.Data.size() - id.size());
            outcome.Events.push_back(page.empty() ? "id-only" : "page");
            if (!page.empty())
                outcome.Pages.push_back(page);
            continue;
        }
        const TJson json = TJson::parse(message.Data);
        if (json.value("id", "") != id) {
            outcome.Others.push_back(json);
            continue;
        }
        if (json.value("type", "") == "error") {
            outcome.Events.push_back("error: " + json.value("data", ""));
        } else if (json.value("last", false)) {
            outcome.Events.push_back("end");
            return outcome;
        } else if (json.contains("data") && json["data"].is_object() && json["data"].contains("result")) {
            outcome.Events.push_back(json["data"]["result"].is_string() ? json["data"]["result"].get<std::string>()
                                                                       : json["data"]["result"].dump());
        } else {
            outcome.Events.push_back(json.dump());
        }
    }
}

using TEvents = std::vector<std::string>;

inline constexpr const char* kParsingOk = "Parsing OK. Starting scanning";

// The events of a scan of `pages` pages that went well.
inline TEvents Succeeded(std::size_t pages)
{
    TEvents events{kParsingOk};
    events.insert(events.end(), pages, "page");
    events.push_back("id-only");
    events.push_back("end");
    return events;
}

} // namespace vlpt::test
