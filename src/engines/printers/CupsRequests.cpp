// The IPP requests of the CUPS back end, each on a connection with a time-out.
#include "engines/printers/CupsRequests.h"

#include "engines/printers/ArboPrinters.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vlpt::cups {

std::string PrinterUri(const std::string& name)
{
    char uri[HTTP_MAX_URI];
    // HTTP_URI_CODING_ALL percent-encodes the parts, so a queue named "My Printer" becomes
    // ".../printers/My%20Printer" instead of an invalid URI.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
        name.c_str());
    return uri;
}

std::string FailureText(http_t* http, std::chrono::milliseconds timeout)
{
    return TimedOut(http) ? TimeoutText(timeout) : LastErrorText();
}

int CreateJob(http_t* http, const std::string& printer, const char* title, const TOptions& options)
{
    TIpp request(ippNewRequest(IPP_OP_CREATE_JOB));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, PrinterUri(printer).c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    if (title)
        ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title);
    // The same options are encoded twice because each call only takes those that belong to its
    // group: first the operation attributes, then the job attributes.
    cupsEncodeOptions2(request.get(), options.Count(), options.Data(), IPP_TAG_OPERATION);
    cupsEncodeOptions2(request.get(), options.Count(), options.Data(), IPP_TAG_JOB);
    // cupsDoRequest frees the request itself, so ownership is released to it; keeping it in the
    // TIpp would free it twice.
    TIpp response(cupsDoRequest(http, request.release(), ("/printers/" + printer).c_str()));
    if (!response || cupsLastError() >= IPP_STATUS_REDIRECTION_OTHER_SITE)
        return 0;
    // ippGetInteger answers 0 for a missing attribute, so a reply without a job-id counts as a
    // failure as well.
    return ippGetInteger(ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER), 0);
}

void RequireQueue(http_t* http, const std::string& printer, std::chrono::milliseconds timeout)
{
    TIpp request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, PrinterUri(printer).c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    // One small attribute is enough: the reply's content is not read, only whether the server
    // answered with success.
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    TIpp response(cupsDoRequest(http, request.release(), "/"));
    if (!response || cupsLastError() >= IPP_STATUS_REDIRECTION_OTHER_SITE)
        throw EPrinter("OpenPrinter exception : " + FailureText(http, timeout));
}

void CancelJob(const std::string& printer, int jobId, std::chrono::milliseconds timeout)
{
    if (THttp http = Connect(timeout))
        cupsCancelJob2(http.get(), printer.c_str(), jobId, 0);
}

std::uint32_t SubmitJob(const std::string& printer, const char* title, int fd, const char* format, const TOptions& options,
    std::chrono::milliseconds timeout)
{
    // Rewinding comes before the connection, so a descriptor that cannot seek, such as a pipe,
    // fails before a job exists that would need cancelling.
    if (::lseek(fd, 0, SEEK_SET) < 0)
        throw EPrinter(std::string("Could not read the document file: ") + std::strerror(errno));

    THttp http = Connect(timeout);
    if (!http)
        throw EPrinter(LastErrorText());
    const int jobId = CreateJob(http.get(), printer, title, options);
    if (jobId <= 0)
        throw EPrinter(FailureText(http.get(), timeout));
    // Both ways out of this lambda throw, so the code after a call to it runs only when the step
    // succeeded.
    const auto fail = [&]() {
        // A server that did not answer is not asked again to cancel.
        const bool timedOut = TimedOut(http.get());
        // The error is read out before the connection is closed and before CancelJob, whose own
        // requests would replace the last error.
        const bool unsupported = cupsLastError() == IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED;
        const std::string text = FailureText(http.get(), timeout);
        http.reset();
        // A refused type leaves the job held: cancelled, so that nothing waits in the queue.
        if (!timedOut)
            CancelJob(printer, jobId, timeout);
        if (unsupported)
            throw EPrinterFormat(text);
        throw EPrinter(text);
    };
    if (cupsStartDocument(http.get(), printer.c_str(), jobId, title, format, 1) != HTTP_STATUS_CONTINUE)
        fail();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal has lost nothing and is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const std::string text = std::string("Could not read the document file: ") + std::strerror(errno);
            // The half-sent document is dropped with its connection, and the job is cancelled on a
            // new one.
            http.reset();
            CancelJob(printer, jobId, timeout);
            throw EPrinter(text);
        }
        if (n == 0)
            break;
        if (cupsWriteRequestData(http.get(), buffer, static_cast<std::size_t>(n)) != HTTP_STATUS_CONTINUE)
            fail();
    }
    // Statuses below this value are successes, including those that report ignored attributes, so
    // they still give the job's id.
    if (cupsFinishDocument(http.get(), printer.c_str()) >= IPP_STATUS_REDIRECTION_OTHER_SITE)
        fail();
    return static_cast<std::uint32_t>(jobId);
}

} // namespace vlpt::cups
