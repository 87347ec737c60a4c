// The user's NSS databases in a test home, with the real certutil.
#include "server/NssDatabases.h"

#include "server/CertificateAuthority.h"
#include "server/TrustTestAuthorities.h"
#include "support/TempFolder.h"
#include "support/TestAuthority.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

// The tests hand this to AddAuthority and expect it back unchanged when the database is listed.
constexpr const char* kNickname = "Vellumport Local CA 0123456789abcdef";

// Each test gets its own temporary home and works on it with the real certutil, so databases are
// prepared and changed as they would be on a user's machine, without touching the real home.
class NssDatabases : public testing::Test {
protected:
    // The home, data and configuration folders, here at their usual places under the test home. A
    // test may move the last two before it builds a TNssDatabases.
    void SetUp() override { m_locations = {m_home, m_home / ".local/share", m_home / ".config"}; }

    // An empty database, as a browser leaves it on its first start.
    static void MakeDatabase(const fs::path& folder)
    {
        fs::create_directories(folder);
        // The sql: prefix selects the cert9.db format, and the empty password keeps certutil from
        // stopping to ask for one.
        const std::string command = "certutil -N -d 'sql:" + folder.string() + "' --empty-password";
        // A fatal assertion in a helper leaves only the helper. The calling test is marked as
        // failed but goes on.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // Runs certutil through the shell with its output discarded and returns the shell's status,
    // where 0 is success. A certificate given as input reaches certutil on its standard input, so
    // no file is needed for it.
    static int Certutil(const std::string& arguments, const std::string& input = {})
    {
        const std::string command = "certutil " + arguments + " > /dev/null 2>&1";
        if (input.empty())
            return std::system(command.c_str());
        FILE* pipe = popen(command.c_str(), "w");
        std::fwrite(input.data(), 1, input.size(), pipe);
        // Closing the pipe ends the input and waits for certutil, so the database is already
        // changed when the next step reads it.
        return pclose(pipe);
    }
    // Joins nickname and trust into one string, such as "Foreign CA C,,", so a single comparison
    // checks names, trust and the number of entries.
    static std::vector<std::string> Nicknames(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& listed : TNssDatabases::List(folder))
            names.push_back(listed.Nickname + " " + listed.Trust);
        return names;
    }
    // For databases with several certificates, where the tests do not depend on the order in which
    // they are listed.
    static std::vector<std::string> SortedNicknames(const fs::path& folder)
    {
        std::vector<std::string> names = Nicknames(folder);
        std::sort(names.begin(), names.end());
        return names;
    }
    // The default trust C,, marks the certificate as an authority for TLS servers and leaves the
    // e-mail and code signing fields empty.
    static void Add(const fs::path& folder, const TCertificate& certificate, const std::string& nickname,
                    const std::string& trust = "C,,")
    {
        // Nickname and trust stand in single quotes on a shell command line, so neither may
        // contain a single quote.
        ASSERT_EQ(Certutil("-A -d 'sql:" + folder.string() + "' -n '" + nickname + "' -t '" + trust + "'",
                           certificate.CertificatePem()),
                  0)
            << nickname;
    }
    // Creates the folder when needed and replaces any earlier profiles.ini. The listed profiles
    // need not exist, which lets a test name a missing one.
    static void WriteIni(const fs::path& folder, const std::string& text)
    {
        fs::create_directories(folder);
        std::ofstream(folder / "profiles.ini") << text;
    }

    // Points to an authority owned by the test support code. The tests hand this pointer to Among
    // to say which certificates count as ours.
    const TCertificate* const m_authority = &test::TestAuthority();
    test::TTempFolder m_folder{"nss-test"};
    // Initialised from m_folder, so it must stay declared after it.
    fs::path m_home = m_folder.Path();
    TNssLocations m_locations;
};

