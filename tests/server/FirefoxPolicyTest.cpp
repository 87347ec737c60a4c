// The Firefox policy file: the edit of its JSON, where it is looked for, the backup of unreadable files.
#include "server/FirefoxPolicy.h"

#include "shell/FileWriting.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

// Tests the policy edit first as pure text and then on disk. EditedPolicyText is run over a table
// of JSON inputs and over truncated input, and its output is compared as a whole string, so member
// order and spacing matter as much as the values. The FirefoxPolicyFiles tests then lay out
// pretend installations under a temporary root handed to TFirefoxPolicy, and check which files
// PolicyFiles chooses and what EnableEnterpriseRoots leaves in them. Because paths are resolved
// below that root, the machine's own Firefox setup is not involved.
constexpr const char* kAnchor = "/usr/local/share/ca-certificates/vlpt-0123456789abcdef.crt";

// One row of the edit table: Before, Certificate and Withdrawn are the input, After and Invalid
// the expected outcome.
struct TEditCase {
    const char* Name;
    const char* Before;
    // The anchor to list under Install. Empty means there is none to add, and then no Install
    // member is created.
    const char* Certificate;
    const char* After;
    // True when Before as a whole is not a JSON object: broken, empty, null or a list. A member of
    // the wrong type inside an object, such as "policies":7, is replaced without setting it.
    bool Invalid;
    // The default lets rows without withdrawn anchors leave this last field out.
    std::vector<std::string> Withdrawn = {}; // the Install entries of anchors that are gone
};

const TEditCase kEditCases[] = {
    {"no file", "{}", "", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})", false},
    {"no file, with the anchor", "{}", kAnchor,
     R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":[")" "/usr/local/share/ca-certificates/vlpt-0123456789abcdef.crt" R"("]}}})",
     false},
    {"another policy is kept before the added one", R"({"policies": {"DisableAppUpdate": true}})", "",
     R"({"policies":{"DisableAppUpdate":true,"Certificates":{"ImportEnterpriseRoots":true}}})", false},
    {"false stays false", R"({ "policies" : { "Certificates" : { "ImportEnterpriseRoots" : false } } })", "",
     R"({"policies":{"Certificates":{"ImportEnterpriseRoots":false}}})", false},
    {"false stays false, the anchor is added", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":false}}})",
     "/a.crt", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":false,"Install":["/a.crt"]}}})", false},
    {"any present value is left as it is", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":"yes"}}})", "",
     R"({"policies":{"Certificates":{"ImportEnterpriseRoots":"yes"}}})", false},
    {"members of Certificates are kept", R"({"policies":{"Certificates":{"Install":["/other.pem"]}}})", "/a.crt",
     R"({"policies":{"Certificates":{"Install":["/other.pem","/a.crt"],"ImportEnterpriseRoots":true}}})", false},
    {"the anchor is added once", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":["/a.crt"]}}})",
     "/a.crt", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":["/a.crt"]}}})", false},
    {"root members and their order are kept", R"({"z":1,"policies":{"b":[1,2],"a":{"c":null}},"y":"\u00fc"})", "",
     "{\"z\":1,\"policies\":{\"b\":[1,2],\"a\":{\"c\":null},\"Certificates\":{\"ImportEnterpriseRoots\":true}},\"y\":\"\xC3\xBC\"}",
     false},
    {"a policies member that is not an object is replaced", R"({"policies":7})", "",
     R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})", false},
    {"a Certificates member that is not an object is replaced", R"({"policies":{"Certificates":[]}})", "",
     R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})", false},
    {"an Install member that is not a list becomes one", R"({"policies":{"Certificates":{"Install":"/a.crt"}}})",
     "/b.crt", R"({"policies":{"Certificates":{"Install":["/b.crt"],"ImportEnterpriseRoots":true}}})", false},
    {"invalid JSON", R"({"policies": {)", "", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})", true},
    {"empty text", "", "", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})", true},
    {"null", "null", "", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})", true},
    {"a list", "[1]", "", R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})", true},
    // Anchors of earlier authorities.
    {"a withdrawn anchor gives way to the new one",
     R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":["/old.crt"]}}})", "/new.crt",
     R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":["/new.crt"]}}})", false, {"/old.crt"}},
    {"every withdrawn one goes, the others keep their order",
     R"({"policies":{"Certificates":{"Install":["/old1.crt","/other.pem",7,"/old2.crt","other.pem"]}}})", "/new.crt",
     R"({"policies":{"Certificates":{"Install":["/other.pem",7,"other.pem","/new.crt"],"ImportEnterpriseRoots":true}}})",
     false, {"/old1.crt", "/old2.crt"}},
    {"the anchor being installed is never withdrawn",
     R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":["/new.crt","/old.crt"]}}})", "/new.crt",
     R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":["/new.crt"]}}})", false,
     {"/new.crt", "/old.crt"}},
    {"withdrawn with nothing to add leaves an empty list",
     R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":["/old.crt"]}}})", "",
     R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":[]}}})", false, {"/old.crt"}},
    {"an Install member that is not a list has nothing to withdraw",
     R"({"policies":{"Certificates":{"Install":{"/old.crt":1}}}})", "",
     R"({"policies":{"Certificates":{"Install":{"/old.crt":1},"ImportEnterpriseRoots":true}}})", false, {"/old.crt"}},
};

