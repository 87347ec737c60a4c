// System trust anchors in a stand-in root, with Debian's real update tool.
#include "server/SystemTrustStore.h"

#include "server/CertificateAuthority.h"
#include "server/TrustTestAuthorities.h"
#include "support/TempFolder.h"
#include "support/TestAuthority.h"
#include "shell/FileWriting.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

class SystemTrustStore : public testing::Test {
protected:

    // The folders of a Debian system's trust store, empty.
    void MakeDebianRoot() const
    {
        for (const char* folder : {"usr/local/share/ca-certificates", "usr/share/ca-certificates", "etc/ssl/certs"})
            fs::create_directories(m_root / folder);
    }
    int ShellStatus(const std::string& command) const { return std::system(command.c_str()); }

    const TCertificate* const m_authority = &test::TestAuthority();
    test::TTempFolder m_folder{"anchor-test"};
    fs::path m_root = m_folder.Path();
};

TEST_F(SystemTrustStore, FormFollowsTheAnchorFolderThatExists)
{
    const struct {
        const char* Folder;
        const char* Extension;
        const char* Tool;
    } kCases[] = {
        {"usr/local/share/ca-certificates", ".crt", "/usr/sbin/update-ca-certificates"}, // refreshed with --fresh
        {"etc/pki/ca-trust/source/anchors", ".pem", nullptr},
        {"etc/ca-certificates/trust-source/anchors", ".crt", nullptr},
        {"etc/pki/trust/anchors", ".pem", nullptr}, // openSUSE
    };
    EXPECT_FALSE(TSystemTrustStore(m_root).Form());
    EXPECT_FALSE(TSystemTrustStore(m_root).AddAuthority(*m_authority, "vlpt", test::Among({m_authority})));
    // Added from last to first: each earlier form takes precedence over the ones after it.
    for (auto it = std::rbegin(kCases); it != std::rend(kCases); ++it) {
        fs::create_directories(m_root / it->Folder);
        const auto form = TSystemTrustStore(m_root).Form();
        ASSERT_TRUE(form) << it->Folder;
        EXPECT_EQ(form->Folder, m_root / it->Folder);
        EXPECT_EQ(form->Extension, it->Extension);
        if (it->Tool) {
            ASSERT_FALSE(form->UpdateCommand.empty());
            EXPECT_EQ(form->UpdateCommand.front(), it->Tool);
            // Every folder the tool works on is inside the stand-in root.
            for (std::size_t i = 2; i < form->UpdateCommand.size(); i += 2)
                EXPECT_EQ(form->UpdateCommand[i].rfind(m_root.string(), 0), 0u) << form->UpdateCommand[i];
            std::vector<std::string> refresh = form->UpdateCommand;
            refresh.insert(refresh.begin() + 1, "--fresh");
            EXPECT_EQ(form->RefreshCommand, refresh);
        } else {
            // Tools that cannot be confined to the stand-in root are not run there.
            EXPECT_TRUE(form->UpdateCommand.empty());
            EXPECT_TRUE(form->RefreshCommand.empty());
        }
    }
    const auto real = TSystemTrustStore("/").Form();
    if (real && real->Extension == ".crt" && fs::exists("/usr/sbin/update-ca-certificates")) {
        EXPECT_EQ(real->UpdateCommand, std::vector<std::string>{"/usr/sbin/update-ca-certificates"});
    }
}

TEST_F(SystemTrustStore, DebianAnchorReachesTheBundleThatOpenSslClientsUse)
{
    MakeDebianRoot();
    const TSystemTrustStore store(m_root);
    const auto installed = store.AddAuthority(*m_authority, "vlpt", test::Among({m_authority}));
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->Removed.empty());
    const std::optional<fs::path> anchor = installed->Anchor;
    EXPECT_EQ(*anchor, m_root / "usr/local/share/ca-certificates" / ("vlpt-" + FingerprintPrefix(*m_authority) + ".crt"));
    EXPECT_TRUE(anchor->is_absolute());
    EXPECT_EQ(ReadWholeFile(*anchor), m_authority->CertificatePem());
    EXPECT_EQ(fs::status(*anchor).permissions() & fs::perms::mask, fs::perms(0644));

    // A certificate it issued now verifies against the system bundle alone.
    const fs::path bundle = m_root / "etc/ssl/certs/ca-certificates.crt";
    ASSERT_TRUE(fs::exists(bundle));
    EXPECT_NE(ReadWholeFile(bundle).find(m_authority->CertificatePem()), std::string::npos);
    const TCertificate server = IssueServerCertificate(*m_authority, m_root / "data");
    std::ofstream(m_root / "server.pem") << server.CertificatePem();
    EXPECT_EQ(ShellStatus("openssl verify -no-CApath -CAfile '" + bundle.string() + "' '" + (m_root / "server.pem").string()
                          + "' > /dev/null"),
              0);
}

