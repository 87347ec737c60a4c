// The scanner access object.
#include "scan/ScannersWatcher.h"

#include "messaging/JsonWriter.h"

#include <chrono>
#include <map>

#include <unistd.h>

namespace vlpt {

namespace {

namespace fs = std::filesystem;

// Lists the scanners and records which of them a job is using, while the device work is left to
// runs of a separate program. Sources starts a run, reads one JSON frame and turns it into
// entries, from which ProductNames makes the names users see. Open repeats that listing, maps the
// chosen name back to a device name and enters it in m_busy; the TOpenedScanner it returns takes
// the entry out again when destroyed. m_mutex guards only m_busy, and the listing runs outside it.
constexpr const char* kNotInstalled = "Twain is not installed.";
constexpr const char* kCouldNotStart = "Could not start scan job. ";
constexpr const char* kHostProgramName = "vellumport-scan";
// Backends that look for network scanners take their time; one that never answers is given up.
constexpr std::chrono::seconds kListTimeout{60};
constexpr std::uint64_t kMaxListSize = 16u << 20;

std::string Joined(const TScannerSource& source)
{
    // A missing part leaves no stray space, and with both missing the device name stands in.
    if (source.Vendor.empty() && source.Model.empty())
        return source.DeviceName;
    if (source.Vendor.empty())
        return source.Model;
    if (source.Model.empty())
        return source.Vendor;
    return source.Vendor + " " + source.Model;
}

} // namespace

TOpenedScanner::TOpenedScanner(TScannersWatcher& watcher, std::string deviceName)
    : m_watcher(watcher)
    , m_deviceName(std::move(deviceName))
{
}

TOpenedScanner::~TOpenedScanner()
{
    m_watcher.Release(m_deviceName);
}

TScannersWatcher::TScannersWatcher(fs::path hostProgram)
    : m_hostProgram(std::move(hostProgram))
{
    // Asks for permission to execute, not mere presence. The empty path is what DefaultHostProgram
    // returns when it finds nothing.
    if (m_hostProgram.empty() || ::access(m_hostProgram.c_str(), X_OK) != 0)
        throw TSWException(kNotInstalled);
}

fs::path TScannersWatcher::DefaultHostProgram()
{
    // The error_code overloads report failure without throwing, so an unreadable link ends in an
    // empty path and then in the constructor's own exception.
    std::error_code error;
    const fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path();
    if (error)
        return {};
    for (const fs::path& candidate : {folder / kHostProgramName, folder / "../libexec/vellumport" / kHostProgramName}) {
        if (fs::exists(candidate, error))
            return candidate.lexically_normal();
    }
    return {};
}

std::unique_ptr<TScanHostProcess> TScannersWatcher::StartHost(const std::vector<std::string>& arguments) const
{
    return std::make_unique<TScanHostProcess>(m_hostProgram, arguments);
}

std::vector<TScannerSource> TScannersWatcher::Sources() const
{
    std::vector<TScannerSource> sources;
    try {
        const auto host = StartHost({"list"});
        const auto deadline = std::chrono::steady_clock::now() + kListTimeout;
        const auto frame = host->Channel().Receive(kMaxListSize, [&] { return std::chrono::steady_clock::now() >= deadline; });
        host->End(std::chrono::seconds(1));
        // Every failure here gives an empty list, so callers cannot tell it from having no
        // scanners; Open then reports that there is no scanner of that name.
        if (!frame || frame->Kind != TScanHostMessage::Sources)
            return sources;
        // With exceptions turned off, malformed text parses to a discarded value, which the array
        // test rejects.
        const TJson list = TJson::parse(frame->Payload, nullptr, false);
        if (!list.is_array())
            return sources;
        for (const TJson& entry : list) {
            // The order is device name, vendor, model, as in TScannerSource. An entry of another
            // shape is skipped without losing the rest.
            if (entry.is_array() && entry.size() == 3 && entry[0].is_string() && entry[1].is_string() && entry[2].is_string())
                sources.push_back({entry[0].get<std::string>(), entry[1].get<std::string>(), entry[2].get<std::string>()});
        }
    } catch (const std::exception&) {
        // A scanner program that cannot start lists nothing.
    }
    return sources;
}

std::vector<std::string> TScannersWatcher::ProductNames(const std::vector<TScannerSource>& sources)
{
    // Counting comes first, so that the first of several equal names is marked too: two devices
    // "test:0" and "test:1" that both join to "A B" become "A B (test:0)" and "A B (test:1)".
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
    return ProductNames(Sources());
}

std::unique_ptr<TOpenedScanner> TScannersWatcher::Open(const std::string& productName)
{
    // Listed before the lock is taken: it can last up to kListTimeout, and Release, called from
    // ~TOpenedScanner, would have to wait as long. ProductNames keeps order and length, so one
    // index serves both vectors.
    const std::vector<TScannerSource> sources = Sources();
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
    std::lock_guard lock(m_mutex);
    // insert tests and claims in one step under the lock, so of two jobs asking at once only one
    // gets the scanner. The key is the device name, which stays the same when the product name
    // gains a suffix.
    if (!m_busy.insert(deviceName).second)
        throw EScanJob(std::string(kCouldNotStart) + "The scanner is busy with another scan job");
    // Not make_unique: the constructor is private.
    return std::unique_ptr<TOpenedScanner>(new TOpenedScanner(*this, deviceName));
}

void TScannersWatcher::Release(const std::string& deviceName)
{
    std::lock_guard lock(m_mutex);
    m_busy.erase(deviceName);
}

} // namespace vlpt