// Turns a list into the predicate the edit asks about each anchor. The list is captured by copy,
// so the predicate stays valid after a temporary list passed by the caller is gone. Entries must
// match exactly: "/other.pem" would not withdraw "other.pem".
TFirefoxPolicy::TWithdrawnAnchor WithdrawnAmong(const std::vector<std::string>& entries)
{
    return [entries](const std::string& entry) {
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    };
}

TEST(FirefoxPolicyEdit, EveryCase)
{
    for (const auto& testCase : kEditCases) {
        // Starts as the opposite of the expected value, so an edit that forgets to set the flag
        // fails in both kinds of row.
        bool invalid = !testCase.Invalid;
        EXPECT_EQ(TFirefoxPolicy::EditedPolicyText(testCase.Before, testCase.Certificate,
                                                   WithdrawnAmong(testCase.Withdrawn), invalid),
                  testCase.After)
            << testCase.Name;
        EXPECT_EQ(invalid, testCase.Invalid) << testCase.Name;
    }
}

// Every truncation of a valid file is either an object or replaced by one; the edit never throws.
TEST(FirefoxPolicyEdit, TruncatedFilesGiveAValidPolicy)
{
    // The closing brace of the root object is the last character, so every shorter prefix, from
    // the empty text on, is incomplete. The value false is chosen on purpose: the result below has
    // true, which shows that nothing is salvaged from a damaged text.
    const std::string full = R"({"policies":{"Certificates":{"ImportEnterpriseRoots":false,"Install":["/a"]}}})";
    // Stops one short of the full length, since the complete text is valid and would not set the
    // flag.
    for (std::size_t length = 0; length < full.size(); ++length) {
        bool invalid = false;
        const std::string edited = TFirefoxPolicy::EditedPolicyText(full.substr(0, length), "/a", {}, invalid);
        EXPECT_TRUE(invalid) << length;
        EXPECT_EQ(edited, R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":["/a"]}}})");
    }
}

// Holds a temporary folder that plays the part of the file system's root; tests create
// installation folders below it and pass it to TFirefoxPolicy.
class FirefoxPolicyFiles : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("vlpt-firefox-test-" + std::to_string(getpid()));
        // Clears what an earlier process with the same id may have left behind, because the tests
        // compare complete file listings.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Lists regular files relative to the root. Folders are left out, so a test that expects an
    // empty list does not notice new empty folders.
    std::vector<fs::path> FilesUnder() const
    {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), m_root));
        }
        // Directory iteration has no fixed order, so the list is sorted to be comparable with a
        // literal one.
        std::sort(files.begin(), files.end());
        return files;
    }

    // Builds a time from a local calendar date; for 31 January 2024 the fields are tm_year 124,
    // tm_mon 0 and tm_mday 31. Noon is far enough from midnight that a daylight saving shift
    // cannot move it to another day.
    static TClockTime LocalNoon(int year, int month, int day)
    {
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = 12;
        // A negative value lets mktime work out whether daylight saving time applies on that date.
        local.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&local));
    }

    fs::path m_root;
};

TEST_F(FirefoxPolicyFiles, NoFirefoxChangesNothing)
{
    const TFirefoxPolicy policy(m_root);
    EXPECT_TRUE(policy.PolicyFiles().empty());
    // With no installation found, enabling is a quiet no-op: it neither throws nor writes a policy
    // in case Firefox arrives later.
    policy.EnableEnterpriseRoots(kAnchor, {}, std::chrono::system_clock::now());
    EXPECT_TRUE(FilesUnder().empty());
}

