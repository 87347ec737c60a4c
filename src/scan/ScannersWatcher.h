// The scanner access object: the scanner program that drives SANE, the scanner list, and the
// claim of a scanner for one scan job.
#pragma once

#include "scan/ScanErrors.h"
#include "scan/ScanHostProcess.h"
#include "scan/ScannerSource.h"

#include <filesystem>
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

class TScannersWatcher;

// One scanner claimed for one job: no other job of this service opens it until this goes away.
// Destroyed on any thread.
class TOpenedScanner {
public:
    ~TOpenedScanner();
    TOpenedScanner(const TOpenedScanner&) = delete;
    TOpenedScanner& operator=(const TOpenedScanner&) = delete;

    const std::string& DeviceName() const { return m_deviceName; }

private:
    friend class TScannersWatcher;
    TOpenedScanner(TScannersWatcher& watcher, std::string deviceName);

    TScannersWatcher& m_watcher;
    std::string m_deviceName;
};

// Thread-safe (own mutex around the claims). Outlives every TOpenedScanner it gave out. SANE
// itself runs in the scanner program, one run per list and per job, each with a SANE context
// of its own.
class TScannersWatcher {
public:
    // Throws TSWException "Twain is not installed." when the scanner program is not there.
    explicit TScannersWatcher(std::filesystem::path hostProgram = DefaultHostProgram());
    TScannersWatcher(const TScannersWatcher&) = delete;
    TScannersWatcher& operator=(const TScannersWatcher&) = delete;

    // The product names of the scanners, in SANE's order, each unique (see ProductNames); empty
    // when SANE cannot be initialised or does not answer in time. Waits for the scanner program.
    std::vector<std::string> ScannerNames();

    // Claims the scanner whose product name is `productName` exactly. Throws EScanJob
    // "Could not start scan job. " + the reason: no such scanner, or busy with another job of
    // this service.
    std::unique_ptr<TOpenedScanner> Open(const std::string& productName);

    // Starts a run of the scanner program with these arguments (see ScanHost.h).
    std::unique_ptr<TScanHostProcess> StartHost(const std::vector<std::string>& arguments) const;

    // Each source's product name: vendor and model joined by a space; when several sources share
    // one, each of them gets " (" + its SANE device name + ")" appended, so that a name does not
    // depend on the order SANE lists them in.
    static std::vector<std::string> ProductNames(const std::vector<TScannerSource>& sources);

    // The scanner program beside the running one (a build), else where the package installs it
    // (../libexec/vellumport/ from the program's folder).
    static std::filesystem::path DefaultHostProgram();

private:
    friend class TOpenedScanner;
    std::vector<TScannerSource> Sources() const;
    void Release(const std::string& deviceName);

    std::filesystem::path m_hostProgram;
    std::mutex m_mutex;
    std::set<std::string> m_busy; // SANE device names of the scanners claimed by a job
};

} // namespace vlpt
