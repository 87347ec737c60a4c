// The main window: tray menu, status handler, About window, start-up outcomes, Quit.
#include "ShellUiTestSupport.h"

#include "server/LocalNetworkAccessPolicy.h"
#include "shell/CommandLine.h"
#include "shell/Identity.h"
#include "shell/Version.h"
#include "shell/ui/MainForm.h"
#include "shell/ui/SiteManagerForm.h"

#include <QAction>
#include <QDate>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <unistd.h>

namespace vlpt {
namespace {

using test::WhenModal;

// A form over a machine of its own: data folder, home, installation folder and system root all
// lie in the test's folder.
class MainFormTest : public ::testing::Test {
protected:
    // Puts the program name in front of the given options and builds a form from them. A further
    // call replaces the form, so a reference from an earlier call must not be used after it.
    TMainForm& Form(std::vector<std::string> arguments = {})
    {
        arguments.insert(arguments.begin(), "vellumport");
        m_commandLine = TCommandLine(std::move(arguments));
        m_form = std::make_unique<TMainForm>(m_identity, m_commandLine, "vellumport");
        return *m_form;
    }

    // Looks an item up by its object name, and gives null if the menu has none of that name. Form
    // must have been called first, since m_form is empty until then.
    QAction* Item(const char* name) { return m_form->PopupMenu1().findChild<QAction*>(name); }

    test::TTempFolder m_root{"shellui"};
    // Built from m_root's path, so it must stay declared after it.
    test::TPrivateMachine m_machine{m_root.Path()};
    TIdentity m_identity = TIdentity::BuiltIn();
    TCommandLine m_commandLine;
    // Declared last and so destroyed first, while the identity, the command line and the private
    // machine still exist.
    std::unique_ptr<TMainForm> m_form;
};

TEST_F(MainFormTest, TrayMenuHasTheItemsInOrderWithTheirCaptions)
{
    TMainForm& form = Form();
    struct TItem {
        const char* Name; // empty for a separator
        QString Caption;
        bool Enabled;
    };
    const std::vector<TItem> expected = {
        {"VersionMenu", "Version: " + QString::fromStdString(ProgramVersion()), false},
        {"srvStatusMenu", "Waiting port to be ready...", false},
        {"", "", true},
        {"About", "About Vellumport", true},
        {"sitesMgrMenuItm", "Manage Sites...", true},
        {"ReconfigCertsItem", "Reconfigure SSL Certificates...", true},
        {"", "", true},
        {"ExitItem", "Quit", true},
    };
    const QList<QAction*> actions = form.PopupMenu1().actions();
    // Fatal on a mismatch, because the loop below indexes the actions by the length of the
    // expected list.
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        QAction* action = actions[static_cast<qsizetype>(i)];
        // The empty name is what marks a separator in the table.
        EXPECT_EQ(action->isSeparator(), *expected[i].Name == '\0');
        EXPECT_EQ(action->objectName().toStdString(), expected[i].Name);
        EXPECT_EQ(action->text(), expected[i].Caption);
        EXPECT_EQ(action->isEnabled(), expected[i].Enabled);
    }
    EXPECT_FALSE(Item("srvStatusMenu")->isChecked());
    // Compares addresses: the tray must use this very menu, not one that looks the same.
    EXPECT_EQ(form.TrayIcon1().contextMenu(), &form.PopupMenu1());
    EXPECT_EQ(form.TrayIcon1().toolTip(), "Vellumport");
    EXPECT_EQ(form.windowTitle(), "Vellumport");
    EXPECT_FALSE(form.windowIcon().isNull());
    // Nothing is shown before start-up.
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.TrayIcon1().isVisible());
}

TEST_F(MainFormTest, TrayPicturesAreThreeDistinctDrawings)
{
    TMainForm& form = Form();
    // Drawn to images of one size, because QImage compares by pixels while QIcon has no comparison
    // of its own.
    const QImage online = form.TrayPicture(0).pixmap(32, 32).toImage();
    const QImage download = form.TrayPicture(1).pixmap(32, 32).toImage();
    const QImage offline = form.TrayPicture(2).pixmap(32, 32).toImage();
    for (const QImage* image : {&online, &download, &offline})
        EXPECT_FALSE(image->isNull());
    EXPECT_NE(online, download);
    EXPECT_NE(online, offline);
    EXPECT_NE(download, offline);
}