// Two authorities in turn: the second one's anchor replaces the first one's in the folder, in the
// links and in the bundle; every file that is not plainly an anchor of ours stays.
TEST_F(SystemTrustStore, EarlierAnchorsOfOursAreRemovedAndEveryOtherFileStays)
{
    MakeDebianRoot();
    // A configuration that lists something: the tool refreshes everything when it is empty.
    std::ofstream(m_root / "etc/ca-certificates.conf") << "# local anchors only\n";
    const fs::path folder = m_root / "usr/local/share/ca-certificates";
    const TCertificate& first = *m_authority;
    const TCertificate second = test::MakeTestCertificate(test::OwnAuthorityName("Second22"));
    const TCertificate earlier = test::MakeTestCertificate(test::OwnAuthorityName("Earlier3"));
    const TCertificate bundled = test::MakeTestCertificate(test::OwnAuthorityName("Bundled4"));
    const TCertificate linked = test::MakeTestCertificate(test::OwnAuthorityName("Linked55"));
    const TCertificate misnamed = test::MakeTestCertificate(test::OwnAuthorityName("Misnamed"));
    const TCertificate foreign = test::MakeTestCertificate({{"CN", "Foreign Root"}});
    const auto own = test::Among({&first, &second, &earlier, &bundled, &linked, &misnamed});
    auto nameOf = [](const TCertificate& certificate) { return "vlpt-" + FingerprintPrefix(certificate) + ".crt"; };

    // Files that stay, each with why.
    const struct {
        const char* Why;
        std::string Name;
        std::string Contents;
    } kKept[] = {
        {"someone else's anchor", "foreign.crt", foreign.CertificatePem()},
        {"our name pattern, someone else's authority", nameOf(foreign), foreign.CertificatePem()},
        {"ours, under a name we would not give it", "vlpt-0123456789abcdef.crt", misnamed.CertificatePem()},
        {"ours, with another certificate after it", nameOf(bundled), bundled.CertificatePem() + foreign.CertificatePem()},
        {"ours, in another form", "vlpt-" + FingerprintPrefix(earlier) + ".pem", earlier.CertificatePem()},
    };
    for (const auto& kept : kKept)
        std::ofstream(folder / kept.Name) << kept.Contents;
    // A link named as an anchor of ours, to a copy elsewhere: never followed.
    std::ofstream(m_root / "elsewhere.pem") << linked.CertificatePem();
    fs::create_symlink(m_root / "elsewhere.pem", folder / nameOf(linked));
    // A FIFO named as an anchor of ours would block a reader waiting for a writer.
    ASSERT_EQ(::mkfifo((folder / "vlpt-fedcba9876543210.crt").c_str(), 0644), 0);

    const TSystemTrustStore store(m_root);
    const auto installedFirst = store.AddAuthority(first, "vlpt", own);
    ASSERT_TRUE(installedFirst);
    EXPECT_TRUE(installedFirst->Removed.empty());
    const auto installedSecond = store.AddAuthority(second, "vlpt", own);
    ASSERT_TRUE(installedSecond);
    EXPECT_EQ(installedSecond->Anchor, folder / nameOf(second));
    EXPECT_EQ(installedSecond->Removed, std::vector<fs::path>{installedFirst->Anchor});
    EXPECT_FALSE(fs::exists(installedFirst->Anchor));
    for (const auto& kept : kKept)
        EXPECT_EQ(ReadWholeFile(folder / kept.Name), kept.Contents) << kept.Why;
    EXPECT_TRUE(fs::is_symlink(folder / nameOf(linked)));
    EXPECT_EQ(fs::symlink_status(folder / "vlpt-fedcba9876543210.crt").type(), fs::file_type::fifo);

    const fs::path certs = m_root / "etc/ssl/certs";
    const std::string bundle = ReadWholeFile(certs / "ca-certificates.crt");
    EXPECT_EQ(bundle.find(first.CertificatePem()), std::string::npos);
    EXPECT_NE(bundle.find(second.CertificatePem()), std::string::npos);
    EXPECT_NE(bundle.find(foreign.CertificatePem()), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(certs / ("vlpt-" + FingerprintPrefix(first) + ".pem"))));
    // A certificate the first authority issued no longer verifies against the system's anchors.
    const TCertificate server = IssueServerCertificate(first, m_root / "data");
    std::ofstream(m_root / "server.pem") << server.CertificatePem();
    EXPECT_NE(ShellStatus("openssl verify -no-CApath -CAfile '" + (certs / "ca-certificates.crt").string() + "' '"
                          + (m_root / "server.pem").string() + "' > /dev/null 2>&1"),
              0);

    // An anchor an older installation left beside the current one (which is then not added
    // again): it goes, and with it every link to it, so no link in the folder of links dangles.
    const auto leftBehind = store.AddAuthority(earlier, "vlpt", test::Among({}));
    ASSERT_TRUE(leftBehind);
    ASSERT_TRUE(fs::is_symlink(certs / ("vlpt-" + FingerprintPrefix(earlier) + ".pem")));
    const auto again = store.AddAuthority(second, "vlpt", own);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Removed, std::vector<fs::path>{leftBehind->Anchor});
    EXPECT_FALSE(fs::exists(fs::symlink_status(certs / ("vlpt-" + FingerprintPrefix(earlier) + ".pem"))));
    for (const auto& entry : fs::directory_iterator(certs)) {
        if (entry.is_symlink()) {
            EXPECT_TRUE(fs::exists(entry.path())) << entry.path() << " dangles";
        }
    }
    EXPECT_EQ(ReadWholeFile(certs / "ca-certificates.crt").find(earlier.CertificatePem()), std::string::npos);

    // Repeating changes nothing.
    const auto repeated = store.AddAuthority(second, "vlpt", own);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->Anchor, installedSecond->Anchor);
    EXPECT_TRUE(repeated->Removed.empty());
}

