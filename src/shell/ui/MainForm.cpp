// The main window, tray icon and menu, and the About window.
#include "shell/ui/MainForm.h"

#include "engines/printers/ArboPrinters.h"
#include "shell/CommandLine.h"
#include "shell/Identity.h"
#include "shell/Version.h"
#include "shell/app/LocalNetworkAccessText.h"
#include "shell/ui/SiteManagerForm.h"

#include <QAction>
#include <QDate>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>

#include <cstdio>
#include <cstdlib>

namespace vlpt {

namespace {

constexpr int kClientWidth = 500;
constexpr int kClientHeight = 300;
constexpr int kQuitExitCode = 200;
constexpr int kRightsFirstYear = 2024;

QString Text(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

TMainForm::TMainForm(const TIdentity& identity, const TCommandLine& commandLine, const std::string& executableName)
    : m_identity(identity)
    , m_sitePrompt(identity, [this] { return m_service->Config().DataFolder(); })
    , m_messageBoxes(Text(identity.ProductName))
    , m_printDialog(Text(identity.ProductName))
{
    const QString product = Text(identity.ProductName);
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(product);
    setWindowIcon(TShellPictures::WindowIcon());
    // A window of its own (shown in the task bar while visible) with only the close button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    setFixedSize(kClientWidth, kClientHeight);
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, Qt::white);
    setPalette(background);

    m_image1 = new QLabel(this);
    m_image1->setObjectName(QStringLiteral("Image1"));
    m_image1->setGeometry(0, 0, kClientWidth, kClientHeight);
    m_image1->setPixmap(TShellPictures::AboutBackground(product, kClientWidth, kClientHeight));
    m_image1->installEventFilter(this);

    m_lblAbout = new QLabel(this);
    m_lblAbout->setObjectName(QStringLiteral("lblAbout"));
    m_lblAbout->setGeometry(255, 88, 233, 104);
    m_lblAbout->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_lblAbout->setWordWrap(true);
    m_lblAbout->setTextFormat(Qt::PlainText);
    QPalette textPalette = m_lblAbout->palette();
    textPalette.setColor(QPalette::WindowText, QColor(0x26, 0x32, 0x38));
    m_lblAbout->setPalette(textPalette);
    m_lblAbout->installEventFilter(this);

    m_imageList1 = {TShellPictures::TrayIcon(TTrayPicture::Online), TShellPictures::TrayIcon(TTrayPicture::Download),
                    TShellPictures::TrayIcon(TTrayPicture::Offline)};

    m_popupMenu1.setObjectName(QStringLiteral("PopupMenu1"));
    m_versionMenu = m_popupMenu1.addAction(QStringLiteral("Version: ") + Text(ProgramVersion()));
    m_versionMenu->setObjectName(QStringLiteral("VersionMenu"));
    m_versionMenu->setEnabled(false);
    m_srvStatusMenu = m_popupMenu1.addAction(QStringLiteral("Waiting port to be ready..."));
    m_srvStatusMenu->setObjectName(QStringLiteral("srvStatusMenu"));
    m_srvStatusMenu->setCheckable(true);
    m_srvStatusMenu->setEnabled(false);
    m_popupMenu1.addSeparator();
    m_about = m_popupMenu1.addAction(QStringLiteral("About %1").arg(product));
    m_about->setObjectName(QStringLiteral("About"));
    m_sitesMgrMenuItm = m_popupMenu1.addAction(QStringLiteral("Manage Sites..."));
    m_sitesMgrMenuItm->setObjectName(QStringLiteral("sitesMgrMenuItm"));
    m_reconfigCertsItem = m_popupMenu1.addAction(QStringLiteral("Reconfigure SSL Certificates..."));
    m_reconfigCertsItem->setObjectName(QStringLiteral("ReconfigCertsItem"));
    m_popupMenu1.addSeparator();
    m_exitItem = m_popupMenu1.addAction(QStringLiteral("Quit"));
    m_exitItem->setObjectName(QStringLiteral("ExitItem"));
    // Queued: the menu closes first, so a modal window opened by a command is not nested in it.
    connect(m_about, &QAction::triggered, this, &TMainForm::AboutClick, Qt::QueuedConnection);
    connect(m_sitesMgrMenuItm, &QAction::triggered, this, &TMainForm::sitesMgrMenuItmClick, Qt::QueuedConnection);
    connect(m_reconfigCertsItem, &QAction::triggered, this, &TMainForm::ReconfigCertsItemClick, Qt::QueuedConnection);
    connect(m_exitItem, &QAction::triggered, this, &TMainForm::ExitItemClick);

    m_trayIcon1.setObjectName(QStringLiteral("TrayIcon1"));
    m_trayIcon1.setContextMenu(&m_popupMenu1);
    m_trayIcon1.setToolTip(product);
    SetTrayPicture(TTrayPicture::Offline);

    // The print dialog opens on the printer device's selection and makes the chosen queue its
    // selected printer, as the user-selected printer target expects.
    m_printDialog.SetPrinterSelection([] { return Printer().PrinterName(); },
                                      [](const std::string& name) { Printer().SelectPrinter(name); });

    const TShellRoles roles{m_mainThread, m_sitePrompt, m_messageBoxes, m_printDialog, *this};
    m_service = std::make_unique<TService>(identity, commandLine, roles, executableName);
    // The watchers' events reach this form on the main thread, handed over by the service.
    m_service->SetPrintersChanged([this] { PrintersChanged(); });
    // From the upkeep's thread: handed to the main thread without waiting for it.
    m_service->SetBrowserTrustChanged(
        [this] { QMetaObject::invokeMethod(this, [this] { BrowserTrustChanged(); }, Qt::QueuedConnection); });
}

void TMainForm::BrowserTrustChanged()
{
    const std::vector<std::string> lines = m_service->BrowserTrustLines(TService::TTrustFix::TrayMenu);
    QString text;
    for (const std::string& line : lines)
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + Text(line);
    const QString product = Text(m_identity.ProductName);
    m_trayIcon1.setToolTip(text.isEmpty() ? product : product + QStringLiteral("\n") + text);
    if (lines.size() > m_untrustingShown && m_trayIcon1.isVisible() && QSystemTrayIcon::supportsMessages())
        m_trayIcon1.showMessage(product, text, QSystemTrayIcon::Warning);
    m_untrustingShown = lines.size();
}

TMainForm::~TMainForm() = default;

TStartUpResult TMainForm::FormCreate()
{
    const TStartUpResult result = m_service->Start();
    if (result != TStartUpResult::Running)
        return result;
    m_trayIcon1.show();
    return result;
}

void TMainForm::ShowServerStatus(TServerStatus status)
{
    switch (status) {
    case TServerStatus::Waiting:
        // The service's port: the server may report while the start-up is still running.
        m_srvStatusMenu->setText(QStringLiteral("Waiting for port %1 to be ready...").arg(m_service->Port()));
        SetTrayPicture(TTrayPicture::Offline);
        break;
    case TServerStatus::Online:
        m_srvStatusMenu->setText(QStringLiteral("WebSocket server running on %1").arg(m_service->Port()));
        m_srvStatusMenu->setChecked(true);
        SetTrayPicture(TTrayPicture::Online);
        break;
    case TServerStatus::Downloading:
        m_srvStatusMenu->setText(QStringLiteral("Downloading data..."));
        SetTrayPicture(TTrayPicture::Download);
        break;
    }
}

void TMainForm::AboutClick()
{
    // A second click while the window is up (the tray menu stays usable) only raises it.
    if (isVisible()) {
        raise();
        activateWindow();
        return;
    }
    exec();
}

void TMainForm::sitesMgrMenuItmClick()
{
    if (m_siteManagerOpen)
        return;
    m_siteManagerOpen = true;
    const auto before = ReadAllowList(m_service->Config().DataFolder());
    {
        TSiteManagerForm siteManager(m_identity, m_service->Config().DataFolder());
        siteManager.exec();
    }
    m_siteManagerOpen = false;
    // Once for the whole visit, not per edit: each update may ask for administrator rights.
    if (ReadAllowList(m_service->Config().DataFolder()) != before && m_service->LocalNetworkAccessOutOfStep())
        OfferLocalNetworkAccessUpdate();
}

void TMainForm::OfferLocalNetworkAccessUpdate()
{
    const std::string question = "The allowed sites have changed. Chromium and Google Chrome let pages of public "
                                 "sites reach " + m_identity.ProductName
        + " only when their Local Network Access policy names the site (or the user allows it at the browser's "
          "prompt). Update the policy now? This needs administrator rights.";
    if (m_messageBoxes.ShowMessage(question, TMessageKind::Confirmation, TMessageButtons::YesNo) == TMessageResult::Yes)
        m_service->UpdateLocalNetworkAccess();
}

void TMainForm::ReconfigCertsItemClick()
{
    // A failure has shown its own text; claiming success after it would be wrong.
    if (!m_service->InstallCertificates())
        return;
    m_messageBoxes.ShowMessage("The " + m_identity.ProductName
            + " certificates have been installed. Please restart any open browser window to apply the changes.",
        TMessageKind::Information, TMessageButtons::Ok);
}

void TMainForm::ExitItemClick()
{
    m_exitItem->setEnabled(false);
    m_exitItem->setText(QStringLiteral("Closing active connections..."));
    // At once: running jobs, connections and watcher threads are not waited for. The server's Stop
    // is not called: it waits for every connection to end (and they need this thread meanwhile);
    // ending the process closes the listening socket and every connection just the same.
    std::fflush(nullptr);
    std::_Exit(kQuitExitCode);
}

void TMainForm::showEvent(QShowEvent* event)
{
    m_lblAbout->setText(AboutText());
    QDialog::showEvent(event);
}

void TMainForm::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        CloseAbout();
        return;
    }
    QDialog::mouseReleaseEvent(event);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == m_image1 || watched == m_lblAbout) && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        CloseAbout();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

QString TMainForm::AboutText() const
{
    QString notice = QStringLiteral("© %1-%2 %3").arg(kRightsFirstYear).arg(QDate::currentDate().year()).arg(Text(m_identity.CompanyName));
    if (!notice.endsWith(QLatin1Char('.')))
        notice += QLatin1Char('.');
    notice += QStringLiteral(" All rights reserved.");
    return QStringLiteral("Version: ") + Text(ProgramVersion()) + QStringLiteral("\n\n") + notice + QLatin1Char('\n')
           + Text(m_identity.Website);
}

void TMainForm::SetTrayPicture(TTrayPicture picture)
{
    m_trayPictureIndex = static_cast<int>(picture);
    m_trayIcon1.setIcon(m_imageList1.at(static_cast<std::size_t>(m_trayPictureIndex)));
}

void TMainForm::CloseAbout()
{
    // Hidden, not destroyed: the form lives until exit.
    done(QDialog::Rejected);
}

void TMainForm::PrintersChanged()
{
    m_service->RefreshPrinters();
}

} // namespace vlpt