// Each step: the status that arrives, then the caption, check mark and picture it leaves.
TEST_F(MainFormTest, StatusHandlerSetsCaptionCheckMarkAndPicture)
{
    TMainForm& form = Form();
    struct TStep {
        TServerStatus Status;
        QString Caption;
        bool Checked;
        int Picture;
    };
    // The steps build on each other. Waiting and Downloading leave the check mark as they find it,
    // so Waiting shows it unset in the first step and set in the last, after Online has set it.
    const TStep steps[] = {
        {TServerStatus::Waiting, "Waiting for port 24443 to be ready...", false, 2},
        {TServerStatus::Online, "WebSocket server running on 24443", true, 0},
        {TServerStatus::Downloading, "Downloading data...", true, 1}, // the check mark stays
        {TServerStatus::Downloading, "Downloading data...", true, 1},
        {TServerStatus::Online, "WebSocket server running on 24443", true, 0},
        {TServerStatus::Waiting, "Waiting for port 24443 to be ready...", true, 2},
    };
    // Before a status arrives the picture is already the one that Waiting uses.
    EXPECT_EQ(form.TrayPictureIndex(), 2);
    for (const TStep& step : steps) {
        SCOPED_TRACE(static_cast<int>(step.Status));
        form.ShowServerStatus(step.Status);
        EXPECT_EQ(Item("srvStatusMenu")->text(), step.Caption);
        EXPECT_EQ(Item("srvStatusMenu")->isChecked(), step.Checked);
        EXPECT_EQ(form.TrayPictureIndex(), step.Picture);
        // Copies of an icon share its cache key, so equal keys show that the tray holds this icon
        // and not just a matching index.
        EXPECT_EQ(form.TrayIcon1().icon().cacheKey(), form.TrayPicture(step.Picture).cacheKey());
    }
}

// How the About window is closed; each must hide it and end its modal showing.
enum class TAboutClose { WindowClick, ImageClick, TextClick, TitleBar, Escape };

// Takes the parameter through WithParamInterface because MainFormTest already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class MainFormAboutTest : public MainFormTest, public ::testing::WithParamInterface<TAboutClose> {};

TEST_P(MainFormAboutTest, AboutWindowShowsTheAboutTextAndCloses)
{
    TMainForm& form = Form();
    QString aboutText;
    QSize size;
    QRect textBox;
    Qt::WindowFlags flags;
    // Shown twice, to prove that closing the window leaves the form fit to be shown again.
    for (int showing = 0; showing < 2; ++showing) {
        // Set up before AboutClick in each round, because that call blocks until the window is
        // closed. The values are copied out here and checked after the loop, so those checks see
        // the second showing.
        WhenModal<TMainForm>([&](TMainForm* window) {
            aboutText = window->findChild<QLabel*>("lblAbout")->text();
            textBox = window->findChild<QLabel*>("lblAbout")->geometry();
            size = window->size();
            flags = window->windowFlags();
            switch (GetParam()) {
            case TAboutClose::WindowClick:
                // Inside the 500 by 300 window but below the text, whose box ends at y = 192 (88 +
                // 104), so the click is on the window's own area.
                QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(450, 280));
                break;
            case TAboutClose::ImageClick:
                QTest::mouseClick(window->findChild<QLabel*>("Image1"), Qt::LeftButton, {}, QPoint(100, 100));
                break;
            case TAboutClose::TextClick:
                QTest::mouseClick(window->findChild<QLabel*>("lblAbout"), Qt::LeftButton);
                break;
            case TAboutClose::TitleBar:
                window->close();
                break;
            case TAboutClose::Escape:
                QTest::keyClick(window, Qt::Key_Escape);
                break;
            }
        });
        form.AboutClick();
        SCOPED_TRACE(showing);
        EXPECT_FALSE(form.isVisible());
    }
    const QStringList lines = aboutText.split('\n');
    // Must hold before the lines are read by index below.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], "Version: " + QString::fromStdString(ProgramVersion()));
    EXPECT_EQ(lines[1], "");
    // The last year is taken from today's date, so the expected text moves along with the
    // calendar.
    EXPECT_EQ(lines[2], QString("© 2024-%1 Arbolake Software S.A. All rights reserved.").arg(QDate::currentDate().year()));
    EXPECT_EQ(lines[3], "https://vellumport.arbolake.example/");
    EXPECT_EQ(size, QSize(500, 300));
    EXPECT_EQ(textBox, QRect(255, 88, 233, 104));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
}

// Each way of closing becomes a test of its own, with a fresh form and machine.
INSTANTIATE_TEST_SUITE_P(Closes, MainFormAboutTest,
    ::testing::Values(TAboutClose::WindowClick, TAboutClose::ImageClick, TAboutClose::TextClick, TAboutClose::TitleBar,
                      TAboutClose::Escape));

