// Site address parsing, as used for origins and for sites typed into the site manager.
#include "sites/SiteUrl.h"

#include <gtest/gtest.h>

namespace vlpt {
namespace {

TEST(SiteUrl, SplitsSchemeUserHostPortAndPath)
{
    struct TCase {
        const char* text;
        const char* scheme;
        const char* host;
        std::uint16_t port;
        const char* path;
    };
    static const TCase kCases[] = {
        {"https://example.test", "https", "example.test", 0, ""},
        {"https://a.b.example.test:8443", "https", "a.b.example.test", 8443, ""},
        {"https://shop.example.test/cart/view?x=1", "https", "shop.example.test", 0, "/cart/view?x=1"},
        {"http://user:secret@example.test:81/p", "http", "example.test", 81, "/p"},
        {"https://example.test/a@b", "https", "example.test", 0, "/a@b"},
        {"https://[::1]:8443/x", "https", "::1", 8443, "/x"},
        {"https://[fe80::2]", "https", "fe80::2", 0, ""},
        {"example.test:8080", "", "example.test", 8080, ""},
        {"example.test/path", "", "example.test", 0, "/path"},
        {"localhost", "", "localhost", 0, ""},
        {"user@host", "", "user@host", 0, ""},
        {"Example.Test:8443", "", "Example.Test", 8443, ""},
        {"https://example.test:", "https", "example.test", 0, ""},
        {"https://example.test:0", "https", "example.test", 0, ""},
        {"", "", "", 0, ""},
        {"https://", "https", "", 0, ""},
        {"null", "", "null", 0, ""},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.text);
        const TSiteUrl url = TSiteUrl::Parse(c.text);
        EXPECT_EQ(url.Scheme, c.scheme);
        EXPECT_EQ(url.Host, c.host);
        EXPECT_EQ(url.Port, c.port);
        EXPECT_EQ(url.Path, c.path);
    }
}

TEST(SiteUrl, SiteKeyAddsThePortOnlyWhenStated)
{
    EXPECT_EQ(TSiteUrl::Parse("https://Example.test:8443").SiteKey(), "Example.test:8443");
    EXPECT_EQ(TSiteUrl::Parse("https://example.test").SiteKey(), "example.test");
    EXPECT_EQ(TSiteUrl::Parse("https://shop.example.test/path").SiteKey(), "shop.example.test");
    EXPECT_EQ(TSiteUrl::Parse("").SiteKey(), "");
}

TEST(SiteUrl, PortThatIsNotANumberIsRefused)
{
    for (const char* text : {"example.test:80a", "https://example.test:abc/", "https://example.test:65536",
                             "https://example.test:99999999999999999999", "example.test:-1"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(TSiteUrl::Parse(text), ESiteUrl);
    }
}

TEST(SiteUrl, HostLongerThanDnsAllowsIsRefused)
{
    std::string longest;
    while (longest.size() + 2 <= 253)
        longest += "a.";
    longest += std::string(253 - longest.size(), 'b');
    ASSERT_EQ(longest.size(), 253u);
    for (const std::string& text : {longest, "https://" + longest + ":8443/p", "https://[" + longest + "]", "u@" + longest + "/"}) {
        SCOPED_TRACE(text.substr(0, 24));
        EXPECT_EQ(TSiteUrl::Parse(text).Host, longest);
    }
    // The fuzzed origin: 32,000 labels, whose candidates took gigabytes.
    const std::string labels = "https://" + [] {
        std::string host;
        for (int label = 0; label < 32000; ++label)
            host += "a.";
        return host + "a";
    }();
    for (const std::string& text : {longest + "c", "https://" + longest + "c:8443/p", "https://[" + longest + "c]",
                                    "u@" + longest + "c/", labels}) {
        SCOPED_TRACE(text.substr(0, 24));
        EXPECT_THROW(TSiteUrl::Parse(text), ESiteUrl);
    }
}

} // namespace
} // namespace vlpt
