// The scanner access object: the process's one SANE context, its scanner list, and the opening of
// a scanner for one scan job.
#pragma once

#include "scan/ScanErrors.h"

#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlpt {

// The failure of the scanner access object.
class TSWException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One device as SANE lists it.
struct TScannerSource {
    std::string DeviceName; // SANE's name, "test:0"
    std::string Vendor;
    std::string Model;
};

class TScannersWatcher;

// One scanner opened for one job and claimed for it: no other job opens it until this goes away.
// Destroyed on any thread, once nothing uses the handle any more.
class TOpenedScanner {
public:
    ~TOpenedScanner();
    TOpenedScanner(const TOpenedScanner&) = delete;
    TOpenedScanner& operator=(const TOpenedScanner&) = delete;

    // The SANE handle; valid until destruction.
    void* Handle() const { return m_handle; }
    const std::string& DeviceName() const { return m_deviceName; }

private:
    friend class TScannersWatcher;
    TOpenedScanner(TScannersWatcher& watcher, void* handle, std::string deviceName);

    TScannersWatcher& m_watcher;
    void* m_handle = nullptr;
    std::string m_deviceName;
};

// Thread-safe (own mutex around SANE's device list, opening and closing). One per process:
// SANE keeps one context; a second object while one lives throws std::logic_error. Outlives
// every TOpenedScanner it opened.
class TScannersWatcher {
public:
    // Initialises SANE. Throws TSWException "Twain is not installed." when it cannot.
    TScannersWatcher();
    ~TScannersWatcher();
    TScannersWatcher(const TScannersWatcher&) = delete;
    TScannersWatcher& operator=(const TScannersWatcher&) = delete;

    // The product names of the scanners, in SANE's order, each unique (see ProductNames).
    std::vector<std::string> ScannerNames();

    // Opens and claims the scanner whose product name is `productName` exactly. Throws EScanJob
    // "Could not start scan job. " + the reason: no such scanner, busy with another job of this
    // service, or SANE's refusal.
    std::unique_ptr<TOpenedScanner> Open(const std::string& productName);

    // Backends that run their readers as threads change signal dispositions for the whole process
    // (the test backend's reader sets SIGTERM to its default, so that a termination request would
    // kill the service instead of ending it cleanly). Puts back every disposition that was not
    // the default when SANE was initialised; SANE's own (SIGPIPE ignored while it reads) stay.
    // Any thread; called after the SANE calls that start or end a reader.
    void RestoreSignals() const;

    // Each source's product name: vendor and model joined by a space; when several sources share
    // one, each of them gets " (" + its SANE device name + ")" appended, so that a name does not
    // depend on the order SANE lists them in.
    static std::vector<std::string> ProductNames(const std::vector<TScannerSource>& sources);

private:
    friend class TOpenedScanner;
    std::vector<TScannerSource> SourcesNoLock();
    void Close(void* handle, const std::string& deviceName);

    struct TSignalDispositions;
    std::unique_ptr<TSignalDispositions> m_signals; // as they were before SANE came

    std::mutex m_mutex;
    std::set<std::string> m_busy; // SANE device names of the scanners claimed by a job
};

} // namespace vlpt
