// Start-up sequence of the service.
#include "shell/app/Service.h"

#include "engines/FileGroup.h"
#include "engines/FileGeneric.h"
#include "engines/FileImage.h"
#include "engines/FileRAW.h"
#include "engines/FileWDOC.h"
#include "engines/FileWPDF.h"
#include "engines/FileWTIF.h"
#include "jobs/PrintJobGroupHandler.h"
#include "engines/FileWTXT.h"
#include "engines/FileWXLS.h"
#include "jobs/PrintJobHandler.h"
#include "messaging/MiscHandler.h"
#include "scan/ScanJobHandler.h"
#include "scan/ScannersWatcher.h"
#include "serial/SerialHandler.h"
#include "serial/SerialPortList.h"
#include "server/CertificateAuthority.h"
#include "server/CertificateVault.h"
#include "server/ServerKeyFile.h"
#include "server/ServerThread.h"
#include "engines/printers/ArboPrinters.h"
#include "shell/app/PrinterListRefresh.h"
#include "shell/app/SiteCheck.h"
#include "sites/SiteLists.h"
#include "server/TrustInstaller.h"
#include "server/TrustUpkeep.h"
#include "shell/CommandLine.h"
#include "shell/app/ConsoleRoles.h"
#include "shell/app/LocalNetworkAccessText.h"
#include "shell/Identity.h"
#include "shell/Text.h"
#include "shell/TemporaryLeftovers.h"
#include "shell/Version.h"
#include "watch/DefaultPrinterWatcher.h"
#include "watch/InfoPrintersHandler.h"
#include "watch/PrintJobsWatcher.h"
#include "watch/PrintersWatcher.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace vlpt {

namespace {

std::string WithoutExtension(const std::string& fileName)
{
    return std::filesystem::path(fileName).stem().string();
}

// The next start's server key, in the data folder beside the authority copy.
constexpr const char* kServerKeyFile = "server.key";
// The key is made a little after the server listens, so the first pages are not slowed by it.
constexpr auto kNextKeyDelay = std::chrono::seconds(1);

} // namespace

TService::TService(const TIdentity& identity, const TCommandLine& commandLine, TShellRoles roles, const std::string& executableName)
    : m_identity(identity)
    , m_commandLine(commandLine)
    , m_roles(roles)
    , m_eventLog(WithoutExtension(executableName))
    , m_config(identity, &m_eventLog)
    , m_port(identity.DefaultPort())
{
}

TService::~TService()
{
    m_trustUpkeep.reset();
    if (m_nextKey.joinable()) {
        m_nextKey.request_stop();
        m_nextKey.join();
    }
    if (m_server)
        m_server->Stop();
    // Their events hand refreshes over: they end before the hand-over does.
    if (m_defaultPrinterWatcher)
        m_defaultPrinterWatcher->Stop();
    if (m_printersWatcher)
        m_printersWatcher->Stop();
    m_printerListRefresh.reset();
}

TStartUpResult TService::Start()
{
    m_config.Open();

    if (m_commandLine.HasOption('v', "version")) {
        m_roles.MessageBoxes.ShowMessage(ProgramVersion(), TMessageKind::Information, TMessageButtons::Ok);
        return TStartUpResult::Terminate;
    }
    if (m_commandLine.HasOption(TTrustInstaller::kPolicyOption)) {
        try {
            WriteHandedLocalNetworkAccess();
        } catch (const std::exception& failure) {
            ShowFailure(failure);
            throw;
        }
        return TStartUpResult::Terminate;
    }
    if (m_commandLine.HasOption('c', "reinstall-certificates")) {
        // A failure also ends the process with an error status, which an elevated copy's caller sees.
        try {
            RunCertificateInstallation();
        } catch (const std::exception& failure) {
            ShowFailure(failure);
            throw;
        }
        return TStartUpResult::Terminate;
    }

    if (m_commandLine.HasOption('d', "debug"))
        m_eventLog.Activate();

    // A missing vault is a first start: install, then go on whatever the installation's outcome.
    if (!std::filesystem::exists(m_config.VaultFilePath()))
        InstallCertificates();

    std::vector<std::string> changes = m_config.ApplyCommandLine(m_commandLine);
    if (!changes.empty()) {
        if (m_commandLine.HasOption("verbose")) {
            std::string text = "Configurations updated: \r\n\r\n";
            for (const auto& change : changes)
                text += change + "\r\n";
            m_roles.MessageBoxes.ShowMessage(text, TMessageKind::Information, TMessageButtons::Ok);
        }
        return TStartUpResult::Terminate;
    }

    m_port = m_config.Port(m_identity.DefaultPort());
    // Created now, started once the server runs: it follows every job on the CUPS server.
    m_jobsWatcher = std::make_unique<TPrintJobsWatcher>();
    m_printersWatcher = std::make_unique<TPrintersWatcher>();
    m_defaultPrinterWatcher = std::make_unique<TDefaultPrinterWatcher>();

    try {
        OpenCertificateStores();
    } catch (const std::exception& failure) {
        ShowFailure(failure);
        throw;
    }
    StartServer();
    m_jobsWatcher->Start();
    CreateScanners();
    StartPrinterWatchers();
    MakeNextServerKey();
    StartTrustUpkeep();
    return TStartUpResult::Running;
}

