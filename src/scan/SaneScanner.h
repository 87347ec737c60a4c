// SANE in the scanner program: the process's one SANE context, and one scanner opened for one job.
#pragma once

#include "scan/ClientScanJobParser.h"
#include "scan/ScannerSource.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vlpt {

// sane_init on construction, sane_exit on destruction: one per process, made before any scanner.
class TSaneSession {
public:
    // Throws TSWException "Twain is not installed." when SANE cannot be initialised.
    TSaneSession();
    ~TSaneSession();
    TSaneSession(const TSaneSession&) = delete;
    TSaneSession& operator=(const TSaneSession&) = delete;

    // The devices SANE finds now, in its order.
    std::vector<TScannerSource> Sources() const;
};

// What the device took, read back after setting its options (empty: it has no such option).
struct TScannerSettings {
    std::string Mode;
    std::string Source;
    double Resolution = 0;
    bool Feeder = false; // pages come until the feeder is empty (or the job's count is reached)
};

// Construction and Scan on one thread; Cancel from any thread, at any time until destruction.
class TSaneScanner {
public:
    // Opens the device `deviceName` and sets its options from the job's parameters: source, mode,
    // depth 8, resolution. An option the device refuses keeps the device's own value. Throws
    // EScanJob "Could not start scan job. " + SANE's reason.
    TSaneScanner(const std::string& deviceName, const TClientScanJobParser& parameters, std::uint64_t maxRawPageSize);
    // Closes the device.
    ~TSaneScanner();
    TSaneScanner(const TSaneScanner&) = delete;
    TSaneScanner& operator=(const TSaneScanner&) = delete;

    // Scans: one page from a flatbed; from a feeder, pages until it is empty, at most the job's
    // "feeder_count" when that is above 0. Each page is encoded as its lines arrive and handed to
    // `page`. Throws EScanJob: "Could not start scan job. " + the reason when the first page does
    // not start, "Could not perform scan job. " + the reason for a failure after that (the
    // device's: jammed, cover open, gone, cancelled; or the encoder's).
    void Scan(const std::function<void(std::string&& page)>& page);

    // Asks the device to stop the scan as soon as it can; Scan then throws.
    void Cancel();

private:
    void Configure();
    std::string ReadPage();
    // Waits until the backend's reader of the last sane_start has had time to start: SANE's
    // reader threads are cancelled asynchronously by sane_cancel, and one cancelled while it
    // starts can leave the loader's lock taken, so that the process hangs.
    void LetTheReaderStart() const;

    TClientScanJobParser m_parameters;
    std::uint64_t m_maxRawPageSize = 0;
    TScannerSettings m_settings;
    bool m_countPages = false;
    std::atomic<bool> m_cancelled = false;
    std::atomic<std::chrono::steady_clock::rep> m_lastStart{0}; // steady_clock ticks of the last sane_start
    std::mutex m_cancelMutex; // one sane_cancel at a time
    void* m_handle = nullptr;
};

} // namespace vlpt
