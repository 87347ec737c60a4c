// The word processor engine: the document converted to PDF by LibreOffice, its pages printed by
// the PDF engine.
#pragma once

#include "engines/ConvertedPdf.h"
#include "jobs/FileBase.h"
#include "jobs/JobFileInfoFactory.h"

#include <memory>

namespace vlpt {

// Main thread only (the printer device is). Converts once at creation; both passes of manual
// duplex print that one conversion.
class TFileWDOC final : public TFileBase {
public:
    static constexpr const char* kError = "Error on printing Word doc: ";

    // Makes this the engine of word processor files.
    static void Register(TEngineTable& table, const TOfficeSettings& settings);

    // Converts the document, opened with the descriptor's password when it has one. `printer` and
    // `info` are not owned and outlive the engine. Throws EOfficeError: kError + the reason, or
    // the text for LibreOffice missing.
    TFileWDOC(std::string filePath, TPrinter& printer, TJobFileDOCInfo& info, const TOfficeSettings& settings);

    // The converted document's pages, in list order, as one job of the PDF engine: its job id.
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
    // The converted document's page count.
    int PageCount() override;

protected:
    // The PDF engine's document gives the job id; a name look-up would only find another job.
    std::uint32_t FindJobId() override { return 0; }

private:
    std::unique_ptr<TConvertedPdf> m_converted;
};

} // namespace vlpt
