// The certificate steps of the start-up sequence: vault check, installation option, the two vault openings.
#include "shell/app/Service.h"

#include "server/CertificateAuthority.h"
#include "server/CertificateVault.h"
#include "server/Elevation.h"
#include "shell/FileWriting.h"
#include "server/NssDatabases.h"
#include "server/LocalNetworkAccessPolicy.h"
#include "server/ServerTestSupport.h"
#include "server/TrustInstaller.h"
#include "shell/CommandLine.h"
#include "shell/Identity.h"
#include "support/TestAuthority.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <fstream>
#include <thread>

namespace vlpt {
namespace {

namespace fs = std::filesystem;
using test::TScopedEnvironment;
using test::TTempFolder;

class TRecordingMessageBoxes final : public IMessageBoxes {
public:
    std::vector<std::pair<std::string, TMessageKind>> Shown;
    TMessageResult ShowMessage(const std::string& text, TMessageKind kind, TMessageButtons) override
    {
        Shown.emplace_back(text, kind);
        return TMessageResult::Ok;
    }
};

class TDirectMainThread final : public IMainThread {
public:
    void RunSync(std::function<void()> work) override { work(); }
    // Nothing here talks to the server.
    void SetReadySource(int, std::function<void()>) override {}

protected:
    void ServeUntil(std::chrono::steady_clock::time_point until) override { std::this_thread::sleep_until(until); }
};

class TRefusingSitePrompt final : public ISitePrompt {
public:
    TSiteAnswer AskSite(const std::string&) override { return {}; }
};

class TNoPrintDialog final : public IPrintDialog {
public:
    std::optional<std::string> ChoosePrinter() override { return std::nullopt; }
};

class TSilentStatus final : public IStatusDisplay {
public:
    void ShowServerStatus(TServerStatus) override {}
};

// Whether the tests run as root, found without the code under test.
bool Root()
{
    return ::geteuid() == 0;
}

std::string Der(const TCertificate& certificate)
{
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate.Certificate(), &bytes);
    std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// Every folder the service uses points into one test folder. Without root, elevation is refused
// by a stand-in pkexec, so the machine-wide part is checked only when the tests run as root.
class CertificateStartUp : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* folder : {"root/usr/local/share/ca-certificates", "root/usr/share/ca-certificates",
                                   "root/etc/ssl/certs", "root/usr/lib/firefox-esr", "home", "install", "tmp"})
            fs::create_directories(m_folder / folder);
        std::ofstream(m_folder / "pkexec") << "#!/bin/sh\nexit 126\n";
        fs::permissions(m_folder / "pkexec", fs::perms::owner_all);
    }

    TStartUpResult Start(std::vector<std::string> arguments)
    {
        m_commandLine = TCommandLine(std::move(arguments));
        m_service = std::make_unique<TService>(Identity(), m_commandLine, m_roles, "vellumport");
        return m_service->Start();
    }
    fs::path DataFolder() const { return m_folder / "home/.local/share/.arbolake/vlpt"; }
    fs::path VaultFile() const { return m_folder / "install/vault.db"; }
    fs::path ChromiumDatabase() const { return m_folder / "home/.local/share/pki/nssdb"; }
    fs::path ChromiumPolicy() const
    {
        return m_folder / "root/etc/chromium/policies/managed/vlpt-local-network-access.json";
    }
    std::vector<fs::path> Anchors() const
    {
        std::vector<fs::path> anchors;
        for (const auto& entry : fs::directory_iterator(m_folder / "root/usr/local/share/ca-certificates"))
            anchors.push_back(entry.path());
        return anchors;
    }
    TCertificate VaultAuthority() const
    {
        TCertificateVault vault(Identity(), {VaultFile(), DataFolder(), VaultPassword()});
        return vault.OpenVault().Entry(0);
    }

    TTempFolder m_folder{"startup"};
    TScopedEnvironment m_home{"HOME", (m_folder / "home").string()};
    TScopedEnvironment m_localAppData{"LOCALAPPDATA", nullptr};
    TScopedEnvironment m_dataHome{"XDG_DATA_HOME", nullptr};
    TScopedEnvironment m_configHome{"XDG_CONFIG_HOME", nullptr};
    TScopedEnvironment m_install{"VLPT_INSTALL_DIR", (m_folder / "install").string()};
    TScopedEnvironment m_systemRoot{"VLPT_SYSTEM_ROOT", (m_folder / "root").string()};
    TScopedEnvironment m_pkexec{"VLPT_PKEXEC", (m_folder / "pkexec").string()};
    TScopedEnvironment m_password{"VLPT_VAULT_PASSWORD", nullptr};
    // A started service clears its temporary folder of leftovers: never the one other tests use.
    TScopedEnvironment m_tmpdir{"TMPDIR", (m_folder / "tmp").string()};

    TDirectMainThread m_mainThread;
    TRefusingSitePrompt m_sitePrompt;
    TRecordingMessageBoxes m_messages;
    TNoPrintDialog m_printDialog;
    TSilentStatus m_status;
    TShellRoles m_roles{m_mainThread, m_sitePrompt, m_messages, m_printDialog, m_status};
    TCommandLine m_commandLine;
    std::unique_ptr<TService> m_service;
};