TEST_F(FirefoxPolicyFiles, EachInstallationGetsItsDistributionFile)
{
    fs::create_directories(m_root / "usr/lib/firefox-esr");
    fs::create_directories(m_root / "opt/firefox");
    const TFirefoxPolicy policy(m_root);
    // The files do not exist yet; PolicyFiles names where they belong. Its order is its own,
    // usr/lib before opt, whereas FilesUnder below is sorted and puts opt first.
    EXPECT_EQ(policy.PolicyFiles(), (std::vector<fs::path>{m_root / "usr/lib/firefox-esr/distribution/policies.json",
                                                           m_root / "opt/firefox/distribution/policies.json"}));
    policy.EnableEnterpriseRoots(kAnchor, {}, std::chrono::system_clock::now());
    // Twice: the anchor stays listed once.
    policy.EnableEnterpriseRoots(kAnchor, {}, std::chrono::system_clock::now());
    EXPECT_EQ(FilesUnder(), (std::vector<fs::path>{"opt/firefox/distribution/policies.json",
                                                   "usr/lib/firefox-esr/distribution/policies.json"}));
    for (const auto& file : policy.PolicyFiles()) {
        // The whole text is compared after two runs, so a second Install entry or a repeated
        // member would show.
        EXPECT_EQ(ReadWholeFile(file), std::string(R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":[")")
                                           + kAnchor + "\"]}}}");
        // Firefox runs as the user: the file and its new folder must be readable by everyone.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms(0644));
        // A folder needs the execute bits as well, or other users could not reach the file inside
        // it.
        EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::mask, fs::perms(0755));
    }
}

// Covers the choice between /etc, an installation's distribution folder and Flatpak's extension
// folders. A snap brings in the /etc file unless an installation beside it already has a policy of
// its own; then only that one is listed. For Flatpak, the architecture and branch of the app
// folder are carried over into the extension's path.
TEST_F(FirefoxPolicyFiles, SandboxedBuildsGetTheFilesTheyRead)
{
    const struct {
        const char* Name;
        std::vector<const char*> Folders;
        std::vector<const char*> Files; // existing, empty policy files
        std::vector<const char*> Expected;
    } kCases[] = {
        {"the snap alone reads /etc", {"snap/firefox"}, {}, {"etc/firefox/policies/policies.json"}},
        {"beside a deb without a policy of its own", {"snap/firefox", "usr/lib/firefox"}, {},
         {"etc/firefox/policies/policies.json"}},
        {"an installation's own policy is not hidden by a new /etc file", {"snap/firefox", "usr/lib/firefox"},
         {"usr/lib/firefox/distribution/policies.json"}, {"usr/lib/firefox/distribution/policies.json"}},
        {"each Flatpak branch has its extension's file, beside the host's",
         {"usr/lib/firefox-esr", "var/lib/flatpak/app/org.mozilla.firefox/x86_64/stable",
          "var/lib/flatpak/app/org.mozilla.firefox/x86_64/beta"},
         {},
         {"usr/lib/firefox-esr/distribution/policies.json",
          "var/lib/flatpak/extension/org.mozilla.firefox.systemconfig/x86_64/beta/policies/policies.json",
          "var/lib/flatpak/extension/org.mozilla.firefox.systemconfig/x86_64/stable/policies/policies.json"}},
    };
    for (const auto& testCase : kCases) {
        SCOPED_TRACE(testCase.Name);
        // Every case starts from an empty tree, so folders of the case before cannot add
        // installations. The create_directories calls below bring the root back.
        fs::remove_all(m_root);
        for (const char* folder : testCase.Folders)
            fs::create_directories(m_root / folder);
        for (const char* file : testCase.Files) {
            fs::create_directories((m_root / file).parent_path());
            std::ofstream(m_root / file) << "{}";
        }
        const TFirefoxPolicy policy(m_root);
        std::vector<fs::path> files = policy.PolicyFiles();
        // Only the found files are sorted, so the Expected lists must be written in sorted order;
        // that is why beta stands before stable although the folders are created the other way
        // round.
        std::sort(files.begin(), files.end());
        std::vector<fs::path> expected;
        for (const char* file : testCase.Expected)
            expected.push_back(m_root / file);
        EXPECT_EQ(files, expected);
        for (const fs::path& file : files) {
            // Works out the expected answer from the path alone: files below /etc/firefox or a
            // flatpak folder are the ones sandboxed builds read, and distribution files are not.
            const bool sandboxRead = file.string().find("/etc/firefox/") != std::string::npos
                || file.string().find("/flatpak/") != std::string::npos;
            EXPECT_EQ(policy.ReadBySandbox(file), sandboxRead) << file;
        }
    }
    // A policy must name its certificate by the path Firefox sees. Inside Flatpak the extension's
    // files appear under /app/etc/firefox, so the host path would lead nowhere there.
    EXPECT_EQ(TFirefoxPolicy(m_root).PathBesidePolicy(
                  m_root / "var/lib/flatpak/extension/org.mozilla.firefox.systemconfig/x86_64/stable/policies/policies.json",
                  "vlpt-0123456789abcdef.pem"),
              "/app/etc/firefox/policies/vlpt-0123456789abcdef.pem");
    // The /etc file needs no such translation: the neighbour's path is simply the policy's own
    // folder plus the name.
    EXPECT_EQ(TFirefoxPolicy(m_root).PathBesidePolicy(m_root / "etc/firefox/policies/policies.json", "a.pem"),
              (m_root / "etc/firefox/policies/a.pem").string());
}

