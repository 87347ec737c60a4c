// TCupsWmiSource: the printer and print-job query objects, answered from the CUPS server's IPP
// attributes. Included only by the query helper's .cpp file.
#pragma once

#include "engines/printers/CupsHandles.h"
#include "watch/WmiQuery.h"
#include "watch/WmiValue.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vlpt {

// One query's connection to the server: every request on it gives up after the time-out. One
// thread (the query's); made and dropped per query.
class TCupsWmiSource {
public:
    // Connects. Throws EWmiQuery with the server's message when it cannot be reached.
    explicit TCupsWmiSource(std::chrono::milliseconds timeout);

    // Every queue's "Win32_Printer" object, all properties in class order. Throws EWmiQuery.
    std::vector<TWmiObject> Printers() const;
    // One queue's object, read with one request for it; nothing when there is no such queue.
    // Throws EWmiQuery when the server does not answer.
    std::optional<TWmiObject> PrinterNamed(const std::string& name) const;
    // The "Win32_PrintJob" object of every job in the spooler (not yet completed). Throws EWmiQuery.
    std::vector<TWmiObject> PrintJobs() const;
    // The same jobs, typed, in the server's order. Throws EWmiQuery.
    std::vector<TSpoolerJob> SpoolerJobs() const;

    // For the source's own requests.
    http_t* Http() const { return m_http.get(); }
    // What went wrong with the last request: the time-out, else the server's message.
    std::string FailureText() const;
    bool TimedOut() const;

private:
    std::chrono::milliseconds m_timeout;
    cups::THttp m_http;
};

} // namespace vlpt
