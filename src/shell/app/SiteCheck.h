// The connection check: whether a page's origin may open a WebSocket, and what serves it if so.
#pragma once

#include "server/Connection.h"
#include "sites/SiteLists.h"

#include <memory>
#include <string>

namespace vlpt {

class ISitePrompt;
struct TMessagingContext;

// Main thread only (raised by the connection threads through the hand-over).
class TSiteCheck {
public:
    // The prompt and the context outlive the check.
    TSiteCheck(TSiteLists lists, ISitePrompt& prompt, const TMessagingContext& context);

    // Allowed by the site lists, or unknown to them and allowed by the prompt (asked with the
    // origin's site key in lower case): sends the greeting on `connection` and returns the
    // connection's dispatcher. Blocked, refused at the prompt, or an origin or list that cannot be
    // read: null (the page gets 403).
    std::unique_ptr<IMessageSink> Check(const std::string& origin, IConnection& connection);

    // { "version" : <program version>, "connection" : "CONNECTED" } in the wire layout.
    static std::string Greeting();

private:
    TSiteLists m_lists;
    ISitePrompt& m_prompt;
    const TMessagingContext& m_context;
};

} // namespace vlpt
