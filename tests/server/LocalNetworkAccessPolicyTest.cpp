// The browsers' Local Network Access policy: the patterns of allow-list lines, and the policy files
// written, rewritten and removed under a stand-in system root.
#include "server/LocalNetworkAccessPolicy.h"

#include "server/ServerTestSupport.h"
#include "shell/FileWriting.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vlpt {
namespace {

namespace fs = std::filesystem;
using test::TTempFolder;
using TPatterns = std::vector<std::string>;

// One allow-list line and the exact patterns it must give. Whole vectors are compared, so order
// counts as well as content: the https pattern comes before the http one.
struct TLineCase {
    const char* Line;
    TPatterns Patterns; // empty: left out
};

const TLineCase kLineCases[] = {
    // Exact hosts: an origin stating no port is on its scheme's default port.
    {"shop.example.com", {"https://shop.example.com:443", "http://shop.example.com:80"}},
    {"Shop.Example.COM", {"https://shop.example.com:443", "http://shop.example.com:80"}},
    {"localhost", {"https://localhost:443", "http://localhost:80"}},
    {"127.0.0.1", {"https://127.0.0.1:443", "http://127.0.0.1:80"}},
    {"my_printer-1.example", {"https://my_printer-1.example:443", "http://my_printer-1.example:80"}},
    // Host with a port: that port for both schemes, never a scheme's default (origins omit it).
    {"shop.example.com:8443", {"https://shop.example.com:8443", "http://shop.example.com:8443"}},
    {"127.0.0.1:18460", {"https://127.0.0.1:18460", "http://127.0.0.1:18460"}},
    {"shop.example.com:443", {"http://shop.example.com:443"}},
    {"shop.example.com:80", {"https://shop.example.com:80"}},
    {"shop.example.com:1", {"https://shop.example.com:1", "http://shop.example.com:1"}},
    {"shop.example.com:65535", {"https://shop.example.com:65535", "http://shop.example.com:65535"}},
    // Any port or none.
    {"shop.example.com:*", {"https://shop.example.com:*", "http://shop.example.com:*"}},
    // Wildcard subdomains.
    {"*.example.com", {"https://[*.]example.com:443", "http://[*.]example.com:80"}},
    {"*.Example.com:8443", {"https://[*.]example.com:8443", "http://[*.]example.com:8443"}},
    {"*.example.com:*", {"https://[*.]example.com:*", "http://[*.]example.com:*"}},
    {"*.localhost:*", {"https://[*.]localhost:*", "http://[*.]localhost:*"}},
    // Lines that cannot be expressed.
    {"", {}},
    {" shop.example.com", {}},
    {"shop.example.com ", {}},
    {"https://shop.example.com", {}},
    {"shop.example.com/path", {}},
    {"shop.example.com:", {}},
    {"shop.example.com:0", {}},
    {"shop.example.com:65536", {}},
    {"shop.example.com:08443", {}},
    {"shop.example.com:+8443", {}},
    {"shop.example.com:84a3", {}},
    {"shop.example.com:8443:1", {}},
    {"::1:8443", {}},
    {"[::1]:8443", {}},
    {"*", {}},
    {"*:*", {}},
    {"*.", {}},
    {"*.*.example.com", {}},
    {"shop.*.com", {}},
    {"a..example.com", {}},
    {".example.com", {}},
    {"example.com.", {}},
    {"caf\xC3\xA9.example", {}},
    {"shop,example.com", {}},
    {"*.0.0.1", {}},
    {"1.2.3", {}},
    {"256.0.0.1", {}},
    {"127.0.0.01", {}},
    {"example.123", {}},
};

TEST(LocalNetworkAccessPatterns, EveryAllowListForm)
{
    // The line is printed in quotes so that a failure on the empty line, or on one with a space at
    // either end, can be recognised.
    for (const TLineCase& c : kLineCases)
        EXPECT_EQ(TLocalNetworkAccessPolicy::Patterns(c.Line), c.Patterns) << "line \"" << c.Line << "\"";
}

// Both length limits are tried at the limit and one character past it, and each refused host
// breaks just one of them, so a failure tells which check is wrong.
TEST(LocalNetworkAccessPatterns, HostsAsLongAsDnsAllowsAndNoLonger)
{
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters.
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(host253.size(), 253u);
    // Two patterns, one per scheme, mean the line was accepted.
    EXPECT_EQ(TLocalNetworkAccessPolicy::Patterns(host253).size(), 2u);
    // The extra letter makes the last label 62 long, still a valid label, so only the total of 254
    // can be the reason for refusal.
    EXPECT_TRUE(TLocalNetworkAccessPolicy::Patterns(host253 + "b").empty());
    EXPECT_EQ(TLocalNetworkAccessPolicy::Patterns(label63 + ".example").size(), 2u);
    // Here the first label has 64 characters while the whole host has only 72, so the label limit
    // alone must refuse it.
    EXPECT_TRUE(TLocalNetworkAccessPolicy::Patterns(label63 + "a.example").empty());
}

// Every truncation of a valid line is a line too (the lists are edited by hand): each gives
// well-formed patterns or none.
TEST(LocalNetworkAccessPatterns, EveryTruncationGivesWellFormedPatternsOrNone)
{
    // Between them the three lines have a wildcard, a hyphen, an underscore, an address, the
    // any-port star and the highest port, so the cuts fall inside each of these.
    for (const std::string line : {"*.shop-1.example.com:8443", "127.0.0.1:*", "printer_2.example:65535"}) {
        // The bound is inclusive: length 0 tries the empty line and the last round tries the whole
        // line.
        for (std::size_t length = 0; length <= line.size(); ++length) {
            const std::string prefix = line.substr(0, length);
            const TPatterns patterns = TLocalNetworkAccessPolicy::Patterns(prefix);
            EXPECT_LE(patterns.size(), 2u) << prefix;
            for (const std::string& pattern : patterns) {
                EXPECT_TRUE(pattern.starts_with("https://") || pattern.starts_with("http://")) << pattern;
                // The last colon should be the one before the port. In a pattern without a port it
                // would be the scheme's own colon, and the next check would fail.
                const std::size_t port = pattern.rfind(':');
                EXPECT_GT(port, pattern.find("://") + 3) << pattern;
                EXPECT_LT(port + 1, pattern.size()) << pattern;
                EXPECT_EQ(pattern.find_first_not_of("0123456789*", port + 1), std::string::npos) << pattern;
            }
        }
    }
}

TEST(LocalNetworkAccessPatterns, AListKeepsItsOrderWithoutRepeatsAndNamesWhatIsLeftOut)
{
    // B.EXAMPLE becomes the same two patterns as b.example once in lower case, so it adds nothing.
    // The line b.example:443 adds only its http pattern, which is new because the earlier http one
    // has port 80. That makes 2 + 2 + 0 + 1 = 5 patterns.
    const TLocalNetworkAccessSites sites = TLocalNetworkAccessPolicy::Translate(
        {"b.example", "", "*.a.example:*", "B.EXAMPLE", "[::1]:8443", "b.example:443"});
    EXPECT_EQ(sites.Patterns, (TPatterns{"https://b.example:443", "http://b.example:80", "https://[*.]a.example:*",
                                         "http://[*.]a.example:*", "http://b.example:443"}));
    // Left-out lines are kept as written and in order, the empty one included. B.EXAMPLE is not
    // among them: a repeat counts as expressed.
    EXPECT_EQ(sites.LeftOut, (TPatterns{"", "[::1]:8443"}));
}

TEST(LocalNetworkAccessPatterns, TheFileIsOneObjectWithThePolicy)
{
    // The text is compared to the byte, with its indentation, the comma between entries and the
    // final newline. State is less strict and accepts the same policy in another layout.
    EXPECT_EQ(TLocalNetworkAccessPolicy::PolicyText({"https://shop.example.com:443", "http://[*.]example.org:*"}),
              "{\n"
              "  \"LocalNetworkAccessAllowedForUrls\": [\n"
              "    \"https://shop.example.com:443\",\n"
              "    \"http://[*.]example.org:*\"\n"
              "  ]\n"
              "}\n");
}

// A stand-in root with Chromium (its configuration folder) and Google Chrome (its installation
// folder) installed, and an administrator's own policy file beside ours in Chromium's folder.
class LocalNetworkAccessFiles : public testing::Test {
protected:
    // Chromium's policy folder is made here but Chrome's is not, so the tests cover both writing
    // into an existing folder and creating a missing one.
    void SetUp() override
    {
        fs::create_directories(m_root / "etc/chromium");
        fs::create_directories(m_root / "opt/google/chrome");
        fs::create_directories(ChromiumFolder());
        // The stream is a temporary, so the file is closed and complete by the end of this
        // statement.
        std::ofstream(ChromiumFolder() / "site-admin.json") << kAdministratorPolicy;
    }

