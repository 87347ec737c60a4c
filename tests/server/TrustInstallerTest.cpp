// The whole installation in a test home and a stand-in system root, with a scripted elevation.
#include "server/TrustInstaller.h"

#include "server/CertificateVault.h"
#include "server/Elevation.h"
#include "shell/FileWriting.h"
#include "server/NssDatabases.h"
#include "server/ServerTestSupport.h"
#include "server/SystemTrustStore.h"
#include "server/TrustTestAuthorities.h"
#include "shell/Identity.h"
#include "support/TestAuthority.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace vlpt {
namespace {

namespace fs = std::filesystem;
using test::TTempFolder;

// Checks the installer against a temporary tree in which "home" stands for the user's folders and
// "root" for the system's, so the machine's own trust settings stay out of play. The scripted
// elevation logs what would be run as root, and its callback can pass those parameters to a second
// installer that acts as the elevated copy. The tests then read back the anchors, policy files and
// NSS databases. The tests at the end need no installation: they check how locations follow the
// environment and how the authority and the sites are encoded as parameters. The path here is
// compared and handed on, not started.
constexpr const char* kExecutable = "/opt/vlpt/vellumport";

// Answers as told and records each elevation request; `Elevated` plays the elevated copy.
class TScriptedElevation final : public IElevation {
public:
    // True makes the installer do the machine-wide part in its own process; false makes it ask for
    // elevation.
    bool Administrator = false;
    bool Available = true;
    // What RunElevated returns: the exit status of the copy, 0 for success, or no value when the
    // user refused.
    std::optional<int> Answer = 0;
    // May be empty, in which case a request is logged and answered but changes nothing.
    std::function<void(const std::vector<std::string>&)> Elevated;
    std::vector<std::pair<fs::path, std::vector<std::string>>> Calls;

    bool IsAdministrator() const override { return Administrator; }
    bool CanElevate() const override { return Available; }
    std::optional<int> RunElevated(const fs::path& executable, const std::vector<std::string>& parameters) override
    {
        Calls.emplace_back(executable, parameters);
        // The callback finishes before the answer is returned, so the copy's files are in place
        // when the installer goes on, as after waiting for a real process.
        if (Elevated)
            Elevated(parameters);
        return Answer;
    }
};

// The encoded bytes let two certificates be compared exactly, whichever objects hold them. Given a
// null pointer, i2d_X509 allocates the buffer itself, and the caller has to release it with
// OPENSSL_free.
std::string Der(const TCertificate& certificate)
{
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate.Certificate(), &bytes);
    std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// Gives each test its own folder with a copied vault, an empty home and a system root laid out
// with one known trust store and one Firefox installation. No Chromium folder exists under etc, so
// tests that need a policy for that browser create it first.
class TrustInstaller : public testing::Test {
protected:
    // One vault for the suite, copied into each test's folders, so only one authority is generated.
    static void SetUpTestSuite()
    {
        s_template = new TTempFolder("trust-template");
        TCertificateVault(Identity(), {*s_template / "vault.db", *s_template / "data", "test password"}).CreateVault();
    }
    // The pointer is static and the folder is shared by the suite's tests, so it is released here
    // and not in a per-test TearDown.
    static void TearDownTestSuite()
    {
        delete s_template;
        s_template = nullptr;
    }

    void SetUp() override
    {
        fs::create_directories(m_folder / "install");
        // The copy is opened by MakeVault with the same password as the template was made with;
        // the two must be changed together.
        fs::copy_file(*s_template / "vault.db", m_folder / "install/vault.db");
        // The first folder is the one that makes the installer recognise a system trust store, and
        // usr/lib/firefox-esr is where the policy file is expected. Tests remove or add folders to
        // change what is found.
        for (const char* folder : {"usr/local/share/ca-certificates", "usr/share/ca-certificates", "etc/ssl/certs",
                                   "usr/lib/firefox-esr"})
            fs::create_directories(m_folder / "root" / folder);
        m_locations.User = {m_folder / "home", m_folder / "home/.local/share", m_folder / "home/.config"};
        // System paths are resolved below this folder, which lets the machine-wide part run
        // without root rights.
        m_locations.SystemRoot = m_folder / "root";
        fs::create_directories(m_locations.User.Home);
    }

    TCertificateVault MakeVault() const
    {
        return TCertificateVault(Identity(), {m_folder / "install/vault.db", m_folder / "data", "test password"});
    }
    TTrustInstaller MakeInstaller(IElevation& elevation) const
    {
        return TTrustInstaller(Identity(), m_locations, elevation, kExecutable);
    }
    // The order of directory_iterator is unspecified, so a test that expects more than one anchor
    // has to sort the result. A missing anchor folder makes the iterator throw.
    std::vector<fs::path> Anchors() const
    {
        std::vector<fs::path> anchors;
        for (const auto& entry : fs::directory_iterator(m_folder / "root/usr/local/share/ca-certificates"))
            anchors.push_back(entry.path());
        return anchors;
    }
    fs::path PolicyFile() const { return m_folder / "root/usr/lib/firefox-esr/distribution/policies.json"; }
    fs::path ChromiumDatabase() const { return m_folder / "home/.local/share/pki/nssdb"; }
    // The installer's own policy file below the managed folder; its text is compared with
    // PolicyText, or its absence is checked.
    fs::path ChromiumPolicy() const
    {
        return m_folder / "root/etc/chromium/policies/managed/vlpt-local-network-access.json";
    }

