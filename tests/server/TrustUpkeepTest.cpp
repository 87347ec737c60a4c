// The trust upkeep in a test home, with real NSS databases made by certutil while it runs.
#include "server/TrustUpkeep.h"

#include "server/TrustTestAuthorities.h"
#include "support/TempFolder.h"
#include "support/TestAuthority.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNickname = "Vellumport Local CA 0123456789abcdef";
// Long enough for a loaded machine; the upkeep itself reacts within its settle time.
constexpr auto kPatience = std::chrono::seconds(20);

bool Eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class TrustUpkeep : public testing::Test {
protected:
    void SetUp() override { m_locations = {m_home, m_home / ".local/share", m_home / ".config"}; }
    void TearDown() override { m_upkeep.reset(); }

    void StartUpkeep()
    {
        TTrustUpkeepSettings settings;
        settings.Locations = m_locations;
        settings.Authority = *m_authority;
        settings.Nickname = kNickname;
        settings.Own = test::Among({m_authority});
        settings.FirstCheckDelay = std::chrono::milliseconds(0);
        m_upkeep = std::make_unique<TTrustUpkeep>(
            std::move(settings),
            [this](TEventKind kind, const std::string& text) {
                std::lock_guard lock(m_mutex);
                m_log.push_back({kind, text});
            },
            [this] {
                std::lock_guard lock(m_mutex);
                ++m_changes;
            });
        m_upkeep->Start();
    }

    // A database as a browser makes it on its first start.
    static void MakeDatabase(const fs::path& folder)
    {
        fs::create_directories(folder);
        const std::string command = "certutil -N -d 'sql:" + folder.string() + "' --empty-password";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // Written as Firefox does: a new file renamed over the old one.
    static void WriteIni(const fs::path& folder, const std::string& text)
    {
        fs::create_directories(folder);
        std::ofstream(folder / "profiles.ini.tmp") << text;
        fs::rename(folder / "profiles.ini.tmp", folder / "profiles.ini");
    }
    bool Holds(const fs::path& folder) const
    {
        return TNssDatabases::HasDatabase(folder) && TNssDatabases::Contains(folder, *m_authority);
    }
    std::vector<std::string> Lines(TEventKind kind)
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> lines;
        for (const auto& [entryKind, text] : m_log) {
            if (entryKind == kind)
                lines.push_back(text);
        }
        return lines;
    }

    const TCertificate* const m_authority = &test::TestAuthority();
    test::TTempFolder m_folder{"upkeep-test"};
    fs::path m_home = m_folder.Path();
    TNssLocations m_locations;
    std::mutex m_mutex;
    std::vector<std::pair<TEventKind, std::string>> m_log;
    int m_changes = 0;
    std::unique_ptr<TTrustUpkeep> m_upkeep;
};

// Every location a browser keeps a database in, as the folder and the profiles.ini that lists it.
struct TLocationCase {
    const char* Name;
    const char* Root;    // the folder of profiles.ini, empty for a Chromium database
    const char* Profile; // the database folder, relative to home
    bool Relative;
    const char* Browser;
};

const TLocationCase kLocations[] = {
    {"Chromium before 146", "", ".pki/nssdb", true, "Chromium"},
    {"Chromium 146 and later", "", ".local/share/pki/nssdb", true, "Chromium"},
    {"Chromium snap", "", "snap/chromium/current/.pki/nssdb", true, "Chromium (snap)"},
    {"Firefox classic", ".mozilla/firefox", ".mozilla/firefox/ab12.default-esr", true, "Firefox"},
    {"Firefox XDG", ".config/mozilla/firefox", ".config/mozilla/firefox/cd34.default-release", true, "Firefox"},
    {"Firefox snap", "snap/firefox/common/.mozilla/firefox", "snap/firefox/common/.mozilla/firefox/ef56.default", true,
     "Firefox (snap)"},
    {"Firefox Flatpak", ".var/app/org.mozilla.firefox/.mozilla/firefox",
     ".var/app/org.mozilla.firefox/.mozilla/firefox/gh78.default", true, "Firefox (Flatpak)"},
    {"Firefox profile elsewhere (IsRelative=0)", ".mozilla/firefox", "elsewhere/profile", false, "Firefox"},
};

std::string IniFor(const fs::path& home, const TLocationCase& location)
{
    const fs::path profile = home / location.Profile;
    const std::string path = location.Relative ? profile.filename().string() : profile.string();
    return "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative="
        + std::string(location.Relative ? "1" : "0") + "\nPath=" + path + "\nDefault=1\n";
}

