// A real browser (headless Chromium) and the running program: a page whose server counts as a
// public address is refused before it reaches the service, and admitted once Chromium reads the
// Local Network Access policy the program wrote for its allow list.
#include "HeadlessChromium.h"
#include "HeadlessProgram.h"

#include "server/Elevation.h"
#include "shell/FileWriting.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChromiumPolicyFolder = "/etc/chromium/policies/managed";
constexpr const char* kPolicyFile = "vlpt-local-network-access.json";

// A copy of `written` in Chromium's real policy folder while it lives, under a name of this test
// run's own (Chromium reads every file there), so an installation of the program on this machine
// is never touched. The copy goes, and the folders made for it, however the test ends.
class TRealPolicyCopy {
public:
    explicit TRealPolicyCopy(const fs::path& written)
    {
        for (fs::path folder = kChromiumPolicyFolder; !fs::exists(folder); folder = folder.parent_path())
            m_made.push_back(folder);
        CreateFolders(kChromiumPolicyFolder, fs::perms(0755));
        m_copy = fs::path(kChromiumPolicyFolder) / ("vlpt-test-" + std::to_string(::getpid()) + ".json");
        WriteFileReplacing(m_copy, ReadWholeFile(written), fs::perms(0644));
    }
    ~TRealPolicyCopy()
    {
        std::error_code ignored;
        fs::remove(m_copy, ignored);
        for (const fs::path& folder : m_made)
            fs::remove(folder, ignored); // only when empty
    }
    TRealPolicyCopy(const TRealPolicyCopy&) = delete;
    TRealPolicyCopy& operator=(const TRealPolicyCopy&) = delete;

    const fs::path& Path() const { return m_copy; }

private:
    fs::path m_copy;
    std::vector<fs::path> m_made; // innermost first
};

class LocalNetworkAccessBrowser : public HeadlessProgramTest {
protected:
    void SetUp() override
    {
        if (!fs::exists("/usr/bin/chromium"))
            GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps.sh installs it)";
        // Chromium reads managed policies only from its real folder, which only root may write.
        if (!IsAdministrator())
            GTEST_SKIP() << "needs root to place the policy in " << kChromiumPolicyFolder
                         << " (run the suite as root on a throwaway machine)";
        HeadlessProgramTest::SetUp();
        // Chromium is installed in the stand-in root too, so the program writes its policy there.
        fs::create_directories(m_root / "root/etc/chromium");
    }

    // The browser in the program's test home, whose NSS database trusts the program's authority.
    std::string PageDom(const TPageServer& page, const std::vector<std::string>& extra = {})
    {
        TProcessOptions options = m_options;
        options.Unset.push_back("XDG_CACHE_HOME");
        return HeadlessChromiumDom(m_root / ("profile-" + std::to_string(m_runs++)), page.Url(), options, extra);
    }

    int m_runs = 0;
};

TEST_F(LocalNetworkAccessBrowser, APublicSitesPageIsAdmittedOnlyWithThePolicyTheServiceWrote)
{
    TPageServer page("wss://localhost:" + std::to_string(m_port) + "/");
    const std::string site = "127.0.0.1:" + std::to_string(page.Port());

    // The page's site allowed from the command line: the program writes the policy (as root, in
    // process) into the stand-in root.
    const TProcessResult allowed =
        RunProcess({VLPT_EXECUTABLE, "--allow-site=" + page.Url()}, {}, std::chrono::seconds(120), m_options);
    ASSERT_EQ(allowed.Exit.Code, 0) << allowed.Output << allowed.Errors;
    EXPECT_NE(allowed.Output.find("Allowed " + site + "."), std::string::npos) << allowed.Output;
    const fs::path written = m_root / "root/etc/chromium/policies/managed" / kPolicyFile;
    ASSERT_TRUE(fs::exists(written)) << allowed.Output;
    const std::string policy = ReadWholeFile(written);
    EXPECT_NE(policy.find("\"http://" + site + "\""), std::string::npos) << policy;
    RecordProperty("policy", policy);
    std::cout << "The policy written for the allow list {localhost:8443, " << site << "}:\n" << policy;

    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    const std::string admitted = "WSS OK: { \"version\" : ";

    // As a local page (the server's address is loopback) it connects: trust and lists are right.
    PageDom(page);
    EXPECT_EQ(page.Report().rfind(admitted, 0), 0u) << page.Report();

    // The same page counted as a public site: Chromium refuses it before the service sees it.
    const std::vector<std::string> publicSite{"--ip-address-space-overrides=" + site + "=public"};
    page.Reset();
    PageDom(page, publicSite);
    EXPECT_EQ(page.Report(), "WSS ERROR");

    // With the file the service wrote in Chromium's policy folder, the same page is admitted.
    fs::path placed;
    {
        const TRealPolicyCopy copy(written);
        placed = copy.Path();
        page.Reset();
        PageDom(page, publicSite);
        EXPECT_EQ(page.Report().rfind(admitted, 0), 0u) << page.Report();
    }
    EXPECT_FALSE(fs::exists(placed));
    EXPECT_EQ(service->Stop().Code, 0);
}

} // namespace
} // namespace vlpt::test
