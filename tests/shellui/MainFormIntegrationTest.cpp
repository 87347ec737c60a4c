// The windowed service end to end: start-up from the main window, the tray following the real
// server, and a page of an unknown site meeting the permission prompt over a real TLS WebSocket.
#include "ShellUiTestSupport.h"

#include "shell/CommandLine.h"
#include "shell/Identity.h"
#include "shell/ui/MainForm.h"
#include "engines/printers/ArboPrinters.h"
#include "support/FreePort.h"
#include "support/Process.h"
#include "support/TestEnv.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <cstdlib>

namespace vlpt {
namespace {

using test::FreePort;
using test::WhenModal;

// A page: opens wss://localhost:<port> with an Origin, verifying the server against the authority,
// and prints the first message (the greeting), or "status <code>" when the upgrade is refused.
constexpr const char* kPageScript = R"(
import asyncio, ssl, sys, websockets
async def main():
    context = ssl.create_default_context(cafile=sys.argv[2])
    try:
        async with websockets.connect("wss://localhost:" + sys.argv[1], origin=sys.argv[3], ssl=context,
                                      open_timeout=60) as socket:
            print(await asyncio.wait_for(socket.recv(), 60))
    except websockets.exceptions.InvalidStatusCode as refused:
        print("status", refused.status_code)
asyncio.run(main())
)";

class MainFormIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No vault yet: the first start creates it and installs, on the private machine.
        std::filesystem::remove(m_machine.VaultFile());
        const std::filesystem::path config = m_machine.LocalAppData() / ".arbolake" / "vlpt";
        std::filesystem::create_directories(config);
        test::WriteFile(config / "vlpt.config", "<?xml version=\"1.0\"?>\n<CONFIG Port=\"" + std::to_string(m_port) + "\" />\n");
        m_sites = config;
    }

    QAction* Item(const char* name) { return m_form.PopupMenu1().findChild<QAction*>(name); }
    bool Online() { return Item("srvStatusMenu")->text() == QString("WebSocket server running on %1").arg(m_port); }

    // Runs the main loop until `done` holds (checked every few milliseconds) or the patience ends.
    void RunUntil(const std::function<bool()>& done)
    {
        QElapsedTimer clock;
        clock.start();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (done() || clock.elapsed() > test::kPatienceMs)
                QCoreApplication::quit();
        });
        poll.start(5);
        m_form.MainThread().Exec();
        EXPECT_TRUE(done()) << "not reached in time; the server status reads \"" << Item("srvStatusMenu")->text().toStdString() << "\"";
    }

    test::TTempFolder m_root{"shellui"};
    test::TPrivateMachine m_machine{m_root.Path()};
    std::uint16_t m_port = FreePort();
    std::filesystem::path m_sites;
    TIdentity m_identity = TIdentity::BuiltIn();
    TCommandLine m_commandLine{std::vector<std::string>{"vellumport"}};
    TMainForm m_form{m_identity, m_commandLine, "vellumport"};
};

TEST_F(MainFormIntegrationTest, UnknownSiteMeetsThePromptAndIsRememberedWhenAllowed)
{
    ASSERT_EQ(m_form.FormCreate(), TStartUpResult::Running);
    EXPECT_TRUE(m_form.TrayIcon1().isVisible());
    EXPECT_EQ(Item("VersionMenu")->isEnabled(), false);
    RunUntil([&] { return Online(); });
    EXPECT_TRUE(Item("srvStatusMenu")->isChecked());
    EXPECT_EQ(m_form.TrayPictureIndex(), 0);

    const std::filesystem::path authority = m_root.Path() / "authority.pem";
    test::WriteFile(authority, m_form.Service().CAStorage().Entry(0).CertificatePem());
    QProcess page;
    page.start("/usr/bin/python3", {"-c", kPageScript, QString::number(m_port), QString::fromStdString(authority.string()),
                                    "https://Example.test:8443"});
    QString shown;
    WhenModal<TWhiteListAskForm>([&](TWhiteListAskForm* prompt) {
        shown = test::VisibleText(prompt->findChild<QLabel*>("lblSite")->text());
        prompt->findChild<QCheckBox*>("chkRemember")->setChecked(true);
        QTest::mouseClick(prompt->findChild<QPushButton*>("btnAllow"), Qt::LeftButton);
    });
    RunUntil([&] { return page.state() == QProcess::NotRunning; });

    EXPECT_EQ(shown, "example.test:8443");
    const QString output = QString::fromUtf8(page.readAllStandardOutput()).trimmed();
    EXPECT_TRUE(output.contains("\"connection\" : \"CONNECTED\"")) << output.toStdString()
                                                                    << page.readAllStandardError().toStdString();
    EXPECT_EQ(test::ReadFile(m_sites / "allow_list"), "example.test:8443\r\n");
}

