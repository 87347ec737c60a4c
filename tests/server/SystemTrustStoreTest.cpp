// System trust anchors in a stand-in root, with Debian's real update tool.
#include "server/SystemTrustStore.h"

#include "server/CertificateAuthority.h"
#include "server/FileWriting.h"
#include "support/TestAuthority.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

class SystemTrustStore : public testing::Test {
protected:
    static void SetUpTestSuite() { s_authority = new TCertificate(test::TestAuthority()); }
    static void TearDownTestSuite()
    {
        delete s_authority;
        s_authority = nullptr;
    }
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("vlpt-anchor-test-" + std::to_string(getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // The folders of a Debian system's trust store, empty.
    void MakeDebianRoot() const
    {
        for (const char* folder : {"usr/local/share/ca-certificates", "usr/share/ca-certificates", "etc/ssl/certs"})
            fs::create_directories(m_root / folder);
    }
    int ShellStatus(const std::string& command) const { return std::system(command.c_str()); }

    static inline TCertificate* s_authority = nullptr;
    fs::path m_root;
};

TEST_F(SystemTrustStore, FormFollowsTheAnchorFolderThatExists)
{
    const struct {
        const char* Folder;
        const char* Extension;
        const char* Tool;
    } kCases[] = {
        {"usr/local/share/ca-certificates", ".crt", "/usr/sbin/update-ca-certificates"},
        {"etc/pki/ca-trust/source/anchors", ".pem", nullptr},
        {"etc/ca-certificates/trust-source/anchors", ".crt", nullptr},
    };
    EXPECT_FALSE(TSystemTrustStore(m_root).Form());
    EXPECT_FALSE(TSystemTrustStore(m_root).AddAuthority(*s_authority, "vlpt"));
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
        } else {
            // Tools that cannot be confined to the stand-in root are not run there.
            EXPECT_TRUE(form->UpdateCommand.empty());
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
    const auto anchor = store.AddAuthority(*s_authority, "vlpt");
    ASSERT_TRUE(anchor);
    EXPECT_EQ(*anchor, m_root / "usr/local/share/ca-certificates" / ("vlpt-" + FingerprintPrefix(*s_authority) + ".crt"));
    EXPECT_TRUE(anchor->is_absolute());
    EXPECT_EQ(ReadWholeFile(*anchor), s_authority->CertificatePem());
    EXPECT_EQ(fs::status(*anchor).permissions() & fs::perms::mask, fs::perms(0644));

    // A certificate it issued now verifies against the system bundle alone.
    const fs::path bundle = m_root / "etc/ssl/certs/ca-certificates.crt";
    ASSERT_TRUE(fs::exists(bundle));
    EXPECT_NE(ReadWholeFile(bundle).find(s_authority->CertificatePem()), std::string::npos);
    const TCertificate server = IssueServerCertificate(*s_authority, m_root / "data");
    std::ofstream(m_root / "server.pem") << server.CertificatePem();
    EXPECT_EQ(ShellStatus("openssl verify -no-CApath -CAfile '" + bundle.string() + "' '" + (m_root / "server.pem").string()
                          + "' > /dev/null"),
              0);
}

TEST_F(SystemTrustStore, EarlierAuthoritiesStayAndRepeatingChangesNothing)
{
    MakeDebianRoot();
    const TSystemTrustStore store(m_root);
    const TCertificate& second = test::TestAuthority(1);
    const auto first = store.AddAuthority(*s_authority, "vlpt");
    const auto again = store.AddAuthority(*s_authority, "vlpt");
    const auto other = store.AddAuthority(second, "vlpt");
    ASSERT_TRUE(first && again && other);
    EXPECT_EQ(*first, *again);
    EXPECT_NE(*first, *other);
    std::size_t anchors = 0;
    for (const auto& entry : fs::directory_iterator(m_root / "usr/local/share/ca-certificates"))
        anchors += entry.path().extension() == ".crt";
    EXPECT_EQ(anchors, 2u);
    const std::string bundle = ReadWholeFile(m_root / "etc/ssl/certs/ca-certificates.crt");
    EXPECT_NE(bundle.find(s_authority->CertificatePem()), std::string::npos);
    EXPECT_NE(bundle.find(second.CertificatePem()), std::string::npos);
}

TEST_F(SystemTrustStore, ToolFailureIsRaised)
{
    // The anchor folder exists but the bundle folder is a file: the update tool cannot work.
    fs::create_directories(m_root / "usr/local/share/ca-certificates");
    fs::create_directories(m_root / "etc/ssl");
    std::ofstream(m_root / "etc/ssl/certs") << "x";
    EXPECT_THROW(TSystemTrustStore(m_root).AddAuthority(*s_authority, "vlpt"), ESystemTrustStore);
}

TEST_F(SystemTrustStore, FingerprintPrefixIsTheStartOfTheSha256InLowerCase)
{
    std::ofstream(m_root / "ca.pem") << s_authority->CertificatePem();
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
    EXPECT_EQ(FingerprintPrefix(*s_authority), expected.substr(0, 16));
    EXPECT_EQ(FingerprintPrefix(*s_authority, 64), expected);
    EXPECT_EQ(FingerprintPrefix(TCertificate()), "");
}

} // namespace
} // namespace vlpt
