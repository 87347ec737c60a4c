// The upgrade request a connection sends before the WebSocket opens: the bytes as they arrive,
// cut at the first empty line as the server does, parsed and checked for what the server relies on.
#include "FuzzSupport.h"

#include "server/UpgradeRequest.h"
#include "server/WebSocketFrame.h"

#include <algorithm>

using namespace vlpt;
using vlpt::fuzz::Check;

namespace {

bool IsTrimmed(std::string_view value)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return value.empty() || (!blank(value.front()) && !blank(value.back()));
}

bool EqualIgnoringCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes = fuzz::Text(data, size);
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return 0; // the server waits for more, and drops the connection past its head limit
    const TUpgradeRequest request = TUpgradeRequest::Parse(bytes.substr(0, end + 2));

    Check(request.Method.find(' ') == std::string::npos, "the method holds no space");
    Check(request.Version.find(' ') == std::string::npos, "the version holds no space");
    const auto origin = std::find_if(request.Headers.begin(), request.Headers.end(),
                                     [](const auto& header) { return header.first == "Origin"; });
    Check(request.Origin.has_value() == (origin != request.Headers.end()), "an Origin exactly when a header is named so");
    if (request.Origin)
        Check(*request.Origin == origin->second, "the Origin is the first such header");
    // The lookup by name for the first headers only: the server asks for a few names, and asking
    // for each of thousands would make the check itself quadratic.
    const std::size_t looked = std::min<std::size_t>(request.Headers.size(), 64);
    for (std::size_t index = 0; index < request.Headers.size(); ++index) {
        const auto& header = request.Headers[index];
        const std::string& name = header.first;
        const std::string& value = header.second;
        Check(name.find(':') == std::string::npos, "header names end at the first colon");
        Check(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos, "one header per line");
        Check(IsTrimmed(value), "header values are trimmed");
        if (index >= looked)
            continue;
        const auto first = std::find_if(request.Headers.begin(), request.Headers.end(),
                                        [&](const auto& other) { return EqualIgnoringCase(other.first, name); });
        Check(request.Header(name) == first->second, "a header is found by its name in any letter case");
    }

    if (request.IsWebSocketUpgrade()) {
        const std::string key = request.Header("Sec-WebSocket-Key");
        Check(key.size() == 24, "an upgrade's key is 16 bytes in Base64");
        const std::string accept = WebSocketAcceptKey(key);
        Check(accept.size() == 28, "the accept key is a SHA-1 in Base64");
        const std::string response = SwitchingProtocolsResponse(key);
        Check(response.size() >= 4 && response.compare(response.size() - 4, 4, "\r\n\r\n") == 0
                  && response.find(accept) != std::string::npos,
              "the 101 response is a complete head with the accept key");
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrivateTempFolder();
    return 0;
}