void TService::StartPrinterWatchers()
{
    m_printerListRefresh = std::make_unique<TPrinterListRefresh>(m_roles.MainThread, [this] {
        if (Printer().Printing())
            return false;
        ++m_printerRefreshes;
        if (m_printersChanged)
            m_printersChanged();
        else
            RefreshPrinters();
        return true;
    });
    TPrinterListRefresh& refresh = *m_printerListRefresh;
    m_printersWatcher->Start();
    // The default printer's watcher learns the current default at its first check: hooked first.
    m_defaultPrinterWatcher->OnDefaultPrinterChange = [&refresh](const std::string&) { refresh.Request(); };
    m_defaultPrinterWatcher->Start();
    // Queues added or deleted change the list; a changed queue does not.
    if (!m_printersWatcher->Subscribe(PrinterChange::kAdded | PrinterChange::kDeleted, this,
            [&refresh](std::uint32_t, const TExtendedInfoPrinterPtr&, bool) { refresh.Request(); }))
        m_eventLog.Write(TEventKind::Warning, "Printer watcher is not running. Can't update printer changes");
}

bool TService::RefreshPrinters()
{
    // Printing runs on the main thread from start to end, so only a wait inside a print job could
    // bring a refresh here while a document is open: it comes back later.
    if (Printer().Printing())
        return false;
    try {
        Printer().Refresh();
    } catch (const std::exception& failure) {
        m_eventLog.Write(TEventKind::Warning, std::string("Could not refresh printers information. Reason: ") + failure.what());
    }
    return true;
}

TCertificateVault TService::MakeVault() const
{
    return TCertificateVault(m_identity, {m_config.VaultFilePath(), m_config.DataFolder(), VaultPassword()});
}

TTrustInstaller TService::MakeInstaller(TEventLog* eventLog) const
{
    return TTrustInstaller(m_identity, TTrustLocations::FromEnvironment(), m_elevation, OwnExecutable(), eventLog);
}

void TService::RunCertificateInstallation()
{
    TTrustInstaller installer = MakeInstaller(&m_eventLog);
    // The elevated copy is handed the authority and the allowed sites and does only the
    // machine-wide part: it never opens the user's vault or lists. (It never elevates again
    // either, even when started without root.)
    const std::string handed = m_commandLine.LongValue(TTrustInstaller::kAuthorityOption);
    if (!handed.empty()) {
        installer.InstallMachineWide(TTrustInstaller::AuthorityFromParameter(handed),
                                     TTrustInstaller::SitesFromArguments(m_commandLine.Arguments()));
        return;
    }
    TCertificateVault vault = MakeVault();
    installer.InstallCertificates(vault, ReadAllowList(m_config.DataFolder()));
}

void TService::WriteHandedLocalNetworkAccess()
{
    const std::optional<std::vector<std::string>> sites = TTrustInstaller::SitesFromArguments(m_commandLine.Arguments());
    // Without the sites there is nothing to go by: an empty policy would withdraw every site.
    if (!sites)
        throw ETrustInstallation("The allowed sites for the Local Network Access policy were not given.");
    MakeInstaller(&m_eventLog).WriteLocalNetworkAccess(*sites);
}

bool TService::LocalNetworkAccessOutOfStep() const
{
    const std::optional<std::vector<std::string>> allowList = ReadAllowList(m_config.DataFolder());
    const TTrustInstaller installer = MakeInstaller(nullptr);
    if (!allowList || !installer.CanInstallMachineWide())
        return false;
    const TLocalNetworkAccessState state =
        installer.LocalNetworkAccess().State(TLocalNetworkAccessPolicy::Translate(*allowList).Patterns);
    return state == TLocalNetworkAccessState::Missing || state == TLocalNetworkAccessState::OutOfStep;
}

TLocalNetworkAccessUpdate TService::UpdateLocalNetworkAccess()
{
    const std::optional<std::vector<std::string>> allowList = ReadAllowList(m_config.DataFolder());
    if (!allowList)
        return {};
    try {
        const TLocalNetworkAccessUpdate update = MakeInstaller(&m_eventLog).UpdateLocalNetworkAccess(*allowList);
        if (update.Result == TLocalNetworkAccessUpdate::TResult::Failed) {
            const std::vector<std::string> lines = LocalNetworkAccessUpdateLines(update);
            m_roles.MessageBoxes.ShowMessage(lines.front(), TMessageKind::Error, TMessageButtons::Ok);
        }
        return update;
    } catch (const std::exception& failure) {
        ShowFailure(failure);
        TLocalNetworkAccessUpdate failed;
        failed.Result = TLocalNetworkAccessUpdate::TResult::Failed;
        failed.ExitStatus = 1;
        return failed;
    }
}