TEST_F(NssDatabases, WithoutAnyDatabaseChromiumsIsCreatedAtTheNewPlace)
{
    // Looking for databases must not create one; only AddAuthority does.
    EXPECT_TRUE(TNssDatabases(m_locations).Databases().empty());
    TNssDatabases(m_locations).AddAuthority(*m_authority, kNickname, test::Among({m_authority}));
    const fs::path created = m_home / ".local/share/pki/nssdb";
    EXPECT_TRUE(fs::exists(created / "cert9.db"));
    EXPECT_FALSE(fs::exists(m_home / ".pki"));
    // The mask drops the other mode bits, leaving exactly 0700: the certificate database is open
    // to its owner alone.
    EXPECT_EQ(fs::status(created).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_EQ(Nicknames(created), std::vector<std::string>{std::string(kNickname) + " C,,"});
    EXPECT_TRUE(TNssDatabases::Contains(created, *m_authority));
}

TEST_F(NssDatabases, AnOldPlaceDatabaseIsUsedAndNoNewOneMade)
{
    MakeDatabase(m_home / ".pki/nssdb");
    // One existing database is enough. A second one at the new place would leave the user with two
    // databases to keep in step.
    TNssDatabases(m_locations).AddAuthority(*m_authority, kNickname, test::Among({m_authority}));
    EXPECT_FALSE(fs::exists(m_home / ".local/share/pki"));
    EXPECT_EQ(Nicknames(m_home / ".pki/nssdb"), std::vector<std::string>{std::string(kNickname) + " C,,"});
}

TEST_F(NssDatabases, EveryDatabaseOfTheUserIsFoundAndGetsTheAuthorityOnce)
{
    m_locations.DataHome = m_home / "xdg-data";
    m_locations.ConfigHome = m_home / "xdg-config";
    MakeDatabase(m_home / ".pki/nssdb");
    MakeDatabase(m_home / "xdg-data/pki/nssdb");
    MakeDatabase(m_home / "snap/chromium/current/.pki/nssdb");
    // Classic Firefox folder: a relative profile, an absolute one, one listed but missing, and
    // sections that are not profiles.
    MakeDatabase(m_home / ".mozilla/firefox/ab12.default-esr");
    // This profile lies outside every Firefox folder, so only the absolute path in profiles.ini
    // leads to it.
    MakeDatabase(m_home / "elsewhere/profile");
    // Profile1 has CRLF line ends, so a carriage return left on its path would make the folder
    // unknown. Profile2 has no folder and must be skipped. The Install section names
    // ab12.default-esr again under Default, which must not list that profile twice.
    WriteIni(m_home / ".mozilla/firefox", "[General]\nStartWithLastProfile=1\n\n"
                                          "[Profile0]\nName=default-esr\nIsRelative=1\nPath=ab12.default-esr\n\n"
                                          "[Profile1]\r\nName=moved\r\nIsRelative=0\r\nPath="
                                              + (m_home / "elsewhere/profile").string()
                                              + "\r\n\n[Profile2]\nPath=gone.default\n\n"
                                                "[Install4F96D1932A9F858E]\nDefault=ab12.default-esr\n");
    // The XDG folder of new installs, snap and flatpak.
    MakeDatabase(m_home / "xdg-config/mozilla/firefox/cd34.default-release");
    // Without an IsRelative line the path is still taken relative to the folder of profiles.ini.
    WriteIni(m_home / "xdg-config/mozilla/firefox", "[Profile0]\nPath=cd34.default-release\n");
    MakeDatabase(m_home / "snap/firefox/common/.mozilla/firefox/ef56.default");
    WriteIni(m_home / "snap/firefox/common/.mozilla/firefox", "[Profile0]\nPath=ef56.default\nIsRelative=1\n");
    MakeDatabase(m_home / ".var/app/org.mozilla.firefox/.mozilla/firefox/gh78.default");
    WriteIni(m_home / ".var/app/org.mozilla.firefox/.mozilla/firefox", "[Profile0]\nPath=gh78.default\n");

    // The order is checked too: the Chromium databases first, then the Firefox profiles folder by
    // folder, and within one profiles.ini in the order of its sections.
    const std::vector<fs::path> expected{
        m_home / ".pki/nssdb",
        m_home / "xdg-data/pki/nssdb",
        m_home / "snap/chromium/current/.pki/nssdb",
        m_home / ".mozilla/firefox/ab12.default-esr",
        m_home / "elsewhere/profile",
        m_home / "xdg-config/mozilla/firefox/cd34.default-release",
        m_home / "snap/firefox/common/.mozilla/firefox/ef56.default",
        m_home / ".var/app/org.mozilla.firefox/.mozilla/firefox/gh78.default",
    };
    const TNssDatabases databases(m_locations);
    EXPECT_EQ(databases.Databases(), expected);

    // Installing twice adds nothing the second time.
    databases.AddAuthority(*m_authority, kNickname, test::Among({m_authority}));
    databases.AddAuthority(*m_authority, kNickname, test::Among({m_authority}));
    for (const auto& folder : expected) {
        // The expected list has one entry, so a second copy under the same or another nickname
        // would fail here.
        EXPECT_EQ(Nicknames(folder), std::vector<std::string>{std::string(kNickname) + " C,,"}) << folder;
        EXPECT_TRUE(TNssDatabases::Contains(folder, *m_authority)) << folder;
    }
}

TEST_F(NssDatabases, PresenceIsDecidedByTheCertificateBytes)
{
    const fs::path folder = m_home / ".pki/nssdb";
    MakeDatabase(folder);
    const std::string database = "-d 'sql:" + folder.string() + "'";
    // The same certificate under another name and without trust (as a newer NSS's trust looks to
    // this certutil): not added again, its trust set.
    ASSERT_EQ(Certutil("-A " + database + " -n 'Imported elsewhere' -t ',,'", m_authority->CertificatePem()), 0);
    // Another authority under our nickname's neighbour does not count as present.
    const TCertificate& other = test::TestAuthority(1);
    ASSERT_EQ(Certutil("-A " + database + " -n 'Other CA' -t 'C,,'", other.CertificatePem()), 0);
    EXPECT_TRUE(TNssDatabases::Contains(folder, *m_authority));
    EXPECT_TRUE(TNssDatabases::Contains(folder, other));

    // Only m_authority is named as ours, so Other CA must survive although it is an authority as
    // well.
    TNssDatabases(m_locations).AddAuthority(*m_authority, kNickname, test::Among({m_authority}));
    auto names = Nicknames(folder);
    std::sort(names.begin(), names.end());
    // The entry keeps the nickname it was imported under and kNickname does not appear. Only its
    // trust changes, from ,, to C,,.
    EXPECT_EQ(names, (std::vector<std::string>{"Imported elsewhere C,,", "Other CA C,,"}));

    // A database without it says so.
    const fs::path empty = m_home / "empty";
    MakeDatabase(empty);
    // A readable database without the certificate answers false; it is not an error.
    EXPECT_FALSE(TNssDatabases::Contains(empty, *m_authority));
}

// Earlier authorities of ours go from every database, under our nickname or the one Firefox's
// policy import gives them; the certificates of others stay. Then again with the next authority.
TEST_F(NssDatabases, EarlierAuthoritiesOfOursGoUnderAnyNicknameAndOthersStay)
{
    const fs::path chromium = m_home / ".pki/nssdb";
    const fs::path firefox = m_home / ".mozilla/firefox/ab12.default-esr";
    MakeDatabase(chromium);
    MakeDatabase(firefox);
    WriteIni(m_home / ".mozilla/firefox", "[Profile0]\nPath=ab12.default-esr\n");
    // Both this one and the imported one carry a subject of our own kind, while the foreign one
    // does not. Each has a different name, so NSS keeps them apart.
    const TCertificate earlier = test::MakeTestCertificate(test::OwnAuthorityName("Earlier1"));
    const TCertificate imported = test::MakeTestCertificate(test::OwnAuthorityName("Imported"));
    const TCertificate foreign = test::MakeTestCertificate({{"CN", "Foreign CA"}});
    for (const fs::path& folder : {chromium, firefox}) {
        Add(folder, earlier, "Vellumport Local CA 1111111111111111");
        Add(folder, imported, "Vellumport CA Root - Imported", "CT,CT,");
        Add(folder, foreign, "Foreign CA");
    }

    const TCertificate& current = *m_authority;
    const TCertificate next = test::MakeTestCertificate(test::OwnAuthorityName("NextNext"));
    // One set serves both rounds. It already holds the next authority, and the foreign certificate
    // is absent from it, which is what protects that one from removal.
    const auto own = test::Among({&earlier, &imported, &current, &next});
    TNssDatabases(m_locations).AddAuthority(current, kNickname, own);
    for (const fs::path& folder : {chromium, firefox}) {
        // Of the three certificates added above only the foreign one is left, and the current
        // authority has joined it.
        EXPECT_EQ(SortedNicknames(folder), (std::vector<std::string>{"Foreign CA C,,", std::string(kNickname) + " C,,"}))
            << folder;
        EXPECT_TRUE(TNssDatabases::Contains(folder, current)) << folder;
        EXPECT_TRUE(TNssDatabases::Contains(folder, foreign)) << folder;
    }

    // The authority installed in the first round now counts as an earlier one, so it must go
    // although it was added by the same code.
    TNssDatabases(m_locations).AddAuthority(next, "Vellumport Local CA 2222222222222222", own);
    for (const fs::path& folder : {chromium, firefox}) {
        EXPECT_EQ(SortedNicknames(folder),
                  (std::vector<std::string>{"Foreign CA C,,", "Vellumport Local CA 2222222222222222 C,,"}))
            << folder;
        EXPECT_TRUE(TNssDatabases::Contains(folder, next)) << folder;
        EXPECT_FALSE(TNssDatabases::Contains(folder, current)) << folder;
        EXPECT_TRUE(TNssDatabases::Contains(folder, foreign)) << folder;
    }
}

// NSS keeps one subject per nickname but a subject may have several certificates, and certutil
// then deletes the one it chooses: neither the current authority nor anyone else's is lost.
TEST_F(NssDatabases, ANicknameOfSeveralCertificatesCostsNeitherTheCurrentOneNorSomeoneElses)
{
    // The values 0, 1 and 2 also serve as indexes into the array made below, so its size must
    // follow when a role is added.
    enum TRole { kEarlier, kCurrent, kForeign };
    const struct {
        const char* Name;
        // The order matters because NSS may pick either certificate when a nickname stands for
        // two. The current one is therefore tried both first and last.
        std::vector<std::pair<TRole, const char*>> Added; // in order, all of one subject
        bool EarlierLeft;
    } kCases[] = {
        {"two earlier ones under one nickname", {{kEarlier, "N"}, {kEarlier, "N"}}, false},
        {"two earlier ones under two nicknames", {{kEarlier, "N"}, {kEarlier, "M"}}, false},
        {"the current one first under the same nickname", {{kCurrent, "N"}, {kEarlier, "N"}}, false},
        {"the current one last under the same nickname", {{kEarlier, "N"}, {kCurrent, "N"}}, false},
        {"someone else's beside an earlier one", {{kEarlier, "N"}, {kForeign, "N"}}, true},
    };
    const fs::path folder = m_home / ".pki/nssdb";
    for (const auto& testCase : kCases) {
        // Each case starts from an empty database, or certificates of the previous case with the
        // same subject would take part.
        fs::remove_all(m_home / ".pki");
        MakeDatabase(folder);
        const test::TNameEntries subject = test::OwnAuthorityName("SameName");
        std::vector<TCertificate> made[3];
        for (const auto& [role, nickname] : testCase.Added) {
            made[role].push_back(test::MakeTestCertificate(subject));
            Add(folder, made[role].back(), nickname);
        }
        // When the case has put a current certificate into the database, that same one is
        // installed again. Otherwise a new one is made with the shared subject, so it too falls
        // together with the earlier ones.
        const TCertificate current = made[kCurrent].empty() ? test::MakeTestCertificate(subject) : made[kCurrent][0];
        // Pointers into made are taken only now, when the vectors have stopped growing; a later
        // push_back could move the certificates. The foreign ones are left out of this list.
        std::vector<const TCertificate*> ours{&current};
        for (const auto& certificate : made[kEarlier])
            ours.push_back(&certificate);

        // Stays empty when nothing is thrown. Keeping the text lets the checks on the database run
        // after a failure too.
        std::string failure;
        try {
            TNssDatabases(m_locations).AddAuthority(current, kNickname, test::Among(ours));
        } catch (const ENssDatabases& raised) {
            failure = raised.what();
        }
        // Holds in every case, also where removal fails: the user must not be left without the
        // current authority.
        EXPECT_TRUE(TNssDatabases::Contains(folder, current)) << testCase.Name;
        for (const auto& certificate : made[kForeign])
            EXPECT_TRUE(TNssDatabases::Contains(folder, certificate)) << testCase.Name;
        // With one earlier and one foreign certificate under N, deleting by nickname could take
        // the foreign one, so the earlier one is expected to stay. In the other four cases all the
        // earlier ones must be gone.
        for (const auto& certificate : made[kEarlier])
            EXPECT_EQ(TNssDatabases::Contains(folder, certificate), testCase.EarlierLeft) << testCase.Name;
        if (testCase.EarlierLeft) {
            EXPECT_EQ(failure, "Could not remove an earlier certificate authority from the certificate database \""
                          + folder.string() + "\": its subject is shared with a certificate that is not this program's")
                << testCase.Name;
        } else {
            EXPECT_EQ(failure, "") << testCase.Name;
        }
    }
}

TEST_F(NssDatabases, ABrokenDatabaseIsReportedAndTheOthersStillGetTheAuthority)
{
    MakeDatabase(m_home / ".pki/nssdb");
    fs::create_directories(m_home / ".mozilla/firefox/broken");
    // A file with the right name but no database inside, so that the profile is found and certutil
    // then fails on it.
    std::ofstream(m_home / ".mozilla/firefox/broken/cert9.db") << "not a database";
    WriteIni(m_home / ".mozilla/firefox", "[Profile0]\nPath=broken\n");
    try {
        TNssDatabases(m_locations).AddAuthority(*m_authority, kNickname, test::Among({m_authority}));
        ADD_FAILURE() << "no failure";
    } catch (const ENssDatabases& failure) {
        const std::string text = failure.what();
        // The message must name the folder that failed, in quotes, so the user knows which
        // database to look at.
        EXPECT_NE(text.find("\"" + (m_home / ".mozilla/firefox/broken").string() + "\""), std::string::npos) << text;
        // The database that worked must not be mentioned in the failure.
        EXPECT_EQ(text.find(".pki"), std::string::npos) << text;
    }
    EXPECT_TRUE(TNssDatabases::Contains(m_home / ".pki/nssdb", *m_authority));
}

TEST_F(NssDatabases, WithoutAHomeFolderNothingIsWritten)
{
    const fs::path working = fs::current_path();
    // The relative locations would resolve against the working folder. Moving it into the empty
    // test home makes any such write visible there.
    fs::current_path(m_home);
    EXPECT_THROW(TNssDatabases({"", ".local/share", ".config"}).AddAuthority(*m_authority, kNickname, test::Among({m_authority})), ENssDatabases);
    // Restored before the check and before the fixture removes the temporary folder, so later
    // tests do not run in a deleted one. EXPECT_THROW does not leave the test, so this line is
    // reached even when it fails.
    fs::current_path(working);
    EXPECT_TRUE(fs::is_empty(m_home));
}

} // namespace
} // namespace vlpt