    static inline TTempFolder* s_template = nullptr;
    TTrustLocations m_locations;
    TTempFolder m_folder{"trust"};
};

// Elevation answers 0 here without doing anything, so whatever appears under the system root would
// have been written by the user's own process.
TEST_F(TrustInstaller, AsUserTheUserPartIsDoneAndTheMachinePartIsAskedOfAnElevatedCopy)
{
    TScriptedElevation elevation;
    TCertificateVault vault = MakeVault();
    MakeInstaller(elevation).InstallCertificates(vault);

    const TCertificateStore store = vault.OpenVault();
    // Shows that the installation used the copied vault's authority and did not make a new one,
    // which the comparisons below depend on.
    EXPECT_FALSE(vault.CreatedOnLastOpen());
    EXPECT_TRUE(TNssDatabases::Contains(ChromiumDatabase(), store.Entry(0)));

    // An assertion that stops the test, because the next lines index into the list.
    ASSERT_EQ(elevation.Calls.size(), 1u);
    EXPECT_EQ(elevation.Calls[0].first, kExecutable);
    const std::vector<std::string>& parameters = elevation.Calls[0].second;
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_EQ(parameters[0], "-c");
    const std::string prefix = "--install-authority=";
    // rfind from position 0 can match at the very start alone, so this is a starts-with check.
    ASSERT_EQ(parameters[1].rfind(prefix, 0), 0u);
    const TCertificate handed = TTrustInstaller::AuthorityFromParameter(parameters[1].substr(prefix.size()));
    EXPECT_EQ(Der(handed), Der(store.Entry(0)));
    // The private key must stay in the vault: a command line can be read by other processes.
    EXPECT_FALSE(handed.HasPrivateKey());

    // Nothing machine-wide was touched by the user's process.
    EXPECT_TRUE(Anchors().empty());
    EXPECT_FALSE(fs::exists(PolicyFile()));
}

TEST_F(TrustInstaller, ElevatedCopyDoesTheMachinePartWithTheHandedAuthority)
{
    TScriptedElevation root;
    root.Administrator = true;
    TTrustLocations rootLocations = m_locations;
    // The elevated copy has root's home: nothing of the user's is used there.
    rootLocations.User = {m_folder / "root-home", m_folder / "root-home/.local/share", m_folder / "root-home/.config"};
    // Shares the system root with the user's installer but not the home, so a write to the wrong
    // home shows up as a "root-home" folder.
    const TTrustInstaller elevatedCopy(Identity(), rootLocations, root, kExecutable);

    TScriptedElevation elevation;
    // Cuts at the first '=', which ends the option's name: in "--install-authority=AB==" it is at
    // index 19, and the value "AB==" keeps its base64 padding.
    elevation.Elevated = [&](const std::vector<std::string>& parameters) {
        elevatedCopy.InstallMachineWide(
            TTrustInstaller::AuthorityFromParameter(parameters[1].substr(parameters[1].find('=') + 1)));
    };
    TCertificateVault vault = MakeVault();
    const TTrustInstaller installer = MakeInstaller(elevation);
    // Installing through a copy shows that a copied installer still reaches the same elevation;
    // the original is asked for the nickname below.
    TTrustInstaller(installer).InstallCertificates(vault);

    const TCertificate authority = vault.OpenVault().Entry(0);
    const fs::path anchor = m_folder / "root/usr/local/share/ca-certificates"
        / ("vlpt-" + FingerprintPrefix(authority) + ".crt");
    // Compares the whole list, so an extra or a differently named anchor fails as well.
    EXPECT_EQ(Anchors(), std::vector<fs::path>{anchor});
    EXPECT_EQ(ReadWholeFile(anchor), authority.CertificatePem());
    // The text is compared byte for byte, including the order of the keys. The installed path
    // includes the test's system root because the anchor really lies there.
    EXPECT_EQ(ReadWholeFile(PolicyFile()),
              R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":[")" + anchor.string() + "\"]}}}");
    EXPECT_FALSE(fs::exists(m_folder / "root-home"));
    EXPECT_EQ(installer.Nickname(authority), Identity().ProductName + " Local CA " + FingerprintPrefix(authority));
}

TEST_F(TrustInstaller, RefusedElevationLeavesTheUserPartDone)
{
    TScriptedElevation elevation;
    // No value means the user declined. That is not an error for the installer: the call must not
    // throw, and the user's databases keep the authority.
    elevation.Answer = std::nullopt;
    TCertificateVault vault = MakeVault();
    EXPECT_NO_THROW(MakeInstaller(elevation).InstallCertificates(vault));
    EXPECT_TRUE(TNssDatabases::Contains(ChromiumDatabase(), vault.OpenVault().Entry(0)));
    EXPECT_TRUE(Anchors().empty());
}