bool TService::InstallCertificates()
{
    bool installed = false;
    try {
        RunCertificateInstallation();
        m_trustSetUp = TTrustSetUp::Done;
        installed = true;
    } catch (const std::exception& failure) {
        ShowFailure(failure);
        m_trustSetUp = TTrustSetUp::Failed;
    }
    // What the browsers are told of the databases follows what the installation did to them.
    if (m_trustUpkeep)
        m_trustUpkeep->CheckAgain();
    return installed;
}

std::vector<std::string> TService::StartUpSummary() const
{
    const std::filesystem::path authority = m_config.DataFolder() / (AsciiLower(m_identity.InternalName) + "_ca.cer");
    const char* trust = m_trustSetUp == TTrustSetUp::Done     ? "browsers were set up to trust it at this start"
                      : m_trustSetUp == TTrustSetUp::Failed ? "setting up browser trust failed; --reinstall-certificates tries again"
                                                            : "browsers were set up at an earlier start; --reinstall-certificates does it again";
    std::size_t allowed = 0;
    try {
        allowed = TSiteLists(m_config.DataFolder()).Read(TSiteList::Allow).size();
    } catch (const std::exception&) {
    }
    const TLocalNetworkAccessSites sites =
        TLocalNetworkAccessPolicy::Translate(ReadAllowList(m_config.DataFolder()).value_or(std::vector<std::string>{}));
    const TLocalNetworkAccessState policy = MakeInstaller(nullptr).LocalNetworkAccess().State(sites.Patterns);
    std::vector<std::string> lines{
        m_identity.ProductName + " " + ProgramVersion() + " is running headless.",
        "Address: wss://localhost:" + std::to_string(m_server ? m_server->LocalPort() : m_port),
        "Data folder: " + m_config.DataFolder().string(),
        "Authority: " + authority.string() + " (" + trust + ")",
        "Allowed sites: " + std::to_string(allowed)
            + "; other sites are refused (--allow-site=https://host:port allows one, --list-sites shows the lists).",
        LocalNetworkAccessSummaryLine(policy, sites),
    };
    // Known at start only when the first check is over; later findings are told as they come.
    for (std::string& line : BrowserTrustLines(TTrustFix::CommandLine))
        lines.push_back(std::move(line));
    return lines;
}

void TService::ShowFailure(const std::exception& failure)
{
    m_roles.MessageBoxes.ShowMessage(failure.what(), TMessageKind::Error, TMessageButtons::Ok);
}

void TService::OpenCertificateStores()
{
    TCertificateVault vault = MakeVault();
    TCertificateStore server = vault.OpenVault();
    // An authority made while opening (the vault was unreadable or about to expire) is not yet
    // trusted anywhere: install it, or every browser would refuse the new server certificate.
    if (vault.CreatedOnLastOpen())
        InstallCertificates();
    // Opened once: the authority store is the same contents.
    m_caStorage = server;
    // The key made by the previous start, when there is one: the certificate is new all the same.
    const std::shared_ptr<EVP_PKEY> key = TServerKeyFile(m_config.DataFolder() / kServerKeyFile, VaultPassword()).Load();
    const TCertificate localhost = IssueServerCertificate(server.Entry(0), m_config.DataFolder(), {.Key = key.get()});
    server.Remove(0);
    server.Add(localhost);
    m_serverCertificates = std::move(server);
}

void TService::MakeNextServerKey()
{
    m_nextKey = std::jthread([file = TServerKeyFile(m_config.DataFolder() / kServerKeyFile, VaultPassword())](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        if (wake.wait_for(lock, stop, kNextKeyDelay, [] { return false; }) || stop.stop_requested())
            return;
        lock.unlock();
        file.MakeNext([&stop] { return stop.stop_requested(); });
    });
}