// Entries of a policy that may be dropped: anchors of ours that are gone, and nothing else.
TEST_F(SystemTrustStore, WithdrawnAnchorsAreOursAndGone)
{
    MakeDebianRoot();
    const fs::path folder = m_root / "usr/local/share/ca-certificates";
    const fs::path current = folder / "vlpt-00112233445566ff.crt";
    std::ofstream(current) << "current";
    std::ofstream(folder / "vlpt-aaaaaaaaaaaaaaaa.crt") << "still there";
    const struct {
        std::string Entry;
        bool Withdrawn;
    } kCases[] = {
        {(folder / "vlpt-0123456789abcdef.crt").string(), true},
        {(folder / "sub/../vlpt-0123456789abcdef.crt").string(), true},
        {current.string(), false},
        {(folder / "vlpt-aaaaaaaaaaaaaaaa.crt").string(), false},     // still there: not ours to drop
        {(folder / "vlpt-0123456789ABCDEF.crt").string(), false},     // not a name we give
        {(folder / "vlpt-0123456789abcde.crt").string(), false},      // 15 digits
        {(folder / "vlpt-0123456789abcdef.pem").string(), false},     // another form
        {(folder / "other-0123456789abcdef.crt").string(), false},    // another base name
        {(m_root / "etc/vlpt-0123456789abcdef.crt").string(), false}, // another folder
        {"vlpt-0123456789abcdef.crt", false},                         // a name Firefox looks up itself
        {"", false},
    };
    const TSystemTrustStore store(m_root);
    for (const auto& testCase : kCases)
        EXPECT_EQ(store.IsWithdrawnAnchor(testCase.Entry, "vlpt", current), testCase.Withdrawn) << testCase.Entry;
    // Without an anchor folder nothing is ours.
    EXPECT_FALSE(TSystemTrustStore(m_root / "nothing").IsWithdrawnAnchor(kCases[0].Entry, "vlpt", current));
}

TEST_F(SystemTrustStore, ToolFailureIsRaised)
{
    // The anchor folder exists but the bundle folder is a file: the update tool cannot work.
    fs::create_directories(m_root / "usr/local/share/ca-certificates");
    fs::create_directories(m_root / "etc/ssl");
    std::ofstream(m_root / "etc/ssl/certs") << "x";
    EXPECT_THROW(TSystemTrustStore(m_root).AddAuthority(*m_authority, "vlpt", test::Among({m_authority})),
                 ESystemTrustStore);
}

TEST_F(SystemTrustStore, FingerprintPrefixIsTheStartOfTheSha256InLowerCase)
{
    std::ofstream(m_root / "ca.pem") << m_authority->CertificatePem();
    ASSERT_EQ(ShellStatus("openssl x509 -in '" + (m_root / "ca.pem").string() + "' -noout -fingerprint -sha256 > '"
                          + (m_root / "fp").string() + "'"),
              0);
    // "sha256 Fingerprint=AB:CD:..." → "abcd..."
    std::string expected;
    const std::string text = ReadWholeFile(m_root / "fp");
    for (char c : text.substr(text.find('=') + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            expected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(FingerprintPrefix(*m_authority), expected.substr(0, 16));
    EXPECT_EQ(FingerprintPrefix(*m_authority, 64), expected);
    EXPECT_EQ(FingerprintPrefix(TCertificate()), "");
}

} // namespace
} // namespace vlpt
