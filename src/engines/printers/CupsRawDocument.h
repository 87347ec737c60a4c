// TCupsRawDocument: printer data streamed as it is into a CUPS job, or into a file.
#pragma once

#include "engines/printers/CupsHandles.h"
#include "shell/Owned.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vlpt {

// One raw document of TCupsPrinter. Main thread only, like the printer.
class TCupsRawDocument {
public:
    // A document without a printer: every write fails and it ends with job id 0.
    TCupsRawDocument() = default;
    // Opens the document on `printer`, into `outputFile` instead when one is named (`title` may be
    // empty). A start that fails is not reported here: the writes fail and the job id stays 0. A
    // server that did not answer is named by the first write (and the end), which says more.
    TCupsRawDocument(const std::string& printer, const std::string& outputFile, const std::string& title,
        std::chrono::milliseconds timeout);
    TCupsRawDocument(const TCupsRawDocument&) = delete;
    TCupsRawDocument& operator=(const TCupsRawDocument&) = delete;

    // Sends `count` bytes; false when the document is not open or the server refused them (then
    // `written` is 0). Throws EPrinter when the server stopped answering, now or when it opened.
    bool Write(const void* data, std::size_t count, std::size_t& written);
    // Gives the job up: it is cancelled unless the server stopped answering.
    void Abort();
    // Ends the document: the job's id (0 when none was made). Throws EPrinter when the job could
    // not be finished (it is cancelled unless the server stopped answering).
    std::uint32_t End(bool aborted);

private:
    std::string m_printer;
    std::chrono::milliseconds m_timeout{0};
    std::uint32_t m_jobId = 0;
    cups::THttp m_http;
    bool m_open = false;
    bool m_timedOut = false; // the server stopped answering: it is not asked again
    std::string m_failure;   // why a document that did not open failed, when it says more than a refused write
    std::size_t m_bytes = 0;
    TFileDescriptor m_output;
};

} // namespace vlpt
