// The executable's reinstall option with two authorities in turn, in a stand-in system root and a
// test home: afterwards only the newest one is trusted anywhere, and nobody else's trust is touched.
#include "server/CertificateVault.h"
#include "shell/FileWriting.h"
#include "server/NssDatabases.h"
#include "server/ServerTestSupport.h"
#include "server/SystemTrustStore.h"
#include "shell/Identity.h"
#include "support/Process.h"

#include "BuildSettings.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace vlpt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TTempFolder;

// Someone else's authority (made with the openssl tool), put in every place the program writes to.
constexpr const char* kForeignName = "Elsewhere Root";

// Everything the program reads or writes is redirected under m_folder. SetUp plants the foreign
// authority in the anchor folder, the browser policy and two NSS databases, Reinstall runs the
// real executable as a child process, and the test then reads those same places from its own
// process.
class TrustReplacementProcess : public testing::Test {
protected:
    // A failed ASSERT here leaves SetUp at once, and GoogleTest then skips the test body, so no
    // check runs against half-made stores.
    void SetUp() override
    {
        // The streams and the copy below do not create parent folders, so these have to exist
        // first.
        for (const char* folder : {"home", "install", "tmp", "data", "root/usr/local/share/ca-certificates",
                                   "root/usr/share/ca-certificates", "root/etc/ssl/certs",
                                   "root/usr/lib/firefox-esr/distribution"})
            fs::create_directories(m_folder / folder);
        // Without root the program asks pkexec; this one grants at once and keeps the environment
        // (the stand-in root among it).
        std::ofstream(m_folder / "pkexec") << "#!/bin/sh\nexec \"$@\"\n";
        // A file made by a stream has no execute permission. The temporary stream is closed at the
        // end of its statement, so the script is complete before anything runs it.
        fs::permissions(m_folder / "pkexec", fs::perms::owner_all);

        const fs::path foreign = m_folder / "foreign.pem";
        // The private key goes to /dev/null because this certificate only has to be trusted and
        // never signs anything.
        ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null -out '"
                        + foreign.string() + "' -days 30 -subj '/O=Elsewhere/CN=" + kForeignName
                        + "' -addext basicConstraints=critical,CA:TRUE 2>/dev/null"),
                  0);
        m_foreignPem = ReadWholeFile(foreign);
        // Only the anchor folder is seeded, not ca-certificates.crt, so the foreign certificate
        // found in the bundle later must have been put there by a run of the program.
        fs::copy_file(foreign, AnchorFolder() / "elsewhere-root.crt");
        std::ofstream(PolicyFile()) << R"({"policies":{"Certificates":{"Install":["/opt/elsewhere/root.pem"]}}})";
        // This also makes the parent folder that profiles.ini is written to on the next line. The
        // Path given there must match the last part of Profile().
        fs::create_directories(Profile());
        std::ofstream(m_folder / "home/.mozilla/firefox/profiles.ini") << "[Profile0]\nPath=ab12.default-esr\n";
        for (const fs::path& database : {ChromiumDatabase(), Profile()}) {
            fs::create_directories(database);
            ASSERT_EQ(Shell("certutil -N -d 'sql:" + database.string() + "' --empty-password"), 0);
            // The trust flags C,, mark it as a trusted authority for TLS servers only, and the
            // nickname is what List is searched for at the end.
            ASSERT_EQ(Shell("certutil -A -d 'sql:" + database.string() + "' -n '" + kForeignName + "' -t C,, -i '"
                            + foreign.string() + "'"),
                      0);
        }
    }

    static int Shell(const std::string& command) { return std::system(command.c_str()); }

    test::TProcessOptions Options() const
    {
        test::TProcessOptions options;
        options.Environment = {
            "LOCALAPPDATA=" + (m_folder / "data").string(),
            "HOME=" + (m_folder / "home").string(),
            "TMPDIR=" + (m_folder / "tmp").string(),
            "VLPT_INSTALL_DIR=" + (m_folder / "install").string(),
            "VLPT_SYSTEM_ROOT=" + (m_folder / "root").string(),
            "VLPT_PKEXEC=" + (m_folder / "pkexec").string(),
        };
        // Inherited XDG folders could point outside the test home, and an inherited vault password
        // would not fit Reinstall, which opens the vault with the default one.
        options.Unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                         "VLPT_VAULT_PASSWORD"};
        return options;
    }

    // Runs the reinstall option and returns the vault's authority afterwards.
    TCertificate Reinstall()
    {
        const auto result = test::RunProcess({VLPT_EXECUTABLE, "--headless", "-c"}, {}, 120s, Options());
        // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void.
        EXPECT_EQ(result.Exit.Code, 0) << result.Output << result.Errors;
        TCertificateVault vault(Identity(), {m_folder / "install/vault.db", m_folder / "data/.arbolake/vlpt",
                                             build::kDefaultVaultPassword});
        return vault.OpenVault().Entry(0);
    }

    // Each nickname ends in a line break, so a search for "Elsewhere Root\n" does not match a
    // longer name such as "Elsewhere Root 2".
    static std::string List(const fs::path& database)
    {
        std::string names;
        for (const auto& entry : TNssDatabases::List(database))
            names += entry.Nickname + "\n";
        return names;
    }

    fs::path AnchorFolder() const { return m_folder / "root/usr/local/share/ca-certificates"; }
    fs::path PolicyFile() const { return m_folder / "root/usr/lib/firefox-esr/distribution/policies.json"; }
    fs::path ChromiumDatabase() const { return m_folder / "home/.local/share/pki/nssdb"; }
    fs::path Profile() const { return m_folder / "home/.mozilla/firefox/ab12.default-esr"; }

    TTempFolder m_folder{"trust-replacement"};
    std::string m_foreignPem;
};