// Start-ups that end before anything runs: the tray stays hidden; the dialog, if any, says why.
TEST_F(MainFormTest, StartUpOptionsThatEndTheProcess)
{
    struct TCase {
        std::vector<std::string> Arguments;
        // Empty when the run must end without a dialog.
        std::optional<QString> Dialog;
    };
    // The port change is silent unless --verbose is given. In the dialog its text has plain line
    // feeds, where the console run of the same options prints CRLF.
    const TCase cases[] = {
        {{"-v"}, QString::fromStdString(ProgramVersion())},
        {{"--version"}, QString::fromStdString(ProgramVersion())},
        {{"--Port=24444"}, std::nullopt},
        {{"--Port=24445", "--verbose"}, "Configurations updated: \n\nPort=24445\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Arguments.front());
        // A new form for each case, since the command line is handed over at construction.
        TMainForm& form = Form(c.Arguments);
        QString shown;
        QString caption;
        // The handler is set up only where a dialog is due. One that came up unexpectedly would
        // find nobody to close it, and the test would not get past FormCreate.
        if (c.Dialog) {
            WhenModal<QMessageBox>([&](QMessageBox* box) {
                shown = box->text();
                caption = box->windowTitle();
                box->button(QMessageBox::Ok)->click();
            });
        }
        EXPECT_EQ(form.FormCreate(), TStartUpResult::Terminate);
        EXPECT_FALSE(form.TrayIcon1().isVisible());
        if (c.Dialog) {
            EXPECT_EQ(shown, *c.Dialog);
            EXPECT_EQ(caption, "Vellumport");
        }
    }
}

// Reconfigure runs the real installation, here on the test's private machine.
TEST_F(MainFormTest, ReconfigureInstallsAndThenSaysSo)
{
    TMainForm& form = Form();
    // FormCreate is not called in this test, so the configuration is opened by hand before the
    // installation uses it.
    form.Service().Config().Open();
    // With the old vault gone, the size check below can only pass if the installation wrote a new
    // one.
    std::filesystem::remove(m_machine.VaultFile());
    QStringList shown;
    WhenModal<QMessageBox>([&](QMessageBox* box) {
        shown << box->text();
        box->button(QMessageBox::Ok)->click();
    });
    form.ReconfigCertsItemClick();
    // Comparing whole lists checks the number of boxes seen as well as the text.
    EXPECT_EQ(shown, QStringList{"The Vellumport certificates have been installed. Please restart any open browser "
                                 "window to apply the changes."});
    // file_size throws if the file is missing, which fails the test just as an empty file does.
    EXPECT_GT(std::filesystem::file_size(m_machine.VaultFile()), 0u);
    // Root installs the machine-wide part itself; for a user it is refused (no elevation here).
    if (::geteuid() == 0)
        EXPECT_FALSE(std::filesystem::is_empty(m_machine.SystemAnchors()));
    else
        EXPECT_TRUE(!std::filesystem::exists(m_machine.SystemAnchors()) || std::filesystem::is_empty(m_machine.SystemAnchors()));
}

TEST_F(MainFormTest, AFailedReconfigureShowsOnlyTheFailure)
{
    TMainForm& form = Form();
    form.Service().Config().Open();
    // A folder where the vault file should be: the vault can be neither read nor written.
    std::filesystem::remove(m_machine.VaultFile());
    std::filesystem::create_directory(m_machine.VaultFile());
    QStringList shown;
    // Starts as NoIcon, so Critical can only have come from the box that was shown.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    WhenModal<QMessageBox>([&](QMessageBox* box) {
        shown << box->text();
        icon = box->icon();
        box->button(QMessageBox::Ok)->click();
    });
    form.ReconfigCertsItemClick();
    // Also guards front() below, which must not be called on an empty list.
    ASSERT_EQ(shown.size(), 1);
    EXPECT_FALSE(shown.front().contains("have been installed")) << shown.front().toStdString();
    EXPECT_EQ(icon, QMessageBox::Critical);
}

TEST_F(MainFormTest, ManageSitesOpensTheSiteManagerOnTheDataFolder)
{
    TMainForm& form = Form();
    // The folder opened here is the one whose lists the site manager shows, so allow_list is
    // written into it before the manager opens.
    form.Service().Config().Open(m_root.Path() / "sites");
    test::WriteFile(m_root.Path() / "sites" / "allow_list", "shop.example.test\r\n");
    QStringList shown;
    WhenModal<TSiteManagerForm>([&](TSiteManagerForm* manager) {
        auto* list = manager->findChild<QListWidget*>("allowedLst");
        // The texts are copied while the manager is open; its list is not used after it closes.
        for (int row = 0; row < list->count(); ++row)
            shown << list->item(row)->text();
        manager->close();
    });
    form.sitesMgrMenuItmClick();
    // The CRLF that ends the line in the file must not become part of the row's text.
    EXPECT_EQ(shown, QStringList{"shop.example.test"});
}

