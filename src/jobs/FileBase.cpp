// The common printing procedure.
#include "jobs/FileBase.h"

#include "engines/printers/ArboPrinters.h"
#include "watch/WmiQuery.h"

#include <algorithm>
#include <filesystem>

namespace vlpt {

std::string JobNameCondition(const std::string& name)
{
    std::string escaped;
    for (const char c : name) {
        if (c == '\'' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return "Document LIKE '%" + escaped + "%'";
}

TFileBase::TFileBase(std::string filePath, TPrinter& printer, TJobFileInfo& info)
    : m_manualDuplexPrompt(info.ManualDuplexPrompt())
    , m_info(info)
    , m_filePath(std::move(filePath))
    , m_printer(printer)
{
}

std::uint32_t TFileBase::Print()
{
    std::uint32_t jobId = 0;
    if (m_info.Duplexable()) {
        // The cast is unchecked: Duplexable() may return true only for objects that really are
        // TJobFileInfoDuplexable.
        auto& info = static_cast<TJobFileInfoDuplexable&>(m_info);
        // The default range is stored in the descriptor, so both passes read the same one; five
        // pages give "1-5".
        if (info.Range().empty())
            info.SetRange("1-" + std::to_string(PageCount()));
        else if (!IsValidPageRange(info.Range(), PageCount()))
            throw EJobInvalid(info.FileName() + ": Invalid Page Range");
        jobId = PrintPages(PageList(info.Range(), info.ManualDuplex(), info.Reverse(), TDuplexPass::First));
        if (info.ManualDuplex()) {
            if (m_manualDuplexPrompt)
                m_manualDuplexPrompt(info.DuplexMessage());
            // The second pass overwrites the first pass's id, so the caller gets the job printed
            // last.
            jobId = PrintPages(PageList(info.Range(), info.ManualDuplex(), info.Reverse(), TDuplexPass::Second));
        }
    } else {
        jobId = PrintAll();
    }
    if (jobId == 0)
        jobId = FindJobId();
    return jobId;
}

std::uint32_t TFileBase::PrintAll()
{
    std::vector<std::string> pages;
    const int count = PageCount();
    for (int page = 1; page <= count; ++page)
        pages.push_back(std::to_string(page));
    return PrintPages(pages);
}

std::uint32_t TFileBase::FindJobId()
{
    const std::string name = std::filesystem::path(m_filePath).filename().string();
    try {
        // Searches by file name without its directory, on this device's printer only.
        const auto job = LastSpoolerJobByDocument(name, PrinterDevice().PrinterName(), PrinterDevice().SpoolerTimeout());
        return job ? job->Id : 0;
    } catch (const std::exception&) {
        return 0; // the file is printed; only its job cannot be followed (EWmiQuery, EPrinter)
    }
}

} // namespace vlpt
