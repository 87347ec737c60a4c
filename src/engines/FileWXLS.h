// The spreadsheet engine: the workbook converted to PDF by LibreOffice, its pages "from_page" to
// "to_page" printed by the PDF engine.
#pragma once

#include "engines/ConvertedPdf.h"
#include "jobs/FileBase.h"
#include "jobs/JobFileInfoFactory.h"

#include <memory>

namespace vlpt {

// Main thread only (the printer device is). Converts once at creation.
class TFileWXLS final : public TFileBase {
public:
    static constexpr const char* kError = "Error on printing Excel sheet: ";

    // Makes this the engine of spreadsheet files.
    static void Register(TEngineTable& table, const TOfficeSettings& settings);

    // Converts the workbook, opened with the descriptor's password when it has one. `printer` and
    // `info` are not owned and outlive the engine. Throws EOfficeError: kError + the reason, or
    // the text for LibreOffice missing.
    TFileWXLS(std::string filePath, TPrinter& printer, TJobFileXLSInfo& info, const TOfficeSettings& settings);

    // Pages "from_page" to "to_page" of the converted workbook (each 0: from the first, to the
    // last; a "to_page" past the end: to the last) as one job; its job id. Throws EOfficeError when
    // "from_page" is past the last page or after "to_page".
    std::uint32_t PrintAll() override;
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
    int PageCount() override;

protected:
    // The PDF engine's document gives the job id.
    std::uint32_t FindJobId() override { return 0; }

private:
    TJobFileXLSInfo& m_info;
    std::unique_ptr<TConvertedPdf> m_converted;
};

} // namespace vlpt