TEST_F(TrustInstaller, AsRootEverythingIsDoneInProcessAndRepeatingAddsNothing)
{
    TScriptedElevation elevation;
    elevation.Administrator = true;
    TCertificateVault vault = MakeVault();
    // Run twice on purpose: the second run finds its own anchor, policy entry and database entry
    // and must leave one of each.
    MakeInstaller(elevation).InstallCertificates(vault);
    MakeInstaller(elevation).InstallCertificates(vault);
    // A process that already is root has no reason to ask, not even on the first run.
    EXPECT_TRUE(elevation.Calls.empty());

    const TCertificate authority = vault.OpenVault().Entry(0);
    EXPECT_EQ(TNssDatabases::List(ChromiumDatabase()).size(), 1u);
    EXPECT_TRUE(TNssDatabases::Contains(ChromiumDatabase(), authority));
    ASSERT_EQ(Anchors().size(), 1u);
    EXPECT_EQ(ReadWholeFile(PolicyFile()),
              R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":[")" + Anchors()[0].string()
                  + "\"]}}}");
}

TEST_F(TrustInstaller, AnUnknownSystemLayoutIsWarnedOfAndFirefoxStillGetsAnInstallEntry)
{
    TScriptedElevation root;
    root.Administrator = true;
    // Removes the one known anchor folder. The folders usr/share/ca-certificates and etc/ssl/certs
    // remain, but they do not count as a trust store to add to, as the list in the warning shows.
    fs::remove_all(m_folder / "root/usr/local/share/ca-certificates");
    const TCertificate authority = MakeVault().OpenVault().Entry(0);
    const std::vector<std::string> warnings = MakeInstaller(root).InstallMachineWide(authority);
    // The warning names the folders as they are on a real system, without the test's root in
    // front.
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "No system trust store was found (none of /usr/local/share/ca-certificates, "
                            "/etc/pki/ca-trust/source/anchors, /etc/ca-certificates/trust-source/anchors, "
                            "/etc/pki/trust/anchors): the certificate authority was not added to it."});
    // The policy names a copy beside itself, never nothing.
    const fs::path copy = PolicyFile().parent_path() / ("vlpt-" + FingerprintPrefix(authority) + ".pem");
    // With no anchor to point at, Install names the .pem copy in the policy's own folder instead
    // of a .crt in the system store.
    EXPECT_EQ(ReadWholeFile(PolicyFile()),
              R"({"policies":{"Certificates":{"ImportEnterpriseRoots":true,"Install":[")" + copy.string() + "\"]}}}");
    EXPECT_EQ(ReadWholeFile(copy), authority.CertificatePem());
    // The mask drops the file type bits. Root writes the copy but each user's Firefox has to read
    // it, hence exactly 0644.
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::mask, fs::perms(0644));
    // With a known store there is no warning.
    fs::create_directories(m_folder / "root/usr/local/share/ca-certificates");
    EXPECT_TRUE(MakeInstaller(root).InstallMachineWide(authority).empty());
}

// Each case is one way for Firefox to be unable to use the system anchor's path. The installer
// then puts a copy beside the policy file and names it by the path that the sandbox sees.
TEST_F(TrustInstaller, SandboxedFirefoxIsToldOfACopyItCanRead)
{
    const struct {
        const char* Name;
        std::vector<const char*> Folders;  // made under the system root
        const char* ExistingPolicy;        // the /etc policy file's text before, or null
        const char* PolicyFile;            // the policy file that gets the copy
        const char* SeenAt;                // the folder the sandbox reads the copy from, empty: as on the host
        // Whether the policy file in the ordinary installation's distribution folder is written
        // too.
        bool DistributionGetsTheAnchor;
    } kCases[] = {
        {"the snap alone", {"snap/firefox"}, nullptr, "etc/firefox/policies/policies.json", "", false},
        {"a policy in /etc (read by the deb and the snap)", {}, R"({"policies":{"DisableAppUpdate":true}})",
         "etc/firefox/policies/policies.json", "", false},
        {"a system-wide Flatpak", {"var/lib/flatpak/app/org.mozilla.firefox/x86_64/stable"}, nullptr,
         "var/lib/flatpak/extension/org.mozilla.firefox.systemconfig/x86_64/stable/policies/policies.json",
         "/app/etc/firefox/policies", true},
    };
    TScriptedElevation root;
    root.Administrator = true;
    // It carries a name of our own form, since the installer removes nothing else; with a foreign
    // name the copy would rightly stay.
    const TCertificate earlier = test::MakeTestCertificate(test::OwnAuthorityName("Earlier1"));
    const TCertificate authority = MakeVault().OpenVault().Entry(0);
    for (const auto& testCase : kCases) {
        SCOPED_TRACE(testCase.Name);
        // The cases share one system root, so what the previous one created has to go first. The
        // firefox-esr folder itself stays, and with it an unsandboxed installation in each case.
        fs::remove_all(m_folder / "root/etc/firefox");
        fs::remove_all(m_folder / "root/var");
        fs::remove_all(m_folder / "root/snap");
        fs::remove_all(PolicyFile().parent_path());
        for (const char* folder : testCase.Folders)
            fs::create_directories(m_folder / "root" / folder);
        if (testCase.ExistingPolicy) {
            fs::create_directories(m_folder / "root/etc/firefox/policies");
            std::ofstream(m_folder / "root/etc/firefox/policies/policies.json") << testCase.ExistingPolicy;
        }
        // An earlier authority first: its copy and entry go when the current one comes.
        MakeInstaller(root).InstallMachineWide(earlier);
        // The second call must replace the first authority, not add to it: the Install list below
        // holds a single path.
        MakeInstaller(root).InstallMachineWide(authority);

        const fs::path policy = m_folder / "root" / testCase.PolicyFile;
        const std::string copyName = "vlpt-" + FingerprintPrefix(authority) + ".pem";
        // For the Flatpak the copy is written under var/lib/flatpak/extension, but the policy
        // names it as /app/etc/firefox/policies/vlpt-<prefix>.pem, the path inside the sandbox. An
        // empty SeenAt means that both paths are the same.
        const std::string seenAt = *testCase.SeenAt ? (fs::path(testCase.SeenAt) / copyName).string()
                                                    : (policy.parent_path() / copyName).string();
        // Settings that were in the file before must survive, and they stay ahead of the added
        // Certificates entry.
        const std::string others = testCase.ExistingPolicy ? R"("DisableAppUpdate":true,)" : "";
        EXPECT_EQ(ReadWholeFile(policy), R"({"policies":{)" + others
                                             + R"("Certificates":{"ImportEnterpriseRoots":true,"Install":[")" + seenAt
                                             + "\"]}}}");
        std::vector<fs::path> copies;
        // Looks at the .pem files alone because the policy file lies in the same folder. One
        // result means that the earlier authority's copy was deleted.
        for (const auto& entry : fs::directory_iterator(policy.parent_path())) {
            if (entry.path().extension() == ".pem")
                copies.push_back(entry.path());
        }
        EXPECT_EQ(copies, std::vector<fs::path>{policy.parent_path() / copyName});
        EXPECT_EQ(ReadWholeFile(policy.parent_path() / copyName), authority.CertificatePem());
        // An unsandboxed installation's own file keeps naming the system anchor.
        EXPECT_EQ(fs::exists(PolicyFile()), testCase.DistributionGetsTheAnchor);
        if (testCase.DistributionGetsTheAnchor) {
            // The .crt ending and the folder tell the system anchor from the .pem copy, so this
            // fails if the file were made to name the copy.
            EXPECT_NE(ReadWholeFile(PolicyFile()).find("ca-certificates/vlpt-" + FingerprintPrefix(authority) + ".crt"),
                      std::string::npos);
        }
    }
}