TEST_F(FirefoxPolicyFiles, SystemPolicyFileWinsOverDistributionFiles)
{
    // This installation would get a distribution file if the system policy were absent; the
    // listing below shows that it gets none.
    fs::create_directories(m_root / "usr/lib/firefox-esr");
    fs::create_directories(m_root / "etc/firefox/policies");
    std::ofstream(m_root / "etc/firefox/policies/policies.json")
        << R"({"policies":{"DisableAppUpdate":true,"Certificates":{"Install":["/old.crt","/kept.crt"]}}})";
    const TFirefoxPolicy policy(m_root);
    EXPECT_EQ(policy.PolicyFiles(), std::vector<fs::path>{m_root / "etc/firefox/policies/policies.json"});
    // The edit runs with both lists in play: "/old.crt" is withdrawn, "/kept.crt" is left because
    // the predicate does not name it, and "/a.crt" goes to the end.
    policy.EnableEnterpriseRoots("/a.crt", WithdrawnAmong({"/old.crt"}), std::chrono::system_clock::now());
    EXPECT_EQ(FilesUnder(), std::vector<fs::path>{"etc/firefox/policies/policies.json"});
    EXPECT_EQ(ReadWholeFile(m_root / "etc/firefox/policies/policies.json"),
              R"({"policies":{"DisableAppUpdate":true,"Certificates":{"Install":["/kept.crt","/a.crt"],"ImportEnterpriseRoots":true}}})");
}

TEST_F(FirefoxPolicyFiles, InvalidJsonIsKeptAsDatedBackup)
{
    fs::create_directories(m_root / "usr/lib/firefox/distribution");
    const fs::path file = m_root / "usr/lib/firefox/distribution/policies.json";
    std::ofstream(file) << "{ not json";
    // The date in the backup's name comes from this argument and not from the real clock, which
    // makes the expected name ".20240131.bak" fixed.
    TFirefoxPolicy(m_root).EnableEnterpriseRoots("", {}, LocalNoon(2024, 1, 31));
    // The unreadable text is preserved as it was, so an administrator's hand-edited file can still
    // be recovered after the replacement.
    EXPECT_EQ(ReadWholeFile(file.string() + ".20240131.bak"), "{ not json");
    EXPECT_EQ(ReadWholeFile(file), R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true}}})");
    // Exactly these two files may remain, so a working file left over from the write would fail
    // here.
    EXPECT_EQ(FilesUnder(), (std::vector<fs::path>{"usr/lib/firefox/distribution/policies.json",
                                                   "usr/lib/firefox/distribution/policies.json.20240131.bak"}));
}

// Blocks the write in two ways and expects EFirefoxPolicy each time, with the common prefix in
// front of the cause.
TEST_F(FirefoxPolicyFiles, WriteFailuresCarryTheMessage)
{
    const std::string prefix = "Error trying to set the Firefox policies.json file:\r\n";
    const struct {
        const char* Name;
        // Builds the blocked tree below the given root. It has to contain a recognised
        // installation folder, here usr/lib64/firefox, or there would be nothing to write and so
        // no failure.
        std::function<void(const fs::path&)> Arrange;
    } kCases[] = {
        {"the folder's name is taken by a file",
         [](const fs::path& root) {
             // A regular file named "distribution" stands where the folder is needed, so the
             // policy's folder cannot be created.
             fs::create_directories(root / "usr/lib64/firefox");
             std::ofstream(root / "usr/lib64/firefox/distribution") << "x";
         }},
        {"the file's name is taken by a folder",
         [](const fs::path& root) { fs::create_directories(root / "usr/lib64/firefox/distribution/policies.json/x"); }},
    };
    for (const auto& testCase : kCases) {
        // Both cases build below usr only, so removing that is enough to keep the first obstacle
        // out of the second case.
        fs::remove_all(m_root / "usr");
        testCase.Arrange(m_root);
        try {
            TFirefoxPolicy(m_root).EnableEnterpriseRoots("", {}, std::chrono::system_clock::now());
            // Reached only when nothing was thrown. The failure is recorded without leaving the
            // test, so the remaining case still runs.
            ADD_FAILURE() << testCase.Name << ": no failure";
        } catch (const EFirefoxPolicy& failure) {
            const std::string text = failure.what();
            EXPECT_EQ(text.rfind(prefix, 0), 0u) << testCase.Name << ": " << text;
            // Something must follow the prefix, or the user would learn that the write failed but
            // not why.
            EXPECT_GT(text.size(), prefix.size()) << testCase.Name;
        }
    }
}

} // namespace
} // namespace vlpt
