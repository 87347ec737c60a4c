// Process entry: identity, single-instance guard, then the service under a Qt event loop.
#include "shell/CommandLine.h"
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

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace {

constexpr int kAnotherInstanceExitCode = 200;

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

    const TCommandLine commandLine(argc, argv);
    const TIdentity& identity = Identity();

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
    if (!commandLine.HasOption('c', "reinstall-certificates") && guard.AnotherInstanceRuns()) {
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
        if (service.Start() == TStartUpResult::Terminate)
            return EXIT_SUCCESS;
        return mainThread.Exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", identity.ProductName.c_str(), error.what());
        return EXIT_FAILURE;
    }
}