TEST_F(TrustInstaller, MachinePartFailuresPassToTheCaller)
{
    TScriptedElevation elevation;
    elevation.Administrator = true;
    // A folder that is not empty takes the place of the policy file, so writing it fails even for
    // root, whom a file mode would not stop.
    fs::create_directories(m_folder / "root/usr/lib/firefox-esr/distribution/policies.json/taken");
    TCertificateVault vault = MakeVault();
    try {
        MakeInstaller(elevation).InstallCertificates(vault);
        // Reached when nothing was thrown; without it a swallowed failure would let the test pass.
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& failure) {
        // Checks the start of the message alone, as what follows the line break depends on the
        // system's error text.
        EXPECT_EQ(std::string(failure.what()).rfind("Error trying to set the Firefox policies.json file:\r\n", 0), 0u)
            << failure.what();
    }
    // The user's part and the system anchor were done before.
    EXPECT_EQ(Anchors().size(), 1u);
    EXPECT_TRUE(TNssDatabases::Contains(ChromiumDatabase(), vault.OpenVault().Entry(0)));
}

// The machine-wide part also carries the allow list: the elevated copy gets the sites the browsers'
// policy can express and writes the policy for them; nothing of the user's is read there.
TEST_F(TrustInstaller, TheElevatedCopyIsHandedTheAllowListAndWritesTheBrowsersPolicy)
{
    // This folder is what makes the installer see a Chromium browser; without it there would be no
    // policy to write.
    fs::create_directories(m_folder / "root/etc/chromium");
    TScriptedElevation root;
    root.Administrator = true;
    TTrustLocations rootLocations = m_locations;
    rootLocations.User = {m_folder / "root-home", m_folder / "root-home/.local/share", m_folder / "root-home/.config"};
    const TTrustInstaller elevatedCopy(Identity(), rootLocations, root, kExecutable);

    TScriptedElevation elevation;
    elevation.Elevated = [&](const std::vector<std::string>& parameters) {
        elevatedCopy.InstallMachineWide(
            TTrustInstaller::AuthorityFromParameter(parameters[1].substr(parameters[1].find('=') + 1)),
            TTrustInstaller::SitesFromArguments(parameters));
    };
    TCertificateVault vault = MakeVault();
    // Three kinds of site: one with capitals and no port, one IPv6 address that the policy cannot
    // express, and one wildcard with a port.
    MakeInstaller(elevation).InstallCertificates(vault, std::vector<std::string>{"Shop.Example.com", "[::1]:8443",
                                                                                 "*.example.org:8443"});

    ASSERT_EQ(elevation.Calls.size(), 1u);
    const std::vector<std::string>& parameters = elevation.Calls[0].second;
    ASSERT_EQ(parameters.size(), 3u);
    // The IPv6 site is dropped and the capitals are gone, so the elevated copy receives two sites
    // joined by a comma.
    EXPECT_EQ(parameters[2], "--local-network-sites=shop.example.com,*.example.org:8443");
    // Each site becomes an https and an http pattern. Without a port they get 443 and 80; a given
    // port such as 8443 is used for both. "*." is written as "[*.]".
    EXPECT_EQ(ReadWholeFile(ChromiumPolicy()),
              TLocalNetworkAccessPolicy::PolicyText({"https://shop.example.com:443", "http://shop.example.com:80",
                                                     "https://[*.]example.org:8443", "http://[*.]example.org:8443"}));
    EXPECT_EQ(Anchors().size(), 1u);
    EXPECT_FALSE(fs::exists(m_folder / "root-home"));

    // Without an allow list (the lists could not be read) the policy stays as it is.
    elevation.Calls.clear();
    MakeInstaller(elevation).InstallCertificates(vault);
    ASSERT_EQ(elevation.Calls.size(), 1u);
    // The option for the sites is left out altogether, which the copy reads as "unknown". An
    // option with an empty value would mean "no sites", and that removes the policy.
    EXPECT_EQ(elevation.Calls[0].second.size(), 2u);
    EXPECT_TRUE(fs::exists(ChromiumPolicy()));
}

