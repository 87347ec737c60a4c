// One scan job's scanner: claimed by name, opened and set up by a run of the scanner program from
// the job's parameters, scanned page by page there.
#pragma once

#include "scan/ClientScanJobParser.h"
#include "scan/ScannersWatcher.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vlpt {

// Construction on the main thread; Scan on one worker thread; Cancel from any thread while Scan
// runs; Close from the thread that scans, or whoever owns it once Scan has returned.
class TScannerDevice {
public:
    // Claims the scanner named `parameters.ScannerName()` (exactly), opens it and sets its
    // options: source, mode, depth 8, resolution; an option the device refuses keeps the
    // device's own value. Throws EScanJob "Could not start scan job. " + the reason.
    TScannerDevice(TScannersWatcher& scanners, const TClientScanJobParser& parameters, std::uint64_t maxRawPageSize);
    ~TScannerDevice();
    TScannerDevice(const TScannerDevice&) = delete;
    TScannerDevice& operator=(const TScannerDevice&) = delete;

    // Scans: one page from a flatbed; from a feeder, pages until it is empty, at most the job's
    // "feeder_count" when that is above 0. Each page, encoded, is handed to `page`. Throws
    // EScanJob: "Could not start scan job. " + the reason when the first page does not start,
    // "Could not perform scan job. " + the reason for a failure after that (the device's:
    // jammed, cover open, gone; the encoder's; or the scanner program's end).
    void Scan(const std::function<void(std::string&& page)>& page);

    // Asks the device to stop the scan as soon as it can; Scan then throws. A scanner program
    // that does not stop within a few seconds is killed.
    void Cancel();

    // Ends the scanner program's run (the device is closed there) and gives up the claim, so that
    // the next job may open it.
    void Close();

private:
    bool GiveUp();

    std::unique_ptr<TOpenedScanner> m_claim;
    std::atomic<bool> m_cancelled = false;
    std::atomic<std::chrono::steady_clock::rep> m_cancelledAt{0};
    // Guards the run's lifetime against Cancel from another thread.
    std::mutex m_mutex;
    std::unique_ptr<TScanHostProcess> m_host;
};

} // namespace vlpt