TEST_F(TrustUpkeep, DatabasesThatExistAtStartGetTheAuthorityWithOneLineEachInEveryLocation)
{
    for (const auto& location : kLocations)
        MakeDatabase(m_home / location.Profile);
    // One profiles.ini per root, the relative profile and, in the classic one, the absolute one too.
    for (const auto& location : kLocations) {
        if (*location.Root && location.Relative) {
            std::string ini = IniFor(m_home, location);
            if (std::string(location.Root) == ".mozilla/firefox")
                ini += "\n[Profile1]\nName=moved\nIsRelative=0\nPath=" + (m_home / "elsewhere/profile").string() + "\n";
            WriteIni(m_home / location.Root, ini);
        }
    }
    // One already holds it: it is read, not changed.
    TNssDatabases::AddAuthorityTo(m_home / ".pki/nssdb", *m_authority, kNickname, test::Among({m_authority}));

    StartUpkeep();
    for (const auto& location : kLocations)
        EXPECT_TRUE(Eventually([&] { return Holds(m_home / location.Profile); })) << location.Name;
    ASSERT_TRUE(Eventually([&] { return Lines(TEventKind::Information).size() >= std::size(kLocations) - 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<std::string> lines = Lines(TEventKind::Information);
    EXPECT_EQ(lines.size(), std::size(kLocations) - 1);
    for (const auto& location : kLocations) {
        const std::string line = std::string("The certificate authority was added to the certificate database of ")
            + location.Browser + ": " + (m_home / location.Profile).string();
        const bool logged = std::find(lines.begin(), lines.end(), line) != lines.end();
        EXPECT_EQ(logged, std::string(location.Profile) != ".pki/nssdb") << line;
    }
    EXPECT_TRUE(m_upkeep->Untrusting().empty());
    EXPECT_TRUE(Lines(TEventKind::Warning).empty());
}

TEST_F(TrustUpkeep, ProfilesMadeWhileItRunsGetTheAuthorityWithinSecondsInEveryLocation)
{
    StartUpkeep();
    // Nothing is there yet: not even the folders of the profile lists.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& location : kLocations) {
        SCOPED_TRACE(location.Name);
        const fs::path profile = m_home / location.Profile;
        if (*location.Root) {
            // Firefox lists the new profile first and makes its database at the profile's first start.
            fs::create_directories(profile);
            WriteIni(m_home / location.Root, IniFor(m_home, location));
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            EXPECT_FALSE(TNssDatabases::HasDatabase(profile)) << "a profile's database is the browser's to make";
        }
        MakeDatabase(profile);
        EXPECT_TRUE(Eventually([&] { return Holds(profile); }));
    }
    EXPECT_TRUE(m_upkeep->Untrusting().empty());
}

TEST_F(TrustUpkeep, ADatabaseMadeAgainGetsTheAuthorityAgain)
{
    const fs::path folder = m_home / ".local/share/pki/nssdb";
    MakeDatabase(folder);
    StartUpkeep();
    ASSERT_TRUE(Eventually([&] { return Holds(folder); }));
    // The user resets Chromium's database: it is made anew, empty.
    fs::remove_all(folder);
    MakeDatabase(folder);
    EXPECT_TRUE(Eventually([&] { return Holds(folder); }));
}

TEST_F(TrustUpkeep, CheckAgainReadsEveryDatabaseAnew)
{
    const fs::path folder = m_home / ".pki/nssdb";
    MakeDatabase(folder);
    StartUpkeep();
    ASSERT_TRUE(Eventually([&] { return Holds(folder); }));
    // Taken out behind its back: a write to the database file is no event it follows.
    const std::string remove = "certutil -D -d 'sql:" + folder.string() + "' -n '" + kNickname + "'";
    ASSERT_EQ(std::system(remove.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(Holds(folder));
    m_upkeep->CheckAgain();
    EXPECT_TRUE(Eventually([&] { return Holds(folder); }));
}

TEST_F(TrustUpkeep, ADatabaseThatRefusesTheAuthorityIsReportedOnceAndNamesItsBrowser)
{
    const fs::path good = m_home / ".mozilla/firefox/good.default";
    const fs::path broken = m_home / ".mozilla/firefox/broken.default";
    MakeDatabase(good);
    fs::create_directories(broken);
    std::ofstream(broken / "cert9.db") << "not a database";
    WriteIni(m_home / ".mozilla/firefox", "[Profile0]\nPath=good.default\n\n[Profile1]\nPath=broken.default\n");

    StartUpkeep();
    ASSERT_TRUE(Eventually([&] { return !m_upkeep->Untrusting().empty(); }));
    EXPECT_TRUE(Holds(good));
    const std::vector<TUntrustingBrowser> untrusting = m_upkeep->Untrusting();
    ASSERT_EQ(untrusting.size(), 1u);
    EXPECT_EQ(untrusting[0].Browser, "Firefox");
    EXPECT_EQ(untrusting[0].Folder, broken);
    EXPECT_NE(untrusting[0].Reason.find(broken.string()), std::string::npos) << untrusting[0].Reason;
    // The retries that follow do not repeat the warning.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(Lines(TEventKind::Warning).size(), 1u);

    // Once the profile is made anew the report goes, and the change is told.
    fs::remove_all(broken);
    MakeDatabase(broken);
    EXPECT_TRUE(Eventually([&] { return m_upkeep->Untrusting().empty(); }));
    EXPECT_TRUE(Holds(broken));
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_changes, 2);
}

TEST_F(TrustUpkeep, PresenceIsReadByNicknameOrByTheBytesUnderTheCommonName)
{
    const fs::path folder = m_home / "db";
    MakeDatabase(folder);
    EXPECT_FALSE(TNssDatabases::HoldsAuthority(folder, *m_authority, kNickname));
    // Firefox's policy import names the certificate after its subject.
    char commonName[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(m_authority->Certificate()), NID_commonName, commonName, sizeof commonName);
    const std::string add = "certutil -A -d 'sql:" + folder.string() + "' -n '" + commonName + "' -t 'CT,CT,'";
    FILE* pipe = popen(add.c_str(), "w");
    const std::string pem = m_authority->CertificatePem();
    std::fwrite(pem.data(), 1, pem.size(), pipe);
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_TRUE(TNssDatabases::HoldsAuthority(folder, *m_authority, kNickname));
    // A folder without a database holds nothing.
    EXPECT_FALSE(TNssDatabases::HoldsAuthority(m_home / "missing", *m_authority, kNickname));
}

} // namespace
} // namespace vlpt