// Answers every message box that comes up while it lives with `button`, and keeps their texts.
class TMessageBoxAnswers {
public:
    explicit TMessageBoxAnswers(QMessageBox::StandardButton button)
    {
        // A modal box runs an event loop of its own, in which this timer goes on firing. That is
        // how the box gets its answer while the code that opened it is still waiting.
        QObject::connect(&m_timer, &QTimer::timeout, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The cast gives null when no window is modal or when it is another kind, such as the
            // site manager, so those are left alone.
            if (!box || !box->isVisible())
                return;
            // Kept before the click, because the click closes the box.
            Texts << box->text();
            // The box must offer this button, since button() gives null for one it does not have.
            box->button(button)->click();
        });
        m_timer.start(5);
    }
    QStringList Texts;

private:
    // A member, so polling ends with the object and the lambda's captured pointer is not used
    // after that.
    QTimer m_timer;
};

TEST_F(MainFormTest, ASiteManagerVisitThatChangesTheAllowListOffersThePolicyUpdateOnce)
{
    // Only the chromium folder is made here. The policies/managed part below it is left to the
    // program, so finding the file shows that those folders were made as well.
    std::filesystem::create_directories(m_root.Path() / "system/etc/chromium");
    const std::filesystem::path policy =
        m_root.Path() / "system/etc/chromium/policies/managed/vlpt-local-network-access.json";
    TMainForm& form = Form();
    form.Service().Config().Open(m_root.Path() / "sites");
    {
        // Two sites added in one visit: one question, once the site manager is closed.
        TMessageBoxAnswers yes(QMessageBox::Yes);
        // Works side by side with the answers above: this handler waits for the site manager,
        // while the timer reacts to message boxes alone.
        WhenModal<TSiteManagerForm>([](TSiteManagerForm* manager) {
            auto* edit = manager->findChild<QLineEdit*>("txtURL");
            for (const char* site : {"https://shop.example.test:8443", "https://print.example.test"}) {
                edit->setText(site);
                manager->btnAddClick();
            }
            manager->close();
        });
        form.sitesMgrMenuItmClick();
        // One question for two added sites; a question per site would give two texts. It is fatal
        // because front() is read next.
        ASSERT_EQ(yes.Texts.size(), 1) << yes.Texts.join("\n").toStdString();
        EXPECT_TRUE(yes.Texts.front().startsWith("The allowed sites have changed.")) << yes.Texts.front().toStdString();
        EXPECT_TRUE(yes.Texts.front().contains("Local Network Access policy"));
    }
    // Root writes it at once; a user's elevation is refused on this test machine.
    if (::geteuid() == 0)
        EXPECT_EQ(test::ReadFile(policy),
                  TLocalNetworkAccessPolicy::PolicyText(
                      TLocalNetworkAccessPolicy::Translate({"shop.example.test:8443", "print.example.test"}).Patterns));
    else
        EXPECT_FALSE(std::filesystem::exists(policy));

    // A visit that changes nothing asks nothing.
    TMessageBoxAnswers no(QMessageBox::No);
    // The earlier answers ended with their block, so a box that came up now would be recorded in
    // no.Texts.
    WhenModal<TSiteManagerForm>([](TSiteManagerForm* manager) { manager->close(); });
    form.sitesMgrMenuItmClick();
    EXPECT_TRUE(no.Texts.isEmpty()) << no.Texts.join("\n").toStdString();
}

TEST_F(MainFormTest, QuitMarksTheItemAndEndsTheProcessWithCode200)
{
    // This style starts the test binary again for the child instead of going on from a bare fork,
    // which is unreliable once a process has several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the form is built there and the exit does not end the
    // test run. The parent checks the exit code and matches the pattern against the child's error
    // output.
    EXPECT_EXIT(
        {
            Form();
            QAction* exitItem = Item("ExitItem");
            QObject::connect(exitItem, &QAction::changed, [exitItem] {
                // Written to stderr because the pattern is matched against that stream alone. Text
                // and enabled state are separate changes that each emit the signal, so several
                // lines may appear; one of them must show the closing text and off together.
                std::fprintf(stderr, "[%s|%s]\n", qPrintable(exitItem->text()), exitItem->isEnabled() ? "on" : "off");
            });
            exitItem->trigger();
        },
        ::testing::ExitedWithCode(200), "\\[Closing active connections\\.\\.\\.\\|off\\]");
}

} // namespace
} // namespace vlpt
