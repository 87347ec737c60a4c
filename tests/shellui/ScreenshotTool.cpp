// Takes the README's screenshots of the tray menu, the About window, the permission prompt and the
// site manager on a real X server: the one test with a real tray host. Run only by
// scripts/screenshots.sh (Xvfb with a window manager and a tray host): into docs/ by hand, into the
// build folder as the suite's entry Screenshots.TakeTheWindows; left out of the offscreen tests.
#include "ShellUiTestSupport.h"

#include "shell/CommandLine.h"
#include "shell/Identity.h"
#include "shell/ui/MainForm.h"
#include "shell/ui/SiteManagerForm.h"
#include "shell/ui/WhiteListAskForm.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QListWidget>
#include <QPainter>
#include <QScreen>
#include <QTabWidget>

#include <cstdlib>

namespace vlpt {
namespace {

using test::WhenModal;

// Lets the window manager and the tray host catch up (mapping, decorations, embedding).
void Settle(int milliseconds = 1200)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The screen area of `rect`, kept inside the screen.
void SaveScreen(QRect rect, const std::filesystem::path& file)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    rect = rect.intersected(screen->geometry());
    const QPixmap shot = screen->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height());
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QString::fromStdString(file.string()), "PNG")) << file;
}

void SaveWindow(QWidget* window, const std::filesystem::path& file)
{
    Settle();
    if (std::getenv("VLPT_SCREENSHOT_FULL"))
        SaveScreen(QGuiApplication::primaryScreen()->geometry(), file.string() + ".full.png");
    SaveScreen(window->frameGeometry().adjusted(-1, -1, 1, 1), file);
}

TEST(Screenshots, TakeTheWindows)
{
    const char* folder = std::getenv("VLPT_SCREENSHOT_DIR");
    ASSERT_NE(folder, nullptr) << "set VLPT_SCREENSHOT_DIR";
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray host on this display";
    const std::filesystem::path out(folder);
    std::filesystem::create_directories(out);

    test::TTempFolder data{"shellui"};
    test::TPrivateMachine machine(data.Path());
    const std::filesystem::path sites = data.Path() / "sites";
    std::filesystem::create_directories(sites);
    test::WriteFile(sites / "allow_list", "shop.example.test\r\nlabels.example.test:8443\r\n*.intranet.example.test:*\r\n");
    test::WriteFile(sites / "block_list", "ads.example.test\r\n");

    const TIdentity identity = TIdentity::BuiltIn();
    const TCommandLine commandLine(std::vector<std::string>{"vellumport"});
    TMainForm form(identity, commandLine, "vellumport");
    form.Service().Config().Open(sites);
    form.TrayIcon1().show();
    form.ShowServerStatus(TServerStatus::Online);
    Settle(1500);

    // The three tray pictures side by side at the usual sizes.
    {
        const int sizes[] = {16, 22, 32, 64};
        QPixmap sheet(3 * (16 + 22 + 32 + 64 + 4 * 12) + 12, 64 + 24);
        sheet.fill(QColor(0xee, 0xee, 0xee));
        QPainter painter(&sheet);
        int x = 12;
        for (int picture = 0; picture < 3; ++picture) {
            for (int size : sizes) {
                painter.drawPixmap(x, 12 + 64 - size, form.TrayPicture(picture).pixmap(size, size));
                x += size + 12;
            }
        }
        painter.end();
        ASSERT_TRUE(sheet.save(QString::fromStdString((out / "tray-icons.png").string()), "PNG"));
    }

    // The tray menu, opened above the icon as a click on it would.
    const QRect icon = form.TrayIcon1().geometry();
    ASSERT_TRUE(icon.isValid()) << "the tray icon was not embedded";
    QMenu& menu = form.PopupMenu1();
    const QSize menuSize = menu.sizeHint();
    menu.popup(QPoint(icon.right() - menuSize.width(), icon.top() - menuSize.height()));
    Settle();
    const QRect menuRect = menu.geometry();
    SaveScreen(menuRect.united(icon).adjusted(-24, -16, 16, 8), out / "tray-menu.png");
    menu.hide();

    WhenModal<TMainForm>([&](TMainForm* window) {
        SaveWindow(window, out / "about.png");
        window->close();
    });
    form.AboutClick();

    WhenModal<TWhiteListAskForm>([&](TWhiteListAskForm* window) {
        window->findChild<QCheckBox*>("chkRemember")->setChecked(true);
        SaveWindow(window, out / "permission-prompt.png");
        window->reject();
    });
    {
        test::TTempFolder promptData{"shellui"};
        TWhiteListAskForm prompt(identity, promptData.Path());
        prompt.Ask("shop.example.test:8443");
    }

    WhenModal<TSiteManagerForm>([&](TSiteManagerForm* window) {
        window->findChild<QListWidget*>("allowedLst")->setCurrentRow(1);
        SaveWindow(window, out / "site-manager.png");
        window->close();
    });
    form.sitesMgrMenuItmClick();
}

} // namespace
} // namespace vlpt
