// Site lists: candidate order, allow before block, whole-line matching, migration and file format.
#include "sites/SiteLists.h"

#include "sites/SiteUrl.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <stdlib.h>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

// Checks how an origin is looked up in allow_list and block_list and how those files are read,
// created and rewritten. Candidates turns an origin into the ordered lines that would match it;
// CheckSite takes them one by one, looks in the allow list before the block list, and the first
// hit decides. With no hit the site is Unknown. The fixture writes raw bytes into its own
// temporary folder and builds a new TSiteLists for each call, so the files are the only state
// carried between steps.
std::string ReadFile(const fs::path& path)
{
    // Binary mode keeps "\r\n" as it is on disk, which the tests on line breaks depend on. A
    // missing file reads as "".
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const fs::path& path, const std::string& text)
{
    // Replaces the old content. The temporary stream is closed at the end of the statement, so the
    // text is on disk before the next read.
    std::ofstream(path, std::ios::binary) << text;
}

class SiteListsTest : public ::testing::Test {
protected:
    // Replaces both files. Passing "" still creates an empty file, so tests about missing lists
    // must not use this.
    void Lists(const std::string& allow, const std::string& block)
    {
        WriteFile(m_folder / "allow_list", allow);
        WriteFile(m_folder / "block_list", block);
    }

    TSiteLists Sites() const { return TSiteLists(m_folder); }

    test::TTempFolder m_temp{"sites"};
    // Initialised from m_temp, so it has to be declared after it.
    fs::path m_folder = m_temp.Path();
};

TEST(SiteListCandidates, FollowPortThenWildcardsFromLongestDomain)
{
    // The exact port comes first, then any port, then the wildcards with the port from the longest
    // domain down, then the same wildcards with any port. Three dots in the host give 2 + 3 + 3 =
    // 8 lines.
    EXPECT_EQ(TSiteLists::Candidates("https://a.b.example.test:8443"),
              (std::vector<std::string>{"a.b.example.test:8443", "a.b.example.test:*", "*.b.example.test:8443",
                                        "*.example.test:8443", "*.test:8443", "*.b.example.test:*",
                                        "*.example.test:*", "*.test:*"}));
    // Without a port in the origin the plain forms carry none either; the default port is not
    // filled in.
    EXPECT_EQ(TSiteLists::Candidates("https://example.test"),
              (std::vector<std::string>{"example.test", "example.test:*", "*.test", "*.test:*"}));
}

TEST(SiteListCandidates, AreLowerCaseAndSkipALeadingDot)
{
    EXPECT_EQ(TSiteLists::Candidates("https://Shop.Example.TEST:8443"),
              (std::vector<std::string>{"shop.example.test:8443", "shop.example.test:*", "*.example.test:8443",
                                        "*.test:8443", "*.example.test:*", "*.test:*"}));
    // A dot at the very start makes no wildcard, so "*.example" is absent and only the two host
    // lines remain.
    EXPECT_EQ(TSiteLists::Candidates("https://.example"),
              (std::vector<std::string>{".example", ".example:*"}));
}

TEST(SiteListCandidates, EmptyHostGivesEmptyAndAnyPort)
{
    // An empty host still has two candidates, which is why an empty line or ":*" in a list matches
    // an origin without a host.
    EXPECT_EQ(TSiteLists::Candidates(""), (std::vector<std::string>{"", ":*"}));
    EXPECT_EQ(TSiteLists::Candidates("https://"), (std::vector<std::string>{"", ":*"}));
}