TEST_F(CertificateStartUp, FirstStartInstallsAndSecondStartReusesTheAuthorityWithANewServerCertificate)
{
    ASSERT_EQ(Start({}), TStartUpResult::Running);
    EXPECT_TRUE(m_messages.Shown.empty());
    ASSERT_TRUE(fs::exists(VaultFile()));
    const TCertificate authority = VaultAuthority();
    EXPECT_EQ(ReadWholeFile(DataFolder() / "vlpt_ca.cer"), authority.CertificatePem());
    EXPECT_TRUE(TNssDatabases::Contains(ChromiumDatabase(), authority));
    EXPECT_EQ(Anchors().size(), Root() ? 1u : 0u);

    // CAStorage: the vault whole. Server store: only the new localhost certificate with its key.
    const TCertificateStore& ca = m_service->CAStorage();
    ASSERT_EQ(ca.Count(), 1u);
    EXPECT_EQ(Der(ca.Entry(0)), Der(authority));
    EXPECT_TRUE(ca.Entry(0).HasPrivateKey());
    const TCertificateStore& server = m_service->ServerCertificates();
    ASSERT_EQ(server.Count(), 1u);
    const TCertificate first = server.Entry(0);
    ASSERT_TRUE(first.HasPrivateKey());
    EXPECT_EQ(X509_check_host(first.Certificate(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_issued(authority.Certificate(), first.Certificate()), X509_V_OK);

    ASSERT_EQ(Start({}), TStartUpResult::Running);
    EXPECT_TRUE(m_messages.Shown.empty());
    EXPECT_EQ(Der(m_service->CAStorage().Entry(0)), Der(authority));
    const TCertificate second = m_service->ServerCertificates().Entry(0);
    EXPECT_NE(Der(second), Der(first));
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(second.Certificate()), X509_get0_serialNumber(first.Certificate())),
              0);
    EXPECT_EQ(X509_check_issued(authority.Certificate(), second.Certificate()), X509_V_OK);
    EXPECT_EQ(TNssDatabases::List(ChromiumDatabase()).size(), 1u);
}

TEST_F(CertificateStartUp, ReinstallOptionInstallsAndEnds)
{
    for (const char* option : {"-c", "--reinstall-certificates"}) {
        ASSERT_EQ(Start({option}), TStartUpResult::Terminate) << option;
        EXPECT_TRUE(m_messages.Shown.empty());
        EXPECT_EQ(m_service->ServerCertificates().Count(), 0u);
        EXPECT_EQ(m_service->CAStorage().Count(), 0u);
    }
    const TCertificate authority = VaultAuthority();
    EXPECT_TRUE(TNssDatabases::Contains(ChromiumDatabase(), authority));
    EXPECT_EQ(TNssDatabases::List(ChromiumDatabase()).size(), 1u);
    EXPECT_EQ(Anchors().size(), Root() ? 1u : 0u);
}

// What pkexec starts: the authority is handed over; no vault, data folder database or home is used.
TEST_F(CertificateStartUp, ElevatedFormDoesOnlyTheMachineWidePart)
{
    const TCertificate& authority = test::TestAuthority();
    const std::string handed = "--install-authority=" + TTrustInstaller::AuthorityParameter(authority);
    ASSERT_EQ(Start({"/params", "-c", handed, "/endparams"}), TStartUpResult::Terminate);
    EXPECT_TRUE(m_messages.Shown.empty());
    EXPECT_FALSE(fs::exists(VaultFile()));
    EXPECT_FALSE(fs::exists(DataFolder() / "vlpt_ca.cer"));
    EXPECT_FALSE(fs::exists(ChromiumDatabase()));
    ASSERT_EQ(Anchors().size(), 1u);
    EXPECT_EQ(ReadWholeFile(Anchors()[0]), authority.CertificatePem());
    EXPECT_NE(ReadWholeFile(m_folder / "root/usr/lib/firefox-esr/distribution/policies.json").find(Anchors()[0].string()),
              std::string::npos);

    // A certificate that is not an authority is refused with a message and an error.
    const std::string leaf = "--install-authority="
        + TTrustInstaller::AuthorityParameter(IssueSessionCertificate(authority));
    EXPECT_THROW(Start({"/params", "-c", leaf, "/endparams"}), ETrustInstallation);
    ASSERT_EQ(m_messages.Shown.size(), 1u);
    EXPECT_EQ(m_messages.Shown[0].first, "The certificate authority given to install is not valid.");
    EXPECT_EQ(m_messages.Shown[0].second, TMessageKind::Error);
}

// The installation carries the allow list to the browsers' policy: written in process as root; for
// a user the elevated copy would write it, and here elevation is refused.
TEST_F(CertificateStartUp, ReinstallOptionWritesTheBrowsersPolicyForTheAllowList)
{
    fs::create_directories(m_folder / "root/etc/chromium");
    fs::create_directories(DataFolder());
    std::ofstream(DataFolder() / "allow_list", std::ios::binary) << "shop.example.com:8443\r\n[::1]:8443\r\n";
    ASSERT_EQ(Start({"-c"}), TStartUpResult::Terminate);
    EXPECT_TRUE(m_messages.Shown.empty());
    if (Root())
        EXPECT_EQ(ReadWholeFile(ChromiumPolicy()),
                  TLocalNetworkAccessPolicy::PolicyText({"https://shop.example.com:8443", "http://shop.example.com:8443"}));
    else
        EXPECT_FALSE(fs::exists(ChromiumPolicy()));
}