// Bringing the policy alone in step: in process as root, through one elevation as a user, and not
// at all when it already agrees, no browser is installed or there is no way to root.
TEST_F(TrustInstaller, ThePolicyFollowsTheAllowListThroughOneElevationWhenNeeded)
{
    using TResult = TLocalNetworkAccessUpdate::TResult;
    // Two elevations play two processes: root writes directly, and the user's request is passed on
    // to an installer that runs as root.
    TScriptedElevation root;
    root.Administrator = true;
    const TTrustInstaller elevatedCopy(Identity(), m_locations, root, kExecutable);
    TScriptedElevation user;
    user.Elevated = [&](const std::vector<std::string>& parameters) {
        ASSERT_EQ(parameters.front(), "--update-local-network-access");
        // value() throws if the sites were not handed over, so a request without them cannot pass
        // unnoticed.
        elevatedCopy.WriteLocalNetworkAccess(TTrustInstaller::SitesFromArguments(parameters).value());
    };
    // The first list gives two patterns and the second four: its empty entry cannot be expressed
    // and is reported in LeftOut.
    const std::vector<std::string> one{"shop.example.com:8443"};
    const std::vector<std::string> two{"shop.example.com:8443", "", "*.example.org"};

    // No browser: nothing to write, nobody asked.
    TLocalNetworkAccessUpdate update = MakeInstaller(user).UpdateLocalNetworkAccess(one);
    EXPECT_EQ(update.Result, TResult::NoBrowser);
    EXPECT_TRUE(user.Calls.empty());

    fs::create_directories(m_folder / "root/etc/chromium");
    update = MakeInstaller(root).UpdateLocalNetworkAccess(one);
    EXPECT_EQ(update.Result, TResult::Written);
    EXPECT_EQ(update.Patterns, 2u);
    EXPECT_TRUE(root.Calls.empty());
    EXPECT_EQ(ReadWholeFile(ChromiumPolicy()),
              TLocalNetworkAccessPolicy::PolicyText({"https://shop.example.com:8443", "http://shop.example.com:8443"}));

    // The file written by root just before already agrees, and the user's process finds that out
    // by reading it, with no request for rights.
    update = MakeInstaller(user).UpdateLocalNetworkAccess(one);
    EXPECT_EQ(update.Result, TResult::InStep);
    EXPECT_TRUE(user.Calls.empty());

    update = MakeInstaller(user).UpdateLocalNetworkAccess(two);
    EXPECT_EQ(update.Result, TResult::Written);
    EXPECT_EQ(update.Patterns, 4u);
    EXPECT_EQ(update.LeftOut, std::vector<std::string>{""});
    ASSERT_EQ(user.Calls.size(), 1u);
    EXPECT_EQ(user.Calls[0].first, kExecutable);
    EXPECT_EQ(user.Calls[0].second, (std::vector<std::string>{"--update-local-network-access",
                                                              "--local-network-sites=shop.example.com:8443,*.example.org"}));
    // Asks the policy class itself whether the file matches the patterns of the second list,
    // independently of the result that the installer reported.
    EXPECT_EQ(TLocalNetworkAccessPolicy(m_folder / "root", "vlpt").State(TLocalNetworkAccessPolicy::Translate(two).Patterns),
              TLocalNetworkAccessState::InPlace);

    // Refused, failed, impossible: the file stays as it was, and the result says why.
    const std::string written = ReadWholeFile(ChromiumPolicy());
    // From here on a request changes nothing. The file still holds the second list, so asking for
    // the first one is a real difference; otherwise each call would return InStep and prove
    // nothing.
    user.Elevated = nullptr;
    user.Answer = std::nullopt;
    EXPECT_EQ(MakeInstaller(user).UpdateLocalNetworkAccess(one).Result, TResult::Refused);
    // A copy that ran and ended with a status other than 0 is a failure, distinct from a refusal,
    // and the status is passed on in ExitStatus.
    user.Answer = 3;
    update = MakeInstaller(user).UpdateLocalNetworkAccess(one);
    EXPECT_EQ(update.Result, TResult::Failed);
    EXPECT_EQ(update.ExitStatus, 3);
    // Cleared so that the check below shows that no request is made when elevation is not
    // available.
    user.Calls.clear();
    user.Available = false;
    EXPECT_EQ(MakeInstaller(user).UpdateLocalNetworkAccess(one).Result, TResult::NotPossible);
    EXPECT_TRUE(user.Calls.empty());
    // Needs either an administrator or a way to elevate: this user has neither by now, while root
    // needs no elevation.
    EXPECT_FALSE(MakeInstaller(user).CanInstallMachineWide());
    EXPECT_TRUE(MakeInstaller(root).CanInstallMachineWide());
    EXPECT_EQ(ReadWholeFile(ChromiumPolicy()), written);

    // The last site removed: the policy goes.
    EXPECT_EQ(MakeInstaller(root).UpdateLocalNetworkAccess({}).Result, TResult::Written);
    EXPECT_FALSE(fs::exists(ChromiumPolicy()));
}