    fs::path ChromiumFolder() const { return m_root / "etc/chromium/policies/managed"; }
    fs::path ChromeFolder() const { return m_root / "etc/opt/chrome/policies/managed"; }
    fs::path ChromiumFile() const { return ChromiumFolder() / "vlpt-local-network-access.json"; }
    fs::path ChromeFile() const { return ChromeFolder() / "vlpt-local-network-access.json"; }
    TLocalNetworkAccessPolicy Policy() const { return TLocalNetworkAccessPolicy(m_root.Path(), "vlpt"); }
    void ExpectAdministratorFileUntouched() const
    {
        EXPECT_EQ(ReadWholeFile(ChromiumFolder() / "site-admin.json"), kAdministratorPolicy);
    }

    // It sets the same policy name as our file, so code that merged, rewrote or removed files by
    // their content rather than their name would be caught.
    static constexpr const char* kAdministratorPolicy = R"({"LocalNetworkAccessAllowedForUrls":["https://intranet.example"]})";
    TTempFolder m_root{"lna-policy"};
};

TEST_F(LocalNetworkAccessFiles, OnlyInstalledBrowsersGetAFile)
{
    // Chrome's folder is listed although it does not exist yet: the installation folder is enough.
    // The order, Chromium before Chrome, is the one in which Write reports its files.
    EXPECT_EQ(Policy().PolicyFolders(), (std::vector<fs::path>{ChromiumFolder(), ChromeFolder()}));

    const TTempFolder bare("lna-bare");
    const TLocalNetworkAccessPolicy none(bare.Path(), "vlpt");
    EXPECT_TRUE(none.PolicyFolders().empty());
    EXPECT_EQ(none.State({"https://a.example:443"}), TLocalNetworkAccessState::NoBrowser);
    EXPECT_TRUE(none.Write({"https://a.example:443"}).empty());
    // Writing for no browser must not leave even an empty folder tree behind.
    EXPECT_FALSE(fs::exists(bare / "etc"));

    // Each browser counts by any of its folders; Ubuntu's older Chromium too.
    for (const char* folder : {"usr/lib/chromium", "etc/chromium-browser", "etc/opt/chrome/policies/managed"}) {
        // A fresh root for each round, so that the one folder found can only come from the folder
        // made in this round.
        const TTempFolder root("lna-one");
        fs::create_directories(root / folder);
        EXPECT_EQ(TLocalNetworkAccessPolicy(root.Path(), "vlpt").PolicyFolders().size(), 1u) << folder;
    }
}

TEST_F(LocalNetworkAccessFiles, WrittenRewrittenAndRemovedWithTheAllowList)
{
    // The two lines give four patterns: shop.example.com on 443 and 80, and [*.]example.org on
    // 8443 for both schemes.
    const TPatterns first = TLocalNetworkAccessPolicy::Translate({"shop.example.com", "*.example.org:8443"}).Patterns;
    // The administrator's file is already in Chromium's folder, yet the state is Missing, since
    // only our own file name counts.
    EXPECT_EQ(Policy().State(first), TLocalNetworkAccessState::Missing);
    EXPECT_EQ(Policy().Write(first), (std::vector<fs::path>{ChromiumFile(), ChromeFile()}));
    for (const fs::path& file : {ChromiumFile(), ChromeFile()}) {
        EXPECT_EQ(ReadWholeFile(file), TLocalNetworkAccessPolicy::PolicyText(first)) << file;
        // The browser runs as an ordinary user, so the file must be readable by everyone and not
        // just by its owner.
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644)) << file;
    }
    // This folder was created by Write itself, and a browser must be able to enter it to find the
    // file.
    EXPECT_EQ(fs::status(ChromeFolder()).permissions(), fs::perms(0755));
    EXPECT_EQ(Policy().State(first), TLocalNetworkAccessState::InPlace);
    ExpectAdministratorFileUntouched();

    // A site added and one removed: the file holds exactly the new list.
    const TPatterns second = TLocalNetworkAccessPolicy::Translate({"*.example.org:8443", "new.example:*"}).Patterns;
    // The files exist but hold the first list, which is reported differently from having no file.
    EXPECT_EQ(Policy().State(second), TLocalNetworkAccessState::OutOfStep);
    Policy().Write(second);
    EXPECT_EQ(ReadWholeFile(ChromiumFile()), TLocalNetworkAccessPolicy::PolicyText(second));
    EXPECT_EQ(ReadWholeFile(ChromiumFile()).find("shop.example.com"), std::string::npos);
    EXPECT_EQ(Policy().State(second), TLocalNetworkAccessState::InPlace);
    EXPECT_EQ(Policy().State(first), TLocalNetworkAccessState::OutOfStep);
    ExpectAdministratorFileUntouched();

    // Nothing allowed: our files go, the folders and the administrator's file stay.
    EXPECT_EQ(Policy().State({}), TLocalNetworkAccessState::OutOfStep);
    // Write also returns the files it removed, so a caller can report both kinds of change.
    EXPECT_EQ(Policy().Write({}), (std::vector<fs::path>{ChromiumFile(), ChromeFile()}));
    EXPECT_FALSE(fs::exists(ChromiumFile()));
    EXPECT_FALSE(fs::exists(ChromeFile()));
    EXPECT_TRUE(fs::is_directory(ChromeFolder()));
    // For an empty list, having no file of ours is the wanted state, so it is InPlace and not
    // Missing.
    EXPECT_EQ(Policy().State({}), TLocalNetworkAccessState::InPlace);
    // A second removal finds nothing to do and returns no paths instead of failing on the absent
    // files.
    EXPECT_TRUE(Policy().Write({}).empty());
    ExpectAdministratorFileUntouched();
}