TEST_F(MainFormIntegrationTest, BlockedAtThePromptTheUpgradeIsRefused)
{
    ASSERT_EQ(m_form.FormCreate(), TStartUpResult::Running);
    RunUntil([&] { return Online(); });
    const std::filesystem::path authority = m_root.Path() / "authority.pem";
    test::WriteFile(authority, m_form.Service().CAStorage().Entry(0).CertificatePem());
    QProcess page;
    page.start("/usr/bin/python3", {"-c", kPageScript, QString::number(m_port), QString::fromStdString(authority.string()),
                                    "https://shop.example.test"});
    WhenModal<TWhiteListAskForm>([&](TWhiteListAskForm* prompt) { prompt->close(); });
    RunUntil([&] { return page.state() == QProcess::NotRunning; });

    EXPECT_EQ(QString::fromUtf8(page.readAllStandardOutput()).trimmed(), "status 403")
        << page.readAllStandardError().toStdString();
    EXPECT_EQ(test::ReadFile(m_sites / "block_list"), "");
}

// The tray's printer list (the printer device layer's) follows a queue added and deleted, and the
// user's default printer set with lpoptions, without a restart: the watchers' events refresh it on
// the main thread.
TEST_F(MainFormIntegrationTest, ThePrinterListFollowsQueuesAndTheDefaultPrinter)
{
    // lpoptions writes into a server root of the test's own (as root) or its home (as a user).
    std::filesystem::create_directories(m_root.Path() / "serverroot");
    ::setenv("CUPS_SERVERROOT", (m_root.Path() / "serverroot").c_str(), 1);
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
    ASSERT_EQ(m_form.FormCreate(), TStartUpResult::Running);
    RunUntil([&] { return Online(); });
    const test::TTestEnv env = test::TTestEnv::Running();
    const auto listed = [](const std::string& name) {
        const auto& printers = Printer().Printers();
        return std::find(printers.begin(), printers.end(), name) != printers.end();
    };
    std::string name;
    {
        test::TTestQueue queue(env, "tray");
        name = queue.Name();
        RunUntil([&] { return listed(name); });
        const std::size_t refreshes = m_form.Service().PrinterRefreshCount();
        const test::TProcessResult set = test::RunProcess({"lpoptions", "-h", env.CupsSocket().string(), "-d", name}, {},
                                                          std::chrono::seconds(30));
        ASSERT_TRUE(set.Exit.Succeeded()) << set.Errors;
        RunUntil([&] { return !Printer().Printers().empty() && Printer().Printers().front() == name; });
        EXPECT_GT(m_form.Service().PrinterRefreshCount(), refreshes);
    }
    RunUntil([&] { return !listed(name); });
    ::unsetenv("CUPS_SERVERROOT");
}

TEST_F(MainFormIntegrationTest, TheTrayNamesABrowserThatDoesNotTrustTheAuthorityWithTheFix)
{
    const std::filesystem::path profile = m_root.Path() / "home/.mozilla/firefox/broken.default";
    std::filesystem::create_directories(profile);
    test::WriteFile(profile / "cert9.db", "not a database");
    test::WriteFile(profile.parent_path() / "profiles.ini", "[Profile0]\nPath=broken.default\n");
    // The first start's installation meets the same database and says so.
    QString installFailure;
    WhenModal<QMessageBox>([&](QMessageBox* box) {
        installFailure = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    ASSERT_EQ(m_form.FormCreate(), TStartUpResult::Running);
    EXPECT_TRUE(installFailure.contains(QString::fromStdString(profile.string()))) << installFailure.toStdString();
    const QString expected = "Vellumport\nFirefox does not trust the certificate authority (" + QString::fromStdString(profile.string())
        + "); to fix it, use \"Reconfigure SSL Certificates...\" in the tray menu.";
    RunUntil([&] { return m_form.TrayIcon1().toolTip() == expected; });
    EXPECT_EQ(m_form.TrayIcon1().toolTip(), expected);

    // The browser makes the profile's database anew: it is covered and the tray says no more.
    std::filesystem::remove_all(profile);
    std::filesystem::create_directories(profile);
    ASSERT_EQ(std::system(("certutil -N -d 'sql:" + profile.string() + "' --empty-password").c_str()), 0);
    RunUntil([&] { return m_form.TrayIcon1().toolTip() == "Vellumport"; });
}

} // namespace
} // namespace vlpt
