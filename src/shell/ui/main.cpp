// Process entry: identity, single-instance guard, then the service under a Qt event loop.
#include "server/Elevation.h"
#include "server/TrustInstaller.h"
#include "shell/CommandLine.h"
#include "shell/ConfigManager.h"
#include "shell/app/LocalNetworkAccessText.h"
#include "shell/app/SiteCommands.h"
#include "shell/app/ConsoleRoles.h"
#include "shell/Identity.h"
#include "shell/app/Service.h"
#include "shell/ui/MainForm.h"
#include "shell/ui/QtMainThread.h"
#include "shell/ui/QtRoles.h"
#include "shell/ui/SingleInstanceGuard.h"
#include "shell/ui/TerminationSignals.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace {

constexpr int kAnotherInstanceExitCode = 200;

constexpr const char* kUsage = R"(Usage: vellumport [OPTION]...
Lets web pages use this computer's printers, scanners and serial ports over wss://localhost.

  -c, --reinstall-certificates  set up the certificates and browser trust again (with the
                                browsers' Local Network Access policy for the allow list), then exit
  -q, --quiet                   when another instance runs, say so before exiting
  -v, --version                 show the version and exit
  -d, --debug                   write to the event log from the start
      --verbose                 list the configuration changes made by --KEY=VALUE
      --headless                run without tray or windows (also without a display)
      --Port=N                  store the port N (1-65535) and exit; --Port=delete removes it
      --allow-site=ORIGIN       put a site on the allow list (ORIGIN: https://host:port or
                                host:port; also while the service runs), then exit
      --block-site=ORIGIN       put a site on the block list, then exit
      --remove-site=ORIGIN      take a site off both lists, then exit
      --list-sites              show both lists, then exit
                                (an edit of the allow list also updates the browsers' Local Network
                                Access policy, through pkexec when not root)
      --help                    show this help and exit

Option names are case-sensitive; values follow "=". A second start while the service runs ends
with exit status 200. See vellumport(1).
)";

bool DisplayAvailable()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform)
        return true;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace vlpt;

    // A page that goes away while its answer is written must cost that write an EPIPE, not the
    // whole service a signal: the TLS layer writes to its sockets with plain write().
    std::signal(SIGPIPE, SIG_IGN);

    const TCommandLine commandLine(argc, argv);
    const TIdentity& identity = Identity();
    if (commandLine.HasOption("help")) {
        std::fputs(kUsage, stdout);
        return EXIT_SUCCESS;
    }
    // The lists are read afresh at every connection: editing them needs no instance, and may run
    // beside one. The browsers' policy follows the allow list, elevated when needed.
    const auto followAllowList = [&identity](const std::vector<std::string>& allowList, std::FILE* out) {
        TSystemElevation elevation;
        TTrustInstaller installer(identity, TTrustLocations::FromEnvironment(), elevation, OwnExecutable());
        try {
            for (const std::string& line : LocalNetworkAccessUpdateLines(installer.UpdateLocalNetworkAccess(allowList)))
                WriteConsoleLine(out, line);
        } catch (const std::exception& failure) {
            WriteConsoleLine(out, failure.what());
        }
    };
    try {
        if (const auto status = RunSiteCommand(commandLine, TConfigManager::DataFolderFromEnvironment(identity), stdout,
                                               followAllowList))
            return *status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", identity.ProductName.c_str(), error.what());
        return EXIT_FAILURE;
    }

    // Without a display there are no windows to show: run headless rather than fail.
    const bool headless = commandLine.HasOption("headless") || !DisplayAvailable();
    std::unique_ptr<QCoreApplication> application;
    if (headless)
        application = std::make_unique<QCoreApplication>(argc, argv);
    else
        application = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QString::fromStdString(identity.ProductName));
    if (!headless)
        QApplication::setQuitOnLastWindowClosed(false);

    TConsoleMessageBoxes consoleMessageBoxes;
    TQtMessageBoxes qtMessageBoxes(QString::fromStdString(identity.ProductName));
    IMessageBoxes& messageBoxes = headless ? static_cast<IMessageBoxes&>(consoleMessageBoxes) : qtMessageBoxes;

    const QString executableFileName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    TSingleInstanceGuard guard(executableFileName);
    // The installation and the policy update (an elevated copy's work) run beside an instance.
    if (!commandLine.HasOption('c', "reinstall-certificates") && !commandLine.HasOption(TTrustInstaller::kPolicyOption)
        && guard.AnotherInstanceRuns()) {
        if (commandLine.HasOption('q', "quiet")) {
            messageBoxes.ShowMessage("Another instance of " + identity.ProductName + " is already running.",
                TMessageKind::Information, TMessageButtons::Ok);
        }
        return kAnotherInstanceExitCode;
    }

    try {
        // Before the start-up sequence, which can take seconds (a new authority's key): a
        // termination request meanwhile ends the process cleanly once the main loop runs.
        TTerminationSignals terminationSignals;
        if (!headless) {
            // The main window owns the service and the windowing roles; its creation runs the
            // start-up sequence.
            TMainForm mainForm(identity, commandLine, executableFileName.toStdString());
            if (mainForm.FormCreate() == TStartUpResult::Terminate)
                return EXIT_SUCCESS;
            return mainForm.MainThread().Exec();
        }

        TQtMainThread mainThread;
        TConsoleSitePrompt sitePrompt;
        TConsolePrintDialog printDialog;
        TConsoleStatusDisplay statusDisplay;
        TShellRoles roles{mainThread, sitePrompt, messageBoxes, printDialog, statusDisplay};
        TService service(identity, commandLine, roles, executableFileName.toStdString());
        // From the upkeep's thread; the console takes whole lines from any thread.
        service.SetBrowserTrustChanged([&service, shown = false]() mutable {
            const std::vector<std::string> lines = service.BrowserTrustLines(TService::TTrustFix::CommandLine);
            for (const std::string& line : lines)
                WriteConsoleLine(stdout, line);
            if (lines.empty() && shown)
                WriteConsoleLine(stdout, "Every known browser trusts the certificate authority again.");
            shown = !lines.empty();
        });
        if (service.Start() == TStartUpResult::Terminate)
            return EXIT_SUCCESS;
        for (const std::string& line : service.StartUpSummary())
            WriteConsoleLine(stdout, line);
        return mainThread.Exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", identity.ProductName.c_str(), error.what());
        return EXIT_FAILURE;
    }
}