// Two authorities in turn (the vault lost in between), the machine-wide part done by an elevated
// copy that is handed only the current authority: afterwards only the newest one is trusted, in
// the system store, the policy and every database of the user, and nobody else's is touched.
TEST_F(TrustInstaller, AReplacedAuthorityLeavesNoTraceAndOthersStay)
{
    TScriptedElevation root;
    root.Administrator = true;
    TTrustLocations rootLocations = m_locations;
    rootLocations.User = {m_folder / "root-home", m_folder / "root-home/.local/share", m_folder / "root-home/.config"};
    const TTrustInstaller elevatedCopy(Identity(), rootLocations, root, kExecutable);
    TScriptedElevation elevation;
    elevation.Elevated = [&](const std::vector<std::string>& parameters) {
        elevatedCopy.InstallMachineWide(
            TTrustInstaller::AuthorityFromParameter(parameters[1].substr(parameters[1].find('=') + 1)));
    };

    // Someone else's authority in the anchor folder, the policy and both databases.
    const TCertificate foreign = test::MakeTestCertificate({{"O", "Elsewhere"}, {"CN", "Elsewhere Root"}});
    // The foreign certificate is stored under a name without our prefix, and must still be there
    // after both installations.
    const fs::path anchorFolder = m_folder / "root/usr/local/share/ca-certificates";
    std::ofstream(anchorFolder / "elsewhere-root.crt") << foreign.CertificatePem();
    fs::create_directories(PolicyFile().parent_path());
    // Beside it, the entry of an anchor of ours that an interrupted run removed.
    std::ofstream(PolicyFile()) << R"({"policies":{"Certificates":{"Install":["/opt/elsewhere/root.pem",")"
                                << (anchorFolder / "vlpt-0123456789abcdef.crt").string() << "\"]}}}";
    // The profile's folder is found through profiles.ini, which the test writes next to it with a
    // relative path.
    const fs::path profile = m_folder / "home/.mozilla/firefox/ab12.default-esr";
    fs::create_directories(profile);
    std::ofstream(m_folder / "home/.mozilla/firefox/profiles.ini") << "[Profile0]\nPath=ab12.default-esr\n";
    // Both databases are made with the certutil tool, which therefore has to be installed; a
    // failing command stops the test.
    for (const fs::path& database : {ChromiumDatabase(), profile}) {
        fs::create_directories(database);
        ASSERT_EQ(std::system(("certutil -N -d 'sql:" + database.string() + "' --empty-password").c_str()), 0);
        // The trust flags "C,," make it a trusted authority for TLS servers and for nothing else.
        const std::string add = "certutil -A -d 'sql:" + database.string() + "' -n 'Elsewhere Root' -t 'C,,' -i '"
            + (anchorFolder / "elsewhere-root.crt").string() + "'";
        ASSERT_EQ(std::system(add.c_str()), 0);
    }

    TCertificateVault vault = MakeVault();
    MakeInstaller(elevation).InstallCertificates(vault);
    const TCertificate first = vault.OpenVault().Entry(0);
    // Without its file the vault makes a new authority on the next installation, which is how the
    // first one comes to be replaced.
    fs::remove(m_folder / "install/vault.db");
    MakeInstaller(elevation).InstallCertificates(vault);
    const TCertificate second = vault.OpenVault().Entry(0);
    // If both were the same, the checks for "first is gone" and "second is there" would contradict
    // each other, so the test stops here.
    ASSERT_NE(Der(first), Der(second));

    const fs::path anchor = anchorFolder / ("vlpt-" + FingerprintPrefix(second) + ".crt");
    std::vector<fs::path> anchors = Anchors();
    // Sorting puts "elsewhere-root.crt" before "vlpt-...", the order used in the comparison.
    std::sort(anchors.begin(), anchors.end());
    EXPECT_EQ(anchors, (std::vector<fs::path>{anchorFolder / "elsewhere-root.crt", anchor}));
    // Installing also rebuilds the system's bundle, which must hold the current and the foreign
    // certificate but not the replaced one.
    const std::string bundle = ReadWholeFile(m_folder / "root/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(bundle.find(first.CertificatePem()), std::string::npos);
    EXPECT_NE(bundle.find(second.CertificatePem()), std::string::npos);
    EXPECT_NE(bundle.find(foreign.CertificatePem()), std::string::npos);
    // The foreign path keeps its place, the leftover entry of ours is gone and the new anchor is
    // appended. ImportEnterpriseRoots comes last here because it was added to a Certificates
    // object that already had Install.
    EXPECT_EQ(ReadWholeFile(PolicyFile()), R"({"policies":{"Certificates":{"Install":["/opt/elsewhere/root.pem",")"
                                               + anchor.string() + R"("],"ImportEnterpriseRoots":true}}})");
    for (const fs::path& database : {ChromiumDatabase(), profile}) {
        EXPECT_FALSE(TNssDatabases::Contains(database, first)) << database;
        EXPECT_TRUE(TNssDatabases::Contains(database, second)) << database;
        EXPECT_TRUE(TNssDatabases::Contains(database, foreign)) << database;
        // Two entries, the foreign one and the newest of ours; a duplicate under another nickname
        // would make it three.
        EXPECT_EQ(TNssDatabases::List(database).size(), 2u) << database;
    }
}