// What pkexec starts for a changed allow list: only the policy, from the sites handed over.
TEST_F(CertificateStartUp, ElevatedPolicyFormWritesOnlyThePolicy)
{
    fs::create_directories(m_folder / "root/etc/chromium");
    ASSERT_EQ(Start({"/params", "--update-local-network-access", "--local-network-sites=*.shop.example", "/endparams"}),
              TStartUpResult::Terminate);
    EXPECT_TRUE(m_messages.Shown.empty());
    EXPECT_EQ(ReadWholeFile(ChromiumPolicy()),
              TLocalNetworkAccessPolicy::PolicyText({"https://[*.]shop.example:443", "http://[*.]shop.example:80"}));
    EXPECT_FALSE(fs::exists(VaultFile()));
    EXPECT_FALSE(fs::exists(ChromiumDatabase()));
    EXPECT_TRUE(Anchors().empty());

    // With the authority as well (the whole machine-wide part), the same sites reach the policy.
    const std::string handed = "--install-authority=" + TTrustInstaller::AuthorityParameter(test::TestAuthority());
    ASSERT_EQ(Start({"/params", "-c", handed, "--local-network-sites=shop.example:8443", "/endparams"}),
              TStartUpResult::Terminate);
    EXPECT_EQ(Anchors().size(), 1u);
    EXPECT_EQ(ReadWholeFile(ChromiumPolicy()),
              TLocalNetworkAccessPolicy::PolicyText({"https://shop.example:8443", "http://shop.example:8443"}));

    // No sites handed over: an empty list would withdraw every site, so nothing is written.
    EXPECT_THROW(Start({"/params", "--update-local-network-access", "/endparams"}), ETrustInstallation);
    ASSERT_EQ(m_messages.Shown.size(), 1u);
    EXPECT_EQ(m_messages.Shown[0].first, "The allowed sites for the Local Network Access policy were not given.");
    EXPECT_TRUE(fs::exists(ChromiumPolicy()));
}

TEST_F(CertificateStartUp, UnopenableVaultIsShownAndEndsTheStart)
{
    fs::create_directories(VaultFile());
    EXPECT_THROW(Start({}), EVault);
    ASSERT_EQ(m_messages.Shown.size(), 1u);
    EXPECT_EQ(m_messages.Shown[0].first,
              "Could not open the certificate vault. Please verify if another process is using it.");
    EXPECT_EQ(m_messages.Shown[0].second, TMessageKind::Error);
}

TEST_F(CertificateStartUp, InstallationFailureIsShownAndTheStartGoesOn)
{
    // Root fails in the machine-wide part: a folder where the Firefox policy goes. A user, whose
    // machine-wide part is refused, fails in its own part: a file where its Chromium database goes.
    std::string expectedStart;
    if (Root()) {
        fs::create_directories(m_folder / "root/usr/lib/firefox-esr/distribution/policies.json/taken");
        expectedStart = "Error trying to set the Firefox policies.json file:\r\n";
    } else {
        fs::create_directories(m_folder / "home/.local/share");
        std::ofstream(m_folder / "home/.local/share/pki") << "not a folder";
        expectedStart = "Could not add the certificate authority to the certificate database \""
            + (m_folder / "home/.local/share/pki/nssdb").string() + "\": ";
    }
    ASSERT_EQ(Start({}), TStartUpResult::Running);
    ASSERT_EQ(m_messages.Shown.size(), 1u);
    EXPECT_EQ(m_messages.Shown[0].first.rfind(expectedStart, 0), 0u) << m_messages.Shown[0].first;
    EXPECT_EQ(m_messages.Shown[0].second, TMessageKind::Error);
    EXPECT_EQ(m_service->ServerCertificates().Count(), 1u);
}

// A vault replaced while opening holds an authority nobody trusts yet: it is installed at once.
TEST_F(CertificateStartUp, AuthorityReplacedWhileOpeningIsInstalled)
{
    ASSERT_EQ(Start({}), TStartUpResult::Running);
    const TCertificate old = VaultAuthority();
    std::ofstream(VaultFile(), std::ios::trunc) << "garbage";
    ASSERT_EQ(Start({}), TStartUpResult::Running);
    EXPECT_TRUE(m_messages.Shown.empty());
    const TCertificate replaced = m_service->CAStorage().Entry(0);
    EXPECT_NE(Der(replaced), Der(old));
    EXPECT_TRUE(TNssDatabases::Contains(ChromiumDatabase(), replaced));
    EXPECT_EQ(X509_check_issued(replaced.Certificate(), m_service->ServerCertificates().Entry(0).Certificate()),
              X509_V_OK);
}

} // namespace
} // namespace vlpt