TEST_F(TrustReplacementProcess, OnlyTheNewestAuthorityIsTrustedAfterTheVaultIsReplaced)
{
    const TCertificate first = Reinstall();
    // Only the vault file goes. Whatever the first run left in the trust stores and the data
    // folder is still there when the second run starts.
    fs::remove(m_folder / "install/vault.db");
    const TCertificate second = Reinstall();
    // With equal certificates the checks below would contradict each other, wanting the same one
    // both absent and present.
    ASSERT_NE(X509_cmp(first.Certificate(), second.Certificate()), 0);

    // The system store: the newest anchor beside someone else's, in the folder and the bundle.
    const fs::path anchor = AnchorFolder() / ("vlpt-" + FingerprintPrefix(second) + ".crt");
    std::vector<fs::path> anchors;
    for (const auto& entry : fs::directory_iterator(AnchorFolder()))
        anchors.push_back(entry.path());
    // Directory iteration has no fixed order. Sorted, "elsewhere-root.crt" comes before
    // "vlpt-...", as in the expected list, and comparing whole lists also catches any leftover
    // file.
    std::sort(anchors.begin(), anchors.end());
    EXPECT_EQ(anchors, (std::vector<fs::path>{AnchorFolder() / "elsewhere-root.crt", anchor}));
    const std::string bundle = ReadWholeFile(m_folder / "root/etc/ssl/certs/ca-certificates.crt");
    // An empty bundle would pass this check too, so the two searches after it are needed to show
    // that the bundle has content.
    EXPECT_EQ(bundle.find(first.CertificatePem()), std::string::npos);
    EXPECT_NE(bundle.find(second.CertificatePem()), std::string::npos);
    EXPECT_NE(bundle.find(m_foreignPem), std::string::npos);

    // The policy installs the newest anchor and still someone else's file.
    EXPECT_EQ(ReadWholeFile(PolicyFile()), R"({"policies":{"Certificates":{"Install":["/opt/elsewhere/root.pem",")"
                                               + anchor.string() + R"("],"ImportEnterpriseRoots":true}}})");

    // Chromium's database and the Firefox profile.
    for (const fs::path& database : {ChromiumDatabase(), Profile()}) {
        EXPECT_FALSE(TNssDatabases::Contains(database, first)) << database;
        EXPECT_TRUE(TNssDatabases::Contains(database, second)) << database;
        EXPECT_NE(List(database).find(std::string(kForeignName) + "\n"), std::string::npos) << List(database);
        // Exactly two entries, the foreign one and the second authority: this also catches a
        // duplicate or a leftover under another nickname.
        EXPECT_EQ(TNssDatabases::List(database).size(), 2u) << List(database);
    }
}

} // namespace
} // namespace vlpt