// What counts as an authority of ours, the only certificates ever removed.
TEST_F(TrustInstaller, OwnAuthoritiesAreKnownByTheirExactNameAndForm)
{
    const TCertificate made = MakeVault().OpenVault().Entry(0);
    const TIdentity& identity = Identity();
    // Reused below as the signing key for a certificate that bears the same name, to show that the
    // name alone is not enough.
    const TCertificate sameName = test::MakeTestCertificate(test::OwnAuthorityName("Ab3dEf9x"));
    auto withName = [](test::TNameEntries name) { return test::MakeTestCertificate(name); };
    test::TNameEntries extraEntry = test::OwnAuthorityName("Ab3dEf9x");
    // Goes in at index 2, behind the first two entries, so the original ones keep their order and
    // the additional entry is the single difference.
    extraEntry.insert(extraEntry.begin() + 2, {"OU", "Unit"});
    test::TNameEntries reversed = test::OwnAuthorityName("Ab3dEf9x");
    std::reverse(reversed.begin(), reversed.end());
    // A copy, so that changing the product name leaves the program's own identity untouched.
    TIdentity otherProduct = identity;
    otherProduct.ProductName = "Other";
    // After the accepted certificates, the rows each break one condition: being an authority,
    // being signed by its own key, the country, the company, the product, the eight characters of
    // the random part, and the number and order of the entries.
    const struct {
        const char* Name;
        TCertificate Certificate;
        bool Own;
    } kCases[] = {
        {"an authority this program made", made, true},
        {"the same name and form with another kind of key", sameName, true},
        {"its server certificate", IssueServerCertificate(made, m_folder / "data"), false},
        {"our name on a certificate that is no authority",
         test::MakeTestCertificate(test::OwnAuthorityName("Ab3dEf9x"), test::TAuthorityKind::NotAnAuthority), false},
        {"our name, issued by itself in name but signed by another key",
         test::MakeTestCertificate(test::OwnAuthorityName("Ab3dEf9x"), test::TAuthorityKind::SelfSigned, &sameName),
         false},
        {"another company",
         withName({{"C", identity.CompanyCountry}, {"O", "Other"}, {"CN", identity.ProductName + " CA Root - Ab3dEf9x"}}),
         false},
        {"another country",
         withName({{"C", "ZZ"}, {"O", identity.CompanyName}, {"CN", identity.ProductName + " CA Root - Ab3dEf9x"}}),
         false},
        {"another product", withName(test::OwnAuthorityName("Ab3dEf9x", otherProduct)), false},
        {"a random part of 7", withName(test::OwnAuthorityName("Ab3dEf9")), false},
        {"a random part of 9", withName(test::OwnAuthorityName("Ab3dEf9xy")), false},
        {"a random part with a letter it never holds", withName(test::OwnAuthorityName("Ab3dEf9z")), false},
        {"a random part with a space", withName(test::OwnAuthorityName("Ab3 Ef9x")), false},
        {"an entry more", withName(extraEntry), false},
        {"the entries in another order", withName(reversed), false},
    };
    TScriptedElevation elevation;
    const TTrustInstaller installer = MakeInstaller(elevation);
    for (const auto& testCase : kCases)
        EXPECT_EQ(installer.IsOwnAuthority(testCase.Certificate), testCase.Own) << testCase.Name;
    // An empty certificate object must be answered with false, not with a failure.
    EXPECT_FALSE(installer.IsOwnAuthority(TCertificate()));
}

