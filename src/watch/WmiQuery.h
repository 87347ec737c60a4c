// WmiQuery: the printer and print-job query helper, answered from the CUPS server's attributes.
#pragma once

#include "watch/WmiValue.h"
#include "watch/WqlCondition.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlpt {

// The objects of `className` ("Win32_Printer" or "Win32_PrintJob") that satisfy `condition`
// (a WQL condition; empty selects all), with the named properties; an empty list or "*" gives every
// property. Any thread (each query uses a server connection of its own). A server that keeps any
// request waiting longer than `timeout` fails the query. Throws EWmiQuery.
std::vector<TWmiObject> WmiQueryObjects(const std::string& className, const std::vector<std::string>& properties,
    const std::string& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The "Win32_Printer" object of the one queue called `name`, every property in class order, read
// with one request for that queue; nothing when the server has no such queue. Any thread.
// Throws EWmiQuery when the server cannot be reached or does not answer within `timeout`.
std::optional<TWmiObject> WmiPrinterObject(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The same, as rows of "name=value" texts, one entry per requested property, in request order.
std::vector<std::vector<std::string>> WmiQuery(const std::string& className, const std::vector<std::string>& properties,
    const std::string& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A job in the spooler (not yet completed), as the typed lookups give it.
struct TSpoolerJob {
    std::uint32_t Id = 0;
    std::string Document; // the job's document name; empty when it has none
    std::string Printer;  // the queue it is on
};

// The spooler job with that id; nothing when the spooler has no such job or it has completed.
// Any thread. Throws EWmiQuery when the server cannot be reached or does not answer in time.
std::optional<TSpoolerJob> SpoolerJobById(std::uint32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The last job, in the spooler's order, whose document name contains `name` (letter case
// ignored, as the job class's queries compare) on the queue `printer` (an instance's queue:
// "PDF/draft" means "PDF"; empty: any queue); nothing when none does or `name` is empty. Any
// thread. Throws EWmiQuery when the server cannot be reached or does not answer in time.
std::optional<TSpoolerJob> LastSpoolerJobByDocument(const std::string& name, const std::string& printer,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace vlpt
