// Raw documents of the CUPS back end: a job of format raw whose data is written as it comes.
#include "engines/printers/CupsRawDocument.h"

#include "engines/printers/ArboPrinters.h"
#include "engines/printers/CupsRequests.h"

#include <fcntl.h>
#include <unistd.h>

namespace vlpt {

TCupsRawDocument::TCupsRawDocument(const std::string& printer, const std::string& outputFile, const std::string& title,
    std::chrono::milliseconds timeout)
    : m_printer(printer)
    , m_timeout(timeout)
{
    if (!outputFile.empty()) {
        m_output = TFileDescriptor(::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        m_open = m_output.Valid();
        return;
    }
    m_http = cups::Connect(m_timeout);
    if (!m_http)
        return;
    const char* name = title.empty() ? nullptr : title.c_str();
    const int jobId = cups::CreateJob(m_http.get(), m_printer, name, cups::TOptions());
    if (jobId <= 0) {
        if (cups::TimedOut(m_http.get()))
            m_failure = cups::TimeoutText(m_timeout);
        m_http.reset();
        return;
    }
    if (cupsStartDocument(m_http.get(), m_printer.c_str(), jobId, name, CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
        // A server that did not answer is not asked again: the job it made ends as a document
        // that never arrived.
        const bool timedOut = cups::TimedOut(m_http.get());
        m_http.reset();
        if (timedOut)
            m_failure = cups::TimeoutText(m_timeout);
        else
            cups::CancelJob(m_printer, jobId, m_timeout);
        return;
    }
    m_jobId = static_cast<std::uint32_t>(jobId);
    m_open = true;
}

bool TCupsRawDocument::Write(const void* data, std::size_t count, std::size_t& written)
{
    written = 0;
    if (!m_open) {
        if (!m_failure.empty())
            throw EPrinter(m_failure);
        return false;
    }
    if (count == 0)
        return true;
    if (m_output) {
        const ssize_t n = ::write(m_output.Get(), data, count);
        if (n < 0)
            return false;
        written = static_cast<std::size_t>(n);
        return true;
    }
    if (cupsWriteRequestData(m_http.get(), static_cast<const char*>(data), count) != HTTP_STATUS_CONTINUE) {
        if (!cups::TimedOut(m_http.get()))
            return false;
        m_timedOut = true;
        throw EPrinter(cups::TimeoutText(m_timeout));
    }
    written = count;
    m_bytes += count;
    return true;
}

void TCupsRawDocument::Abort()
{
    if (m_jobId == 0)
        return;
    m_http.reset();
    if (!m_timedOut)
        cups::CancelJob(m_printer, static_cast<int>(m_jobId), m_timeout);
    m_open = false;
}

std::uint32_t TCupsRawDocument::End(bool aborted)
{
    if (!aborted && !m_failure.empty())
        throw EPrinter(m_failure);
    if (aborted || !m_open || !m_http)
        return m_jobId;
    if (m_bytes == 0) {
        // The server refuses a document without data: the job has nothing to print and ends
        // cancelled, under the id it was given.
        m_http.reset();
        cups::CancelJob(m_printer, static_cast<int>(m_jobId), m_timeout);
        return m_jobId;
    }
    const ipp_status_t status = cupsFinishDocument(m_http.get(), m_printer.c_str());
    if (status >= IPP_STATUS_REDIRECTION_OTHER_SITE) {
        const bool timedOut = cups::TimedOut(m_http.get());
        const std::string text = cups::FailureText(m_http.get(), m_timeout);
        m_http.reset();
        if (!timedOut)
            cups::CancelJob(m_printer, static_cast<int>(m_jobId), m_timeout);
        throw EPrinter(text);
    }
    return m_jobId;
}

} // namespace vlpt