TEST_F(SiteListsTest, EntryFormsMatchAsTheirPortRulesSay)
{
    // One entry, alone in a list, against one origin; expected is the result when the entry is in
    // the allow list.
    struct TCase {
        const char* entry;
        const char* origin;
        TSiteStatus expected;
    };
    static const TCase kCases[] = {
        // host
        {"example.test", "https://example.test", TSiteStatus::Allowed},
        {"example.test", "https://example.test:8443", TSiteStatus::Unknown},
        // host:port
        {"example.test:8443", "https://example.test:8443", TSiteStatus::Allowed},
        {"example.test:443", "https://example.test", TSiteStatus::Unknown},
        {"example.test:8443", "https://example.test:8444", TSiteStatus::Unknown},
        // host:*
        {"example.test:*", "https://example.test", TSiteStatus::Allowed},
        {"example.test:*", "https://example.test:1234", TSiteStatus::Allowed},
        {"example.test:*", "https://www.example.test", TSiteStatus::Unknown},
        // *.domain
        {"*.example.test", "https://www.example.test", TSiteStatus::Allowed},
        {"*.example.test", "https://a.b.example.test", TSiteStatus::Allowed},
        {"*.example.test", "https://example.test", TSiteStatus::Unknown},
        {"*.example.test", "https://www.example.test:8443", TSiteStatus::Unknown},
        {"*.example.test", "https://badexample.test", TSiteStatus::Unknown},
        // *.domain:port and *.domain:*
        {"*.example.test:8443", "https://www.example.test:8443", TSiteStatus::Allowed},
        {"*.example.test:8443", "https://www.example.test", TSiteStatus::Unknown},
        {"*.example.test:*", "https://www.example.test", TSiteStatus::Allowed},
        {"*.example.test:*", "https://www.example.test:9", TSiteStatus::Allowed},
        // whole line, case ignored, nothing trimmed
        {"EXAMPLE.Test", "https://example.test", TSiteStatus::Allowed},
        {"example.test ", "https://example.test", TSiteStatus::Unknown},
        {" example.test", "https://example.test", TSiteStatus::Unknown},
        {"https://example.test", "https://example.test", TSiteStatus::Unknown},
        // an empty host is matched only by an empty line or ":*"
        {"", "https://", TSiteStatus::Allowed},
        {":*", "", TSiteStatus::Allowed},
        {"localhost", "", TSiteStatus::Unknown},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(std::string("entry '") + c.entry + "', origin '" + c.origin + "'");
        Lists(std::string(c.entry) + "\r\n", "");
        EXPECT_EQ(Sites().CheckSite(c.origin), c.expected);
        // The same entry now stands alone in the block list, so a match turns from Allowed into
        // Blocked and a miss stays Unknown. The line ends in "\n" this time, so both kinds of
        // break are covered.
        Lists("", std::string(c.entry) + "\n");
        EXPECT_EQ(Sites().CheckSite(c.origin),
                  c.expected == TSiteStatus::Allowed ? TSiteStatus::Blocked : TSiteStatus::Unknown);
    }
}

TEST_F(SiteListsTest, OriginWithAHostLongerThanDnsAllowsIsRefusedBeforeItsCandidatesAreMade)
{
    // The fuzzed origin: 32,000 labels, whose candidates took gigabytes.
    std::string origin = "https://";
    // Gives a host of 64,001 characters, where DNS allows 253. Two wildcards for each of its
    // 32,000 dots would be 64,000 strings averaging about 32,000 characters, roughly 2 GB.
    for (int label = 0; label < 32000; ++label)
        origin += "a.";
    origin += "a";
    // This entry would match the host if the lookup got that far, so the exception shows that the
    // length is checked first.
    Lists("*.a\r\n", "");
    EXPECT_THROW(TSiteLists::Candidates(origin), ESiteUrl);
    EXPECT_THROW(Sites().CheckSite(origin), ESiteUrl);
    EXPECT_THROW(TSiteLists::SiteKey(origin), ESiteUrl);
}

TEST_F(SiteListsTest, FirstCandidateFoundDecidesAndAllowWinsForTheSameCandidate)
{
    Lists("example.test\r\n", "example.test\r\n");
    EXPECT_EQ(Sites().CheckSite("https://example.test"), TSiteStatus::Allowed);

    // The exact host:port is looked up before the wildcard of the allow list.
    Lists("*.example.test:*\r\n", "www.example.test:8443\r\n");
    EXPECT_EQ(Sites().CheckSite("https://www.example.test:8443"), TSiteStatus::Blocked);

    // A longer wildcard is looked up before a shorter one.
    Lists("*.test:8443\r\n", "*.example.test:8443\r\n");
    // "*.example.test:8443" is the third candidate and "*.test:8443" the fourth. Allow comes
    // before block only within one candidate, not across the whole search.
    EXPECT_EQ(Sites().CheckSite("https://www.example.test:8443"), TSiteStatus::Blocked);
}

TEST_F(SiteListsTest, ReadsCrLfAndLfLinesAndAFinalLineWithoutBreak)
{
    Lists("one.test\r\ntwo.test\nthree.test", "");
    EXPECT_EQ(Sites().Read(TSiteList::Allow), (std::vector<std::string>{"one.test", "two.test", "three.test"}));
    for (const char* origin : {"https://one.test", "https://two.test", "https://three.test"})
        EXPECT_EQ(Sites().CheckSite(origin), TSiteStatus::Allowed) << origin;
    // A lone line break is one empty entry, not an empty list.
    Lists("\r\n", "");
    EXPECT_EQ(Sites().Read(TSiteList::Allow), (std::vector<std::string>{""}));
}