TEST_F(LocalNetworkAccessFiles, AFileChangedByHandIsOutOfStep)
{
    const TPatterns patterns{"https://a.example:443"};
    Policy().Write(patterns);
    struct TCase {
        const char* Name;
        std::string Text;
    };
    // The second case holds the right list and still fails, because an extra member means the file
    // is not ours alone. The last two must give a state and not an exception, which would end the
    // test.
    const TCase cases[] = {
        {"another pattern", R"({"LocalNetworkAccessAllowedForUrls":["https://b.example:443"]})"},
        {"another member beside it", R"({"LocalNetworkAccessAllowedForUrls":["https://a.example:443"],"X":1})"},
        {"not JSON", "{\"LocalNetworkAccessAllowedForUrls\":["},
        {"not an object", R"(["https://a.example:443"])"},
    };
    for (const TCase& c : cases) {
        // Only Chrome's file is changed while Chromium's stays correct, so one differing file is
        // enough to put the whole state out of step.
        WriteFileReplacing(ChromeFile(), c.Text, fs::perms(0644));
        EXPECT_EQ(Policy().State(patterns), TLocalNetworkAccessState::OutOfStep) << c.Name;
    }
    // The same list written compactly by someone else is still the same policy.
    WriteFileReplacing(ChromeFile(), R"({"LocalNetworkAccessAllowedForUrls":["https://a.example:443"]})", fs::perms(0644));
    EXPECT_EQ(Policy().State(patterns), TLocalNetworkAccessState::InPlace);
}

TEST_F(LocalNetworkAccessFiles, FailuresCarryTheMessage)
{
    // A folder where our file goes: it can be neither replaced nor removed.
    fs::create_directories(ChromiumFile() / "taken");
    // The filled list takes the path that replaces the file and the empty list the path that
    // removes it. Both must fail with the same opening text and name the file.
    for (const TPatterns& patterns : {TPatterns{"https://a.example:443"}, TPatterns{}}) {
        try {
            Policy().Write(patterns);
            // Reached only when Write returns normally, which would hide the failure from the
            // caller.
            ADD_FAILURE() << "no failure";
        } catch (const ELocalNetworkAccessPolicy& failure) {
            const std::string text = failure.what();
            // Searching backwards from position 0 can match only at the start, so this checks how
            // the message begins.
            EXPECT_EQ(text.rfind("Error trying to set the Local Network Access policy file:\r\n", 0), 0u) << text;
            EXPECT_NE(text.find(ChromiumFile().string()), std::string::npos) << text;
        }
    }
    ExpectAdministratorFileUntouched();
}

} // namespace
} // namespace vlpt