void TService::StartTrustUpkeep()
{
    // Only its identity is read on the upkeep's thread, and the identity outlives the service.
    const auto installer = std::make_shared<const TTrustInstaller>(MakeInstaller(nullptr));
    TTrustUpkeepSettings settings;
    settings.Locations = TTrustLocations::FromEnvironment().User;
    settings.Authority = m_caStorage.Entry(0);
    settings.Nickname = installer->Nickname(settings.Authority);
    settings.Own = [installer](const TCertificate& found) { return installer->IsOwnAuthority(found); };
    auto log = [this](TEventKind kind, const std::string& text) { m_eventLog.Write(kind, text); };
    m_trustUpkeep = std::make_unique<TTrustUpkeep>(std::move(settings), std::move(log), [this] {
        if (m_browserTrustChanged)
            m_browserTrustChanged();
    });
    try {
        m_trustUpkeep->Start();
    } catch (const std::exception& failure) {
        m_eventLog.Write(TEventKind::Warning, std::string("Browsers' certificate databases are not watched: ") + failure.what());
        m_trustUpkeep.reset();
    }
}

std::vector<std::string> TService::BrowserTrustLines(TTrustFix fix) const
{
    std::vector<std::string> lines;
    if (!m_trustUpkeep)
        return lines;
    const char* remedy = fix == TTrustFix::TrayMenu ? "use \"Reconfigure SSL Certificates...\" in the tray menu"
                                                    : "run the program with --reinstall-certificates";
    for (const TUntrustingBrowser& browser : m_trustUpkeep->Untrusting())
        lines.push_back(browser.Browser + " does not trust the certificate authority (" + browser.Folder.string()
                        + "); to fix it, " + remedy + ".");
    return lines;
}

void TService::StartServer()
{
    // Past the single-instance guard: whatever of ours is in the temporary folders is a crashed run's.
    for (const auto& folder : TemporaryFolders())
        RemoveTemporaryLeftovers(folder);
    RegisterMiscHandlers(m_handlers);
    RegisterSerialHandler(m_handlers);
    RegisterScanJobHandler(m_handlers);
    RegisterInfoPrintersHandler(m_handlers);
    TFileRAW::Register(m_engines);
    TFileWPDF::Register(m_engines);
    TFileImage::Register(m_engines, TLimits::FromConfig(m_config));
    TFileWTIF::Register(m_engines, TLimits::FromConfig(m_config));
    TFileGroup::Register(m_engines, TLimits::FromConfig(m_config));
    TFileWTXT::Register(m_engines, TLimits::FromConfig(m_config));
    const TOfficeSettings office = TOfficeSettings::FromLimits(TLimits::FromConfig(m_config));
    TFileWDOC::Register(m_engines, office);
    TFileWXLS::Register(m_engines, office);
    TFileGeneric::Register(m_engines, office);
    RegisterPrintJobHandler(m_handlers, TPrintJobRoles{&m_roles.PrintDialog, nullptr, &m_engines});
    RegisterPrintJobGroupHandler(m_handlers, TPrintJobRoles{&m_roles.PrintDialog, nullptr, &m_engines});
    m_messaging.Handlers = &m_handlers;
    m_messaging.Limits = TLimits::FromConfig(m_config);
    m_jobsWatcher->SetSpoolerTimeout(m_messaging.Limits.CupsTimeout);
    m_messaging.PrintJobsWatcher = m_jobsWatcher.get();
    m_printersWatcher->SetSpoolerTimeout(m_messaging.Limits.CupsTimeout);
    m_defaultPrinterWatcher->SetSpoolerTimeout(m_messaging.Limits.CupsTimeout);
    m_messaging.PrintersWatcher = m_printersWatcher.get();
    m_messaging.MainThread = &m_roles.MainThread;
    m_messaging.SerialPortNames = [] { return SerialPortNames(); };
    m_messaging.MessageBoxes = &m_roles.MessageBoxes;
    m_messaging.CAStorage = &m_caStorage;
    m_messaging.LogError = [this](const std::string& entry) { m_eventLog.Write(TEventKind::Error, entry); };
    m_siteCheck = std::make_unique<TSiteCheck>(TSiteLists(m_config.DataFolder()), m_roles.SitePrompt, m_messaging);

    m_server = std::make_unique<TServerThread>(m_port, m_serverCertificates, m_roles.MainThread, m_roles.StatusDisplay);
    m_server->SetLimits(m_messaging.Limits);
    m_server->SetConnectionCheck(
        [this](const std::string& origin, IConnection& connection) { return m_siteCheck->Check(origin, connection); });
    // A port in use or a failed TLS handshake is worth a line on the console; nothing else sees it.
    m_server->SetErrorHandler([](const std::string& text) { WriteConsoleLine(stderr, text); });
    m_server->Start();
}

void TService::CreateScanners()
{
    // Dispatchers read the context on the main thread, where this runs too: no connection sees
    // it half set.
    try {
        m_scanners = std::make_unique<TScannersWatcher>();
    } catch (const TSWException& failure) {
        m_eventLog.Write(TEventKind::Warning, failure.what());
        return;
    }
    m_messaging.Scanners = m_scanners.get();
    m_messaging.ScannerNames = [scanners = m_scanners.get()] { return scanners->ScannerNames(); };
}

} // namespace vlpt