TEST_F(SiteListsTest, EveryCheckReadsTheFilesAfresh)
{
    Lists("", "");
    EXPECT_EQ(Sites().CheckSite("https://example.test"), TSiteStatus::Unknown);
    WriteFile(m_folder / "block_list", "example.test\r\n");
    EXPECT_EQ(Sites().CheckSite("https://example.test"), TSiteStatus::Blocked);
    WriteFile(m_folder / "allow_list", "example.test\r\n");
    // The block list still holds the same line here; the allow list wins because it is looked at
    // first for the same candidate.
    EXPECT_EQ(Sites().CheckSite("https://example.test"), TSiteStatus::Allowed);
}

TEST_F(SiteListsTest, MissingListsAreCreatedEmpty)
{
    // The check alone has to create both files; nothing was written beforehand.
    EXPECT_EQ(Sites().CheckSite("https://example.test"), TSiteStatus::Unknown);
    EXPECT_TRUE(fs::exists(m_folder / "allow_list"));
    EXPECT_TRUE(fs::exists(m_folder / "block_list"));
    EXPECT_EQ(ReadFile(m_folder / "allow_list"), "");
    EXPECT_EQ(ReadFile(m_folder / "block_list"), "");
}

TEST_F(SiteListsTest, OldListsAreCopiedOnceKeepingTheirTimeAndStayInPlace)
{
    WriteFile(m_folder / "white_list", "example.test\r\n");
    WriteFile(m_folder / "black_list", "bad.test\r\n");
    // Two days back, so that a copied time cannot be mistaken for that of a file just created.
    const auto oldTime = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // Set after the content is written, because writing would change the time again.
    fs::last_write_time(m_folder / "white_list", oldTime);

    // The first check is what triggers the copying, so the expectations on the new files have to
    // come after it.
    EXPECT_EQ(Sites().CheckSite("https://example.test"), TSiteStatus::Allowed);
    EXPECT_EQ(Sites().CheckSite("https://bad.test"), TSiteStatus::Blocked);
    EXPECT_EQ(ReadFile(m_folder / "allow_list"), "example.test\r\n");
    EXPECT_EQ(fs::last_write_time(m_folder / "allow_list"), oldTime);
    EXPECT_TRUE(fs::exists(m_folder / "white_list"));
    EXPECT_TRUE(fs::exists(m_folder / "black_list"));

    // Once the new list exists the old one is no longer looked at.
    WriteFile(m_folder / "white_list", "other.test\r\n");
    EXPECT_EQ(Sites().CheckSite("https://other.test"), TSiteStatus::Unknown);
}

TEST_F(SiteListsTest, OldListIsNotCopiedOverAnExistingList)
{
    WriteFile(m_folder / "white_list", "old.test\r\n");
    // The new allow list exists before the first check, which is enough to keep the old one from
    // being used.
    Lists("new.test\r\n", "");
    EXPECT_EQ(Sites().CheckSite("https://old.test"), TSiteStatus::Unknown);
    EXPECT_EQ(ReadFile(m_folder / "allow_list"), "new.test\r\n");
}

TEST_F(SiteListsTest, AppendAndWriteRewriteTheWholeFileWithCrLf)
{
    // The last line has no break. The appended entry must still start on its own line instead of
    // giving "Two.testexample.test:8443", and "Two.test" keeps its capital.
    WriteFile(m_folder / "allow_list", "one.test\nTwo.test");
    Sites().Append(TSiteList::Allow, "example.test:8443");
    EXPECT_EQ(ReadFile(m_folder / "allow_list"), "one.test\r\nTwo.test\r\nexample.test:8443\r\n");

    // There is no block list yet, so appending has to create it.
    Sites().Append(TSiteList::Block, "bad.test");
    EXPECT_EQ(ReadFile(m_folder / "block_list"), "bad.test\r\n");

    // An empty list is written as a file of no bytes, without even a line break.
    Sites().Write(TSiteList::Block, {});
    EXPECT_EQ(ReadFile(m_folder / "block_list"), "");
    EXPECT_EQ(ReadFile(m_folder / "allow_list"), "one.test\r\nTwo.test\r\nexample.test:8443\r\n");
}

TEST_F(SiteListsTest, UnwritableListReportsTheReason)
{
    // A folder under the list's name makes opening it as a file for writing fail.
    fs::create_directory(m_folder / "allow_list");
    try {
        Sites().Write(TSiteList::Allow, {"example.test"});
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // The message has to name the file, so that the user can tell which list could not be
        // written.
        EXPECT_NE(std::string(error.what()).find("allow_list"), std::string::npos) << error.what();
    }
}

TEST_F(SiteListsTest, OriginWithABadPortIsAnError)
{
    // With both lists empty the exception can only come from the origin. A bad port must be an
    // error and not just an Unknown site.
    Lists("", "");
    EXPECT_THROW(Sites().CheckSite("https://example.test:x"), ESiteUrl);
}

} // namespace
} // namespace vlpt
