// The main window: owner of the service and its roles, the tray icon and menu, and the About window.
#pragma once

#include "shell/app/Service.h"
#include "shell/ShellRoles.h"
#include "shell/ui/QtMainThread.h"
#include "shell/ui/QtRoles.h"
#include "shell/ui/ShellPictures.h"
#include "shell/ui/WhiteListAskForm.h"

#include <QDialog>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class QAction;
class QLabel;

namespace vlpt {

class TCommandLine;
struct TIdentity;

// Main thread only; one instance for the whole run of a windowed (not headless) start.
//
// The form is never shown at start: the user meets it as the tray icon and its menu, and as the
// About window, which is this form shown modally and hidden again (never destroyed before exit).
class TMainForm final : public QDialog, public IStatusDisplay {
    Q_OBJECT
public:
    // Builds the window, the tray icon (offline picture, hint = product name) and its menu, and the
    // service with this form's roles. Starts nothing. `executableName` names the event log.
    TMainForm(const TIdentity& identity, const TCommandLine& commandLine, const std::string& executableName);
    ~TMainForm() override;

    // The start-up sequence. Running: the tray icon is visible and the caller runs the main loop
    // through MainThread().Exec(). Throws what the service's start-up throws.
    TStartUpResult FormCreate();

    // The server status: status text, check mark and tray picture.
    void ShowServerStatus(TServerStatus status) override;

    // Menu commands.
    void AboutClick();
    // The site manager; when it changed the allow list and the browsers' Local Network Access
    // policy no longer matches it, offers to update the policy (one elevation for the visit).
    void sitesMgrMenuItmClick();
    // The certificate installation, then the box that says it is done (or only the failure's box).
    void ReconfigCertsItemClick();
    // Ends the process at once with exit code 200, whatever runs.
    [[noreturn]] void ExitItemClick();

    // The printers watcher's and the default-printer watcher's change event: the printer device
    // refreshes its list of printers.
    void PrintersChanged();

    // The trust upkeep found a change: the tray's tooltip lists each known browser that does not
    // trust the authority with the fix, and a balloon says so when the list grows.
    void BrowserTrustChanged();

    TQtMainThread& MainThread() { return m_mainThread; }
    TQtPrintDialog& PrintDialog() { return m_printDialog; }
    TService& Service() { return *m_service; }
    QSystemTrayIcon& TrayIcon1() { return m_trayIcon1; }
    QMenu& PopupMenu1() { return m_popupMenu1; }
    // The image-list index of the tray's current picture.
    int TrayPictureIndex() const { return m_trayPictureIndex; }
    const QIcon& TrayPicture(int index) const { return m_imageList1.at(static_cast<std::size_t>(index)); }

protected:
    void showEvent(QShowEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OfferLocalNetworkAccessUpdate();
    QString AboutText() const;
    void SetTrayPicture(TTrayPicture picture);
    void CloseAbout();

    const TIdentity& m_identity;

    QLabel* m_image1 = nullptr;
    QLabel* m_lblAbout = nullptr;
    std::array<QIcon, 3> m_imageList1;
    int m_trayPictureIndex = static_cast<int>(TTrayPicture::Offline);
    QMenu m_popupMenu1;
    QSystemTrayIcon m_trayIcon1;
    QAction* m_versionMenu = nullptr;
    QAction* m_srvStatusMenu = nullptr;
    QAction* m_about = nullptr;
    QAction* m_sitesMgrMenuItm = nullptr;
    QAction* m_reconfigCertsItem = nullptr;
    QAction* m_exitItem = nullptr;
    bool m_siteManagerOpen = false;

    TQtMainThread m_mainThread;
    TQtSitePrompt m_sitePrompt;
    TQtMessageBoxes m_messageBoxes;
    TQtPrintDialog m_printDialog;
    // How many untrusting browsers the tray last showed.
    std::size_t m_untrustingShown = 0;
    std::unique_ptr<TService> m_service;
};

} // namespace vlpt
