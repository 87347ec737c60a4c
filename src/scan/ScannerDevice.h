// One scan job's scanner: opened by name, set up from the job's parameters, scanned page by page.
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

// What the device took, read back after setting its options (empty: it has no such option).
struct TScannerSettings {
    std::string Mode;
    std::string Source;
    double Resolution = 0;
    bool Feeder = false; // pages come until the feeder is empty (or the job's count is reached)
};

// Construction on the main thread; Scan on one worker thread; Cancel from any thread while Scan
// runs; Close from the thread that scans, or whoever owns it once Scan has returned.
class TScannerDevice {
public:
    // Opens the scanner named `parameters.ScannerName()` (exactly) and sets its options: source,
    // mode, depth 8, resolution. An option the device refuses keeps the device's own value.
    // Throws EScanJob "Could not start scan job. " + the reason.
    TScannerDevice(TScannersWatcher& scanners, const TClientScanJobParser& parameters, std::uint64_t maxRawPageSize);
    ~TScannerDevice();
    TScannerDevice(const TScannerDevice&) = delete;
    TScannerDevice& operator=(const TScannerDevice&) = delete;

    // Scans: one page from a flatbed; from a feeder, pages until it is empty, at most the job's
    // "feeder_count" when that is above 0. Each page is encoded as its lines arrive and handed to
    // `page`. Throws EScanJob: "Could not start scan job. " + the reason when the first page does
    // not start, "Could not perform scan job. " + the reason for a failure after that (the
    // device's: jammed, cover open, gone; or the encoder's).
    void Scan(const std::function<void(std::string&& page)>& page);

    // Asks the device to stop the scan as soon as it can; Scan then throws.
    void Cancel();

    // Closes the device and gives up its claim, so that the next job may open it.
    void Close();

private:
    void Configure();
    std::string ReadPage();
    // Waits until the backend's reader of the last sane_start has had time to start: SANE's
    // reader threads are cancelled asynchronously by sane_cancel, and one cancelled while it
    // starts leaves the loader's lock taken, so that every later thread start of the process hangs.
    void LetTheReaderStart() const;

    TScannersWatcher& m_scanners;
    TClientScanJobParser m_parameters;
    std::uint64_t m_maxRawPageSize = 0;
    TScannerSettings m_settings;
    bool m_countPages = false;
    std::atomic<bool> m_cancelled = false;
    std::atomic<std::chrono::steady_clock::rep> m_lastStart{0}; // steady_clock ticks of the last sane_start
    // Guards the handle's lifetime against Cancel from another thread.
    std::mutex m_mutex;
    std::unique_ptr<TOpenedScanner> m_scanner;
    void* m_handle = nullptr; // m_scanner's, kept while Scan runs
};

} // namespace vlpt
