// Reading the upgrade request.
#include "server/UpgradeRequest.h"

#include "server/WebSocketFrame.h"
#include "shell/Text.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vlpt {

namespace {

// Splits an HTTP request head into method, target, version and a header list, judges from these
// whether it opens a WebSocket, and builds the fixed replies. Parse never rejects: what it cannot
// read stays empty or is skipped. The decision falls in IsWebSocketUpgrade, which looks values up
// through Header and so sees only the first header of a name.
std::string_view Trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Whether a comma-separated header value holds `token` (letter case ignored).
bool HasToken(std::string_view value, std::string_view token)
{
    while (!value.empty()) {
        const auto comma = value.find(',');
        // Without a comma, substr takes all that is left, so the last token needs no case of its
        // own.
        if (EqualIgnoringAsciiCase(Trim(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Sixteen bytes make 24 characters ending in "==". EVP_DecodeBlock counts padding as decoded zero
// bytes and so returns 18 for 16, 17 or 18 real bytes alike; the "==" tells them apart.
bool IsSixteenBytesOfBase64(std::string_view key)
{
    if (key.size() != 24)
        return false;
    unsigned char decoded[18];
    return EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 24) == 18
        && key.substr(22) == "==";
}

} // namespace

TUpgradeRequest TUpgradeRequest::Parse(std::string_view head)
{
    TUpgradeRequest request;
    bool first = true;
    while (!head.empty()) {
        auto end = head.find('\n');
        std::string_view line = head.substr(0, end);
        // Without a newline the rest is the last line; npos + 1 would wrap to 0 and the loop would
        // never end.
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (first) {
            first = false;
            const auto space = line.find(' ');
            const auto lastSpace = line.rfind(' ');
            request.Method = std::string(line.substr(0, space));
            // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is 2 characters long.
            // With one space or none, target and version stay empty.
            if (space != std::string_view::npos && lastSpace > space) {
                request.Target = std::string(line.substr(space + 1, lastSpace - space - 1));
                request.Version = std::string(line.substr(lastSpace + 1));
            }
            continue;
        }
        if (line.empty())
            break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        std::string value(Trim(line.substr(colon + 1)));
        // Copied before the move below takes the value away; a later Origin goes into Headers
        // only.
        if (!request.Origin && name == "Origin")
            request.Origin = value;
        request.Headers.emplace_back(std::move(name), std::move(value));
    }
    return request;
}

std::string TUpgradeRequest::Header(std::string_view name) const
{
    for (const auto& [headerName, value] : Headers) {
        if (EqualIgnoringAsciiCase(headerName, name))
            return value;
    }
    return {};
}

bool TUpgradeRequest::IsWebSocketUpgrade() const
{
    return Method == "GET" && HasToken(Header("Upgrade"), "websocket") && HasToken(Header("Connection"), "upgrade")
        && Header("Sec-WebSocket-Version") == "13" && IsSixteenBytesOfBase64(Header("Sec-WebSocket-Key"));
}

std::string SwitchingProtocolsResponse(std::string_view clientKey)
{
    return "HTTP/1.1 101 Switching Protocols\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Accept: "
        + WebSocketAcceptKey(clientKey) + "\r\n\r\n";
}

std::string ForbiddenResponse()
{
    return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string ServiceUnavailableResponse()
{
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string BadRequestResponse()
{
    return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

} // namespace vlpt