TEST(TrustLocations, FollowTheEnvironment)
{
    // The first row takes the defaults below HOME, the second takes each variable as given. In the
    // third a relative or empty value counts as not set, so the defaults apply again: "relative"
    // still gives /h/.local/share.
    const struct {
        const char* Home;
        const char* DataHome;
        const char* ConfigHome;
        const char* SystemRoot;
        TTrustLocations Expected;
    } kCases[] = {
        {"/h", nullptr, nullptr, nullptr, {{"/h", "/h/.local/share", "/h/.config"}, "/"}},
        {"/h", "/d", "/c", "/r", {{"/h", "/d", "/c"}, "/r"}},
        {"/h", "relative", "", "", {{"/h", "/h/.local/share", "/h/.config"}, "/"}},
    };
    for (const auto& testCase : kCases) {
        // These objects live for one round of the loop, so a row does not see the values of the
        // one before.
        const test::TScopedEnvironment home("HOME", testCase.Home);
        const test::TScopedEnvironment data("XDG_DATA_HOME", testCase.DataHome);
        const test::TScopedEnvironment config("XDG_CONFIG_HOME", testCase.ConfigHome);
        const test::TScopedEnvironment root("VLPT_SYSTEM_ROOT", testCase.SystemRoot);
        const TTrustLocations locations = TTrustLocations::FromEnvironment();
        EXPECT_EQ(locations.User.Home, testCase.Expected.User.Home);
        EXPECT_EQ(locations.User.DataHome, testCase.Expected.User.DataHome);
        EXPECT_EQ(locations.User.ConfigHome, testCase.Expected.User.ConfigHome);
        EXPECT_EQ(locations.SystemRoot, testCase.Expected.SystemRoot);
    }
    // Without HOME: the account's home folder.
    const test::TScopedEnvironment noHome("HOME", nullptr);
    // The folder depends on the account that runs the test, so nothing more than an absolute path
    // can be expected.
    EXPECT_TRUE(TTrustLocations::FromEnvironment().User.Home.is_absolute());
}

TEST(TrustInstallerParameter, OnlyOneSelfSignedAuthorityIsAccepted)
{
    const TTempFolder folder("parameter");
    const TCertificate& authority = test::TestAuthority();
    const TCertificate server = IssueServerCertificate(authority, folder.Path());
    // The accepted form: base64 of the DER bytes. The rejected texts below are derived from it or
    // from other certificates.
    const std::string parameter = TTrustInstaller::AuthorityParameter(authority);
    EXPECT_EQ(Der(TTrustInstaller::AuthorityFromParameter(parameter)), Der(authority));

    // The authority's bytes followed by one more byte, in base64.
    std::string longer = Der(authority) + '\0';
    // Base64 turns each started group of 3 bytes into 4 characters: 10 bytes give 4 * (12 / 3) =
    // 16. EVP_EncodeBlock adds a zero byte after them, which falls on the string's own terminator.
    std::string longerText(4 * ((longer.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(longerText.data()),
                    reinterpret_cast<const unsigned char*>(longer.data()), static_cast<int>(longer.size()));

    // "truncated" drops one whole group of four characters, so the text is still well-formed
    // base64 and it is the certificate inside that is incomplete. With "trailing bytes" the
    // certificate is complete and the additional byte alone must cause the rejection.
    const struct {
        const char* Name;
        std::string Text;
    } kRejected[] = {
        {"empty", ""},
        {"not base64", "@@@@"},
        {"base64 of no certificate", "aGVsbG8gd29ybGQh"},
        {"truncated", parameter.substr(0, parameter.size() - 4)},
        {"trailing bytes", longerText},
        {"a leaf certificate", TTrustInstaller::AuthorityParameter(server)},
        {"PEM instead of base64 DER", authority.CertificatePem()},
    };
    // The type matters as well: each kind of bad text must surface as ETrustInstallation.
    for (const auto& rejected : kRejected)
        EXPECT_THROW(TTrustInstaller::AuthorityFromParameter(rejected.Text), ETrustInstallation) << rejected.Name;
}

TEST(TrustInstallerParameter, SitesAreHandedInPiecesAndComeBackWhole)
{
    // An empty list still gives one argument with an empty value. Read back, that is an empty
    // list, while arguments without the option give no list at all.
    EXPECT_EQ(TTrustInstaller::SitesParameters({}), std::vector<std::string>{"--local-network-sites="});
    EXPECT_EQ(TTrustInstaller::SitesFromArguments({"-c", "--local-network-sites="}), std::vector<std::string>{});
    EXPECT_EQ(TTrustInstaller::SitesFromArguments({"-c", "--install-authority=x"}), std::nullopt);
    // Only what the policy expresses, in lower case, once.
    EXPECT_EQ(TTrustInstaller::SitesParameters({"A.example", "", "bad site", "a.example", "*.b.example:*", "::1:80"}),
              std::vector<std::string>{"--local-network-sites=a.example,*.b.example:*"});

    // A long list is split over several arguments, each well within the kernel's limit.
    std::vector<std::string> many;
    // 5000 names of 31 to 34 characters, about 174000 bytes with the commas. That is more than the
    // 128 KiB that Linux allows for a single argument, so handing them over in one piece would
    // fail. The ports run from 1000 to 5999 and stay valid.
    for (int i = 0; i < 5000; ++i)
        many.push_back("printer-" + std::to_string(i) + ".shop.example.com:" + std::to_string(1000 + i));
    const std::vector<std::string> parameters = TTrustInstaller::SitesParameters(many);
    EXPECT_GT(parameters.size(), 1u);
    for (const std::string& parameter : parameters) {
        // Each piece repeats the option's name, so that SitesFromArguments can recognise and join
        // the pieces.
        EXPECT_EQ(parameter.rfind("--local-network-sites=", 0), 0u);
        EXPECT_LE(parameter.size(), 32u * 1024);
    }
    // The sites are already in lower case and differ from each other, so nothing may be lost,
    // merged or reordered at the cuts between pieces.
    EXPECT_EQ(TTrustInstaller::SitesFromArguments(parameters), many);
}

} // namespace
} // namespace vlpt
