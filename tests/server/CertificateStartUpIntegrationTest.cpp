// The executable's certificate start-up: a first start makes the vault and the authority copy, a
// second start reuses them; the reinstall option works beside them.
#include "server/CertificateVault.h"
#include "shell/FileWriting.h"
#include "server/ServerTestSupport.h"
#include "shell/Identity.h"
#include "support/FreePort.h"
#include "support/Process.h"

#include "BuildSettings.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

namespace vlpt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FreePort;
using test::TTempFolder;

class CertificateStartUpProcess : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* folder : {"home", "install", "tmp", "data/.arbolake/vlpt", "root/usr/local/share/ca-certificates",
                                   "root/usr/share/ca-certificates", "root/etc/ssl/certs"})
            fs::create_directories(m_folder / folder);
        WriteFileReplacing(DataFolder() / "vlpt.config", "<CONFIG Port=\"" + std::to_string(FreePort()) + "\"/>",
                           fs::perms(0600));
    }

    test::TProcessOptions Options() const
    {
        test::TProcessOptions options;
        options.Environment = {
            "LOCALAPPDATA=" + (m_folder / "data").string(),
            "HOME=" + (m_folder / "home").string(),
            "TMPDIR=" + (m_folder / "tmp").string(),
            "VLPT_INSTALL_DIR=" + (m_folder / "install").string(),
            "VLPT_SYSTEM_ROOT=" + (m_folder / "root").string(),
            "VLPT_PKEXEC=" + (m_folder / "no-pkexec").string(),
        };
        options.Unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                         "VLPT_VAULT_PASSWORD"};
        return options;
    }
    fs::path DataFolder() const { return m_folder / "data/.arbolake/vlpt"; }
    fs::path VaultFile() const { return m_folder / "install/vault.db"; }
    fs::path CopyFile() const { return DataFolder() / "vlpt_ca.cer"; }

    // Starts the headless service, waits until its start-up has written `ready`, and stops it.
    void RunServiceUntil(const std::function<bool()>& ready)
    {
        test::TProcess service({VLPT_EXECUTABLE, "--headless"}, Options());
        // A guard only: start-up normally takes a few seconds (a new 4096-bit key on first start).
        for (int i = 0; i < 1200 && !ready() && service.Running(); ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(ready()) << service.Output() << service.Errors();
        // The termination request is taken once the start-up is through.
        const test::TExitStatus ended = service.Stop(60s);
        EXPECT_EQ(ended.Code, 0) << service.Output() << service.Errors();
    }

    TTempFolder m_folder{"startup-process"};
};

TEST_F(CertificateStartUpProcess, FirstStartCreatesTheVaultAndCopySecondStartReusesThem)
{
    RunServiceUntil([&] { return fs::exists(CopyFile()) && fs::exists(m_folder / "home/.local/share/pki/nssdb/cert9.db"); });
    ASSERT_TRUE(fs::exists(VaultFile()));
    EXPECT_EQ(fs::status(VaultFile()).permissions() & fs::perms::mask, fs::perms(0600));
    EXPECT_TRUE(fs::exists(DataFolder() / "san"));
    const std::string vaultBytes = ReadWholeFile(VaultFile());
    TCertificateVault vault(Identity(), {VaultFile(), DataFolder(), build::kDefaultVaultPassword});
    const TCertificate authority = vault.OpenVault().Entry(0);
    EXPECT_FALSE(vault.CreatedOnLastOpen());
    EXPECT_EQ(ReadWholeFile(CopyFile()), authority.CertificatePem());

    // The second start opens the same vault and rewrites the copy it removed.
    fs::remove(CopyFile());
    RunServiceUntil([&] { return fs::exists(CopyFile()); });
    EXPECT_EQ(ReadWholeFile(VaultFile()), vaultBytes);
    EXPECT_EQ(ReadWholeFile(CopyFile()), authority.CertificatePem());

    // The reinstall option beside: same authority, nothing new.
    const auto reinstalled = test::RunProcess({VLPT_EXECUTABLE, "--headless", "-c"}, {}, 120s, Options());
    EXPECT_EQ(reinstalled.Exit.Code, 0) << reinstalled.Output << reinstalled.Errors;
    EXPECT_EQ(ReadWholeFile(VaultFile()), vaultBytes);
}

// What pkexec would start: with a certificate that is not an authority the copy fails, says why
// and ends with an error status, which the caller's RunElevated returns.
TEST_F(CertificateStartUpProcess, ElevatedCopyRefusesWhatIsNotAnAuthority)
{
    const auto result = test::RunProcess(
        {VLPT_EXECUTABLE, "/params", "-c", "--install-authority=aGVsbG8gd29ybGQh", "/endparams"}, {}, 60s, Options());
    EXPECT_NE(result.Exit.Code, 0);
    EXPECT_NE(result.Exit.Code, 126);
    EXPECT_NE(result.Exit.Code, 127);
    EXPECT_NE(result.Output.find("The certificate authority given to install is not valid."), std::string::npos)
        << result.Output << result.Errors;
    EXPECT_FALSE(fs::exists(VaultFile()));
}

} // namespace
} // namespace vlpt
