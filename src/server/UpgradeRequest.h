// The HTTP request that opens a WebSocket, read as the service reads it: its "Origin" and its upgrade.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlpt {

// Plain value; any thread.
struct TUpgradeRequest {
    std::string Method;
    std::string Target;
    std::string Version;
    // Header lines split at their first ":", names as sent, values trimmed of spaces and tabs.
    std::vector<std::pair<std::string, std::string>> Headers;
    // The first header whose name is exactly "Origin" (letter case counts), its value trimmed;
    // nothing when there is none.
    std::optional<std::string> Origin;

    // Parses the request head (the request line and the header lines, up to the empty line).
    static TUpgradeRequest Parse(std::string_view head);

    // The value of the first header of that name, letter case ignored; empty when absent.
    std::string Header(std::string_view name) const;

    // A GET asking for "Upgrade: websocket" with "Connection: Upgrade", version 13 and a key of
    // 16 bytes in Base64.
    bool IsWebSocketUpgrade() const;
};

// The responses the service writes before the WebSocket opens (or instead of it).
std::string SwitchingProtocolsResponse(std::string_view clientKey);
std::string ForbiddenResponse();
std::string BadRequestResponse();
// The answer to an origin that has as many connections open as it may.
std::string ServiceUnavailableResponse();

} // namespace vlpt
