// The upgrade request: the exact "Origin" rule and what makes a WebSocket upgrade.
#include "server/UpgradeRequest.h"

#include <gtest/gtest.h>

namespace vlpt {
namespace {

// The block stops after the last header, with no blank line, so a test can add its own headers
// before the closing "\r\n". Connection is a list here, so "Upgrade" has to be found as one item
// beside keep-alive.
const std::string kUpgradeHeaders = "Host: localhost:24443\r\n"
                                    "Upgrade: websocket\r\n"
                                    "Connection: keep-alive, Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n";

TEST(UpgradeRequest, OriginIsTheFirstHeaderNamedExactlyOriginTrimmed)
{
    struct TCase {
        const char* name;
        std::string headers;
        std::optional<std::string> origin;
    };
    // A missing header and an empty one are different results: without an Origin line the answer
    // is nullopt, while "Origin:" gives an empty string. Only the exact spelling counts, so
    // "origin" and "ORIGIN" leave nullopt and a wrongly spelled line does not stop the search for
    // a later correct one.
    const TCase cases[] = {
        {"none", "", std::nullopt},
        {"plain", "Origin: https://a.test\r\n", "https://a.test"},
        {"no space", "Origin:https://a.test\r\n", "https://a.test"},
        {"spaces and tabs around", "Origin: \t https://a.test:8443 \t\r\n", "https://a.test:8443"},
        {"lower case", "origin: https://a.test\r\n", std::nullopt},
        {"upper case", "ORIGIN: https://a.test\r\n", std::nullopt},
        {"space before colon", "Origin : https://a.test\r\n", std::nullopt},
        {"prefix", "X-Origin: https://a.test\r\n", std::nullopt},
        {"first wins", "Origin: https://first.test\r\nOrigin: https://second.test\r\n", "https://first.test"},
        {"lower case line skipped", "origin: https://first.test\r\nOrigin: https://second.test\r\n", "https://second.test"},
        {"empty value", "Origin:\r\n", ""},
        {"value with colons kept", "Origin: https://[::1]:8443\r\n", "https://[::1]:8443"},
        {"LF line ends", "Origin: https://a.test\n", "https://a.test"},
        {"line without colon ignored", "garbage\r\nOrigin: https://a.test\r\n", "https://a.test"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's headers come after the common ones, so the parser has to pass over five other
        // lines first. The final "\r\n" is the blank line that ends the head.
        const TUpgradeRequest request = TUpgradeRequest::Parse("GET / HTTP/1.1\r\n" + kUpgradeHeaders + c.headers + "\r\n");
        EXPECT_EQ(request.Origin, c.origin);
        EXPECT_EQ(request.Method, "GET");
        EXPECT_EQ(request.Target, "/");
        EXPECT_EQ(request.Version, "HTTP/1.1");
    }
}

TEST(UpgradeRequest, RecognisesAWebSocketUpgrade)
{
    struct TCase {
        const char* name;
        std::string request;
        bool upgrade;
    };
    // Unlike Origin, the upgrade headers are matched whatever their case. Several rows leave out
    // Host, but so does "names in other case", which is accepted, so Host is not what decides the
    // refusals. The short key is proper Base64 of the wrong length, and the last key has the usual
    // "==" ending but characters outside the alphabet.
    const TCase cases[] = {
        {"complete", "GET / HTTP/1.1\r\n" + kUpgradeHeaders, true},
        {"names in other case", "GET / HTTP/1.1\r\nupgrade: WebSocket\r\nconnection: upgrade\r\n"
                                "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n",
         true},
        {"POST", "POST / HTTP/1.1\r\n" + kUpgradeHeaders, false},
        {"no Upgrade", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n",
         false},
        {"no Connection upgrade", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",
         false},
        {"old version", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n",
         false},
        {"short key", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n",
         false},
        {"key not Base64", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: !!!!!!!!!!!!!!!!!!!!!!==\r\nSec-WebSocket-Version: 13\r\n",
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows end after their last header, so the blank line is added here.
        EXPECT_EQ(TUpgradeRequest::Parse(c.request + "\r\n").IsWebSocketUpgrade(), c.upgrade);
    }
}

TEST(UpgradeRequest, ResponsesAreCompleteHttpHeads)
{
    // The texts are compared byte for byte, including the empty line at the end, without which a
    // client would go on waiting for headers. The refusals also state a zero length and close the
    // connection, so no body is expected.
    EXPECT_EQ(SwitchingProtocolsResponse("dGhlIHNhbXBsZSBub25jZQ=="),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    EXPECT_EQ(ForbiddenResponse(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(BadRequestResponse(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

} // namespace
} // namespace vlpt
