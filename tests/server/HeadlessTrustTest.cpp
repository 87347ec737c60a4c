// The program itself, headless, keeping browsers' databases trusting it: those made after the
// first start are covered by the next, those made while it runs within seconds, and a browser
// whose database refuses the authority is named on the console with the fix.
#include "HeadlessProgram.h"

#include "server/NssDatabases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kPatience = std::chrono::seconds(30);

class HeadlessTrust : public HeadlessProgramTest {
protected:
    fs::path Home() const { return m_root / "home"; }

    static void MakeDatabase(const fs::path& folder)
    {
        fs::create_directories(folder);
        const std::string command = "certutil -N -d 'sql:" + folder.string() + "' --empty-password";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void MakeProfile(const fs::path& root, const std::string& name)
    {
        MakeDatabase(root / name);
        std::ofstream(root / "profiles.ini", std::ios::app) << "[Profile" << name.size() << "]\nName=" << name
                                                            << "\nIsRelative=1\nPath=" << name << "\n\n";
    }
    bool Holds(const fs::path& folder) const
    {
        return TNssDatabases::HasDatabase(folder) && TNssDatabases::Contains(folder, Authority());
    }
    bool EventuallyHolds(const fs::path& folder) const
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!Holds(folder)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
};

TEST_F(HeadlessTrust, DatabasesMadeAfterTheFirstStartAreCoveredByTheNextAndThoseMadeWhileItRunsWithinSeconds)
{
    // The first start (the set-up's) made the vault and trusted it where it could. Then a
    // Firefox profile and the snap's Chromium database appear while it is not running.
    const fs::path firefox = Home() / ".mozilla/firefox";
    MakeProfile(firefox, "ab12.default-esr");
    const fs::path chromium = Home() / "snap/chromium/current/.pki/nssdb";
    MakeDatabase(chromium);
    ASSERT_FALSE(Holds(firefox / "ab12.default-esr"));

    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    EXPECT_TRUE(EventuallyHolds(firefox / "ab12.default-esr"));
    EXPECT_TRUE(EventuallyHolds(chromium));

    // While it runs: a second profile in the same list, and the first of the XDG folder.
    MakeProfile(firefox, "cd34.second");
    const fs::path xdg = Home() / ".config/mozilla/firefox";
    MakeProfile(xdg, "ef56.default-release");
    EXPECT_TRUE(EventuallyHolds(firefox / "cd34.second"));
    EXPECT_TRUE(EventuallyHolds(xdg / "ef56.default-release"));
    EXPECT_EQ(service->Stop().Code, 0) << service->Errors();
}

TEST_F(HeadlessTrust, ABrowserThatDoesNotTrustTheAuthorityIsNamedWithTheFix)
{
    const fs::path broken = Home() / ".mozilla/firefox/broken.default";
    fs::create_directories(broken);
    std::ofstream(broken / "cert9.db") << "not a database";
    std::ofstream(Home() / ".mozilla/firefox/profiles.ini") << "[Profile0]\nPath=broken.default\n";

    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    const std::string line = "Firefox does not trust the certificate authority (" + broken.string()
        + "); to fix it, run the program with --reinstall-certificates.";
    EXPECT_TRUE(service->WaitForOutput(
        [&](const std::string& out, const std::string&) { return out.find(line) != std::string::npos; }, kPatience))
        << service->Output();

    // Made anew by the browser: covered, and the console says so.
    fs::remove_all(broken);
    MakeDatabase(broken);
    EXPECT_TRUE(service->WaitForOutput(
        [&](const std::string& out, const std::string&) {
            return out.find("Every known browser trusts the certificate authority again.") != std::string::npos;
        },
        kPatience))
        << service->Output();
    EXPECT_TRUE(Holds(broken));
    EXPECT_EQ(service->Stop().Code, 0) << service->Errors();
}

} // namespace
} // namespace vlpt::test
