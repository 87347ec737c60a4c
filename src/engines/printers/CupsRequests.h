// The IPP requests of the CUPS back end: job creation, the queue check, cancelling, submitting a file.
#pragma once

#include "engines/printers/CupsHandles.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace vlpt::cups {

// The queue's URI on the configured server ("ipp://localhost:PORT/printers/NAME").
std::string PrinterUri(const std::string& name);

// What went wrong with the last request on `http`: the time-out, else the server's message.
std::string FailureText(http_t* http, std::chrono::milliseconds timeout);

// Creates a job with the options as its attributes (`title` may be null); its id, 0 on failure.
// (cupsCreateJob would first look the destination up, and a lookup the server does not answer
// goes on to search the network on a connection of libcups' own that has no time-out.)
int CreateJob(http_t* http, const std::string& printer, const char* title, const TOptions& options);

// Whether the server answers for the queue: cupsGetNamedDest goes on to search the network for a
// name the server does not answer for, on a connection of libcups' own without a time-out, so the
// server is asked first. Throws EPrinter with the failure.
void RequireQueue(http_t* http, const std::string& printer, std::chrono::milliseconds timeout);

// Cancels a job on a connection of its own; a server that does not answer is left alone.
void CancelJob(const std::string& printer, int jobId, std::chrono::milliseconds timeout);

// Sends the whole of `fd` (read from its start; it stays the caller's) as one job of `format` with
// `options`, on a connection of its own; the job's id. Throws EPrinterFormat when the server refuses
// the format, EPrinter for any other failure; a job that was made is cancelled then, unless the
// server stopped answering.
std::uint32_t SubmitJob(const std::string& printer, const char* title, int fd, const char* format, const TOptions& options,
    std::chrono::milliseconds timeout);

} // namespace vlpt::cups
