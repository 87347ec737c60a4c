// The service: owns the process-wide objects and runs the start-up sequence in its order.
#pragma once

#include "jobs/EngineTable.h"
#include "messaging/HandlerTable.h"
#include "messaging/SubscriberManager.h"
#include "server/Certificate.h"
#include "server/Elevation.h"
#include "server/TrustInstaller.h"
#include "shell/ConfigManager.h"
#include "shell/EventLog.h"
#include "shell/ShellRoles.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace vlpt {

class TCertificateVault;
class TCommandLine;
class TDefaultPrinterWatcher;
class TPrinterListRefresh;
class TPrintJobsWatcher;
class TScannersWatcher;
class TPrintersWatcher;
class TServerThread;
class TSiteCheck;
class TTrustUpkeep;
struct TIdentity;

enum class TStartUpResult {
    Terminate, // an option did its work; the application ends with exit code 0
    Running,   // the service is up; the caller runs the main loop
};

// Main thread only. Owned by the shell (the main window, or the headless entry) for the whole run.
class TService {
public:
    // `executableName` is the executable's file name; the event log is named after it without extension.
    TService(const TIdentity& identity, const TCommandLine& commandLine, TShellRoles roles, const std::string& executableName);
    ~TService();
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    // Runs the start-up sequence. Throws when the data folder cannot be created.
    TStartUpResult Start();

    std::uint16_t Port() const { return m_port; }
    TConfigManager& Config() { return m_config; }
    TEventLog& EventLog() { return m_eventLog; }

    // The certificate installation (tray command "Reconfigure SSL Certificates..."), with the
    // browsers' Local Network Access policy for the allow list. A failure's text is shown in a
    // message box; returns whether it succeeded.
    bool InstallCertificates();

    // Whether the browsers' Local Network Access policy differs from the allow list while it
    // could be written (a browser is installed, and there is root or pkexec to ask for it).
    bool LocalNetworkAccessOutOfStep() const;
    // Brings the policy in step with the allow list, through one elevation when not root. A
    // failure is shown in a message box; a refusal is logged. A list that cannot be read leaves
    // the policy as it is (NoBrowser).
    TLocalNetworkAccessUpdate UpdateLocalNetworkAccess();

    // After a Running start: the server's store (entry 0: a fresh localhost certificate with its
    // key) and the authority store `CAStorage` (entry 0: the authority with its key).
    const TCertificateStore& ServerCertificates() const { return m_serverCertificates; }
    const TCertificateStore& CAStorage() const { return m_caStorage; }

    // After a Running start: the job status watcher, running (null before).
    TPrintJobsWatcher* JobsWatcher() { return m_jobsWatcher.get(); }

    // After a Running start: the printers watcher and the default-printer watcher, running.
    TPrintersWatcher* PrintersWatcher() { return m_printersWatcher.get(); }
    TDefaultPrinterWatcher* DefaultPrinterWatcher() { return m_defaultPrinterWatcher.get(); }

    // What the watchers' change events run on the main thread; set before Start (the main window
    // sets its own). Unset: RefreshPrinters.
    void SetPrintersChanged(std::function<void()> handler) { m_printersChanged = std::move(handler); }
    // Main thread. The printer device layer reads its list of printers anew; a failure is logged as
    // a warning. Deferred (false) while the device layer has a document open.
    bool RefreshPrinters();
    // Refreshes made by the watchers' events so far (any thread; for tests and diagnostics).
    std::size_t PrinterRefreshCount() const { return m_printerRefreshes; }

    // After a Running start: what a person starting it headless needs to know, one line each
    // (version, address, data folder, authority and browser trust, allowed sites).
    std::vector<std::string> StartUpSummary() const;

    // Where the fix for a browser that does not trust the authority is offered.
    enum class TTrustFix { TrayMenu, CommandLine };
    // One line per known browser database that does not hold the authority (it could not be
    // added), naming the browser and the fix; empty when every one does. Thread-safe.
    std::vector<std::string> BrowserTrustLines(TTrustFix fix) const;
    // Called on the trust upkeep's thread (never the main thread, and it must not wait for it)
    // whenever BrowserTrustLines changes; set before Start.
    void SetBrowserTrustChanged(std::function<void()> handler) { m_browserTrustChanged = std::move(handler); }

    // After a Running start: the listening thread (null before).
    TServerThread* Server() { return m_server.get(); }

    // After a Running start: the scanner access object, or null when SANE could not be initialised.
    TScannersWatcher* Scanners() { return m_scanners.get(); }

private:
    TCertificateVault MakeVault() const;
    // `eventLog` may be null (queries that log nothing).
    TTrustInstaller MakeInstaller(TEventLog* eventLog) const;
    // As the elevated copy: writes the policy for the sites handed over. Throws.
    void WriteHandedLocalNetworkAccess();
    // Throws the failure's exception with its user-facing text.
    void RunCertificateInstallation();
    void ShowFailure(const std::exception& failure);
    // Opens the vault twice: the server certificate store and `CAStorage`. Throws.
    void OpenCertificateStores();
    // Creates, configures and starts the listening thread with the site check and the dispatchers'
    // context.
    void StartServer();
    // Creates the scanner access object; a failure goes to the event log and leaves none.
    void CreateScanners();
    // Starts the printers and default-printer watchers and hooks their change events.
    void StartPrinterWatchers();
    // Once the server listens: the next start's server key, made on a thread of its own.
    void MakeNextServerKey();
    // Once the server listens: the authority kept in every browser database, old and new.
    void StartTrustUpkeep();

    const TIdentity& m_identity;
    const TCommandLine& m_commandLine;
    TShellRoles m_roles;
    TEventLog m_eventLog;
    TConfigManager m_config;
    std::uint16_t m_port = 0;
    // Stateless; mutable because the installer takes it by reference from const members too.
    mutable TSystemElevation m_elevation;
    // Whether the certificate installation ran at this start, and how it went.
    enum class TTrustSetUp { Earlier, Done, Failed } m_trustSetUp = TTrustSetUp::Earlier;
    TCertificateStore m_serverCertificates;
    TCertificateStore m_caStorage;
    // What every connection's dispatcher reaches: the handlers of the operations built so far.
    THandlerTable m_handlers;
    TEngineTable m_engines;
    TMessagingContext m_messaging;
    std::unique_ptr<TSiteCheck> m_siteCheck;
    std::unique_ptr<TPrintJobsWatcher> m_jobsWatcher;
    // Outlives the server: every scan job is over before SANE goes.
    std::unique_ptr<TScannersWatcher> m_scanners;
    std::unique_ptr<TPrintersWatcher> m_printersWatcher;
    std::unique_ptr<TDefaultPrinterWatcher> m_defaultPrinterWatcher;
    std::function<void()> m_printersChanged;
    std::atomic<std::size_t> m_printerRefreshes{0};
    // After the watchers: its requests come from their threads, which end first.
    std::unique_ptr<TPrinterListRefresh> m_printerListRefresh;
    // Stopped first by the destructor: its dispatchers use the objects above.
    std::unique_ptr<TServerThread> m_server;
    std::function<void()> m_browserTrustChanged;
    // Stopped first by the destructor: it writes to the event log.
    std::unique_ptr<TTrustUpkeep> m_trustUpkeep;
    // Last: stopped and joined first, while everything it reads still exists.
    std::jthread m_nextKey;
};

} // namespace vlpt
