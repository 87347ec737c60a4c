// Word processor documents through LibreOffice and the PDF engine.
#include "engines/FileWDOC.h"

namespace vlpt {

// Converts the document while the engine is being constructed, then passes page counts and
// printing on to the PDF engine that holds the result. The factory keeps its own copy of the
// settings, and its cast requires every descriptor of this file kind to be a TJobFileDOCInfo.
void TFileWDOC::Register(TEngineTable& table, const TOfficeSettings& settings)
{
    table.Register(TFileKind::WordProcessor, [settings](TJobFileInfo& file, TPrinter& printer) {
        return std::make_unique<TFileWDOC>(file.FilePath(), printer, static_cast<TJobFileDOCInfo&>(file), settings);
    });
}

TFileWDOC::TFileWDOC(std::string filePath, TPrinter& printer, TJobFileDOCInfo& info, const TOfficeSettings& settings)
    : TFileBase(std::move(filePath), printer, info)
{
    m_converted = std::make_unique<TConvertedPdf>(settings, FilePath(), info.Folder().empty() ? "." : info.Folder(),
                                                  TOfficeModule::Writer, info.Password(), info.Waiter(), printer, kError);
}

std::uint32_t TFileWDOC::PrintPages(const std::vector<std::string>& pages)
{
    // The inner engine places pages by its own paper size, so this engine's is handed over before
    // each print.
    m_converted->Engine().SetCustomPaperSize(CustomPaperSize());
    return m_converted->Engine().PrintPages(pages);
}

int TFileWDOC::PageCount()
{
    return m_converted->Engine().PageCount();
}

} // namespace vlpt
