// The SANE context of the process.
#include "scan/ScannersWatcher.h"

#include <sane/sane.h>

#include <atomic>
#include <map>
#include <vector>

#include <signal.h>

namespace vlpt {

namespace {

constexpr const char* kNotInstalled = "Twain is not installed.";
constexpr const char* kCouldNotStart = "Could not start scan job. ";

// SANE has one context per process: sane_exit of a second one would end the first's.
std::atomic<bool> g_contextAlive = false;

std::string Joined(const TScannerSource& source)
{
    if (source.Vendor.empty() && source.Model.empty())
        return source.DeviceName;
    if (source.Vendor.empty())
        return source.Model;
    if (source.Model.empty())
        return source.Vendor;
    return source.Vendor + " " + source.Model;
}

} // namespace

struct TScannersWatcher::TSignalDispositions {
    std::vector<std::pair<int, struct sigaction>> Kept;
};

TOpenedScanner::TOpenedScanner(TScannersWatcher& watcher, void* handle, std::string deviceName)
    : m_watcher(watcher)
    , m_handle(handle)
    , m_deviceName(std::move(deviceName))
{
}

TOpenedScanner::~TOpenedScanner()
{
    m_watcher.Close(m_handle, m_deviceName);
}

TScannersWatcher::TScannersWatcher()
    : m_signals(std::make_unique<TSignalDispositions>())
{
    if (g_contextAlive.exchange(true))
        throw std::logic_error("A SANE context already exists in this process");
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (signal != SIGKILL && signal != SIGSTOP && sigaction(signal, nullptr, &action) == 0
            && action.sa_handler != SIG_DFL)
            m_signals->Kept.emplace_back(signal, action);
    }
    SANE_Int version = 0;
    if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) {
        g_contextAlive = false;
        throw TSWException(kNotInstalled);
    }
}

TScannersWatcher::~TScannersWatcher()
{
    sane_exit();
    g_contextAlive = false;
}

void TScannersWatcher::RestoreSignals() const
{
    for (const auto& [signal, kept] : m_signals->Kept) {
        struct sigaction now {};
        if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != kept.sa_handler)
            sigaction(signal, &kept, nullptr);
    }
}

std::vector<TScannerSource> TScannersWatcher::SourcesNoLock()
{
    const SANE_Device** devices = nullptr;
    std::vector<TScannerSource> sources;
    if (sane_get_devices(&devices, SANE_FALSE) != SANE_STATUS_GOOD || !devices)
        return sources;
    for (const SANE_Device** device = devices; *device; ++device) {
        const SANE_Device& d = **device;
        sources.push_back({d.name ? d.name : "", d.vendor ? d.vendor : "", d.model ? d.model : ""});
    }
    return sources;
}

std::vector<std::string> TScannersWatcher::ProductNames(const std::vector<TScannerSource>& sources)
{
    std::map<std::string, int> uses;
    for (const TScannerSource& source : sources)
        ++uses[Joined(source)];
    std::vector<std::string> names;
    names.reserve(sources.size());
    for (const TScannerSource& source : sources) {
        std::string name = Joined(source);
        if (uses[name] > 1)
            name += " (" + source.DeviceName + ")";
        names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> TScannersWatcher::ScannerNames()
{
    std::lock_guard lock(m_mutex);
    return ProductNames(SourcesNoLock());
}

std::unique_ptr<TOpenedScanner> TScannersWatcher::Open(const std::string& productName)
{
    std::lock_guard lock(m_mutex);
    const std::vector<TScannerSource> sources = SourcesNoLock();
    const std::vector<std::string> names = ProductNames(sources);
    std::string deviceName;
    bool found = false;
    for (std::size_t i = 0; i < names.size() && !found; ++i) {
        if (names[i] == productName) {
            deviceName = sources[i].DeviceName;
            found = true;
        }
    }
    if (!found)
        throw EScanJob(std::string(kCouldNotStart) + "There is no scanner named \"" + productName + "\"");
    if (m_busy.count(deviceName) != 0)
        throw EScanJob(std::string(kCouldNotStart) + "The scanner is busy with another scan job");

    SANE_Handle handle = nullptr;
    const SANE_Status status = sane_open(deviceName.c_str(), &handle);
    if (status != SANE_STATUS_GOOD || !handle)
        throw EScanJob(std::string(kCouldNotStart) + sane_strstatus(status));
    try {
        m_busy.insert(deviceName);
        // Not make_unique: the constructor is private.
        return std::unique_ptr<TOpenedScanner>(new TOpenedScanner(*this, handle, deviceName));
    } catch (...) {
        m_busy.erase(deviceName);
        sane_close(handle);
        throw;
    }
}

void TScannersWatcher::Close(void* handle, const std::string& deviceName)
{
    std::lock_guard lock(m_mutex);
    sane_close(static_cast<SANE_Handle>(handle));
    m_busy.erase(deviceName);
}

} // namespace vlpt
