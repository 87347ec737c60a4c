// Spreadsheets through LibreOffice and the PDF engine.
#include "engines/FileWXLS.h"

namespace vlpt {

// Converts the workbook to PDF when the engine is created and hands printing and page counts to
// the PDF engine inside the conversion, which has to live as long as this object. The registered
// factory holds its own copy of the settings, so the caller's may go. PrintAll turns the
// descriptor's page range into a page list for PrintPages.
void TFileWXLS::Register(TEngineTable& table, const TOfficeSettings& settings)
{
    table.Register(TFileKind::Spreadsheet, [settings](TJobFileInfo& file, TPrinter& printer) {
        return std::make_unique<TFileWXLS>(file.FilePath(), printer, static_cast<TJobFileXLSInfo&>(file), settings);
    });
}

TFileWXLS::TFileWXLS(std::string filePath, TPrinter& printer, TJobFileXLSInfo& info, const TOfficeSettings& settings)
    : TFileBase(std::move(filePath), printer, info)
    , m_info(info)
{
    m_converted = std::make_unique<TConvertedPdf>(settings, FilePath(), info.Folder().empty() ? "." : info.Folder(),
                                                  TOfficeModule::Calc, info.Password(), info.Waiter(), printer, kError);
}

std::uint32_t TFileWXLS::PrintAll()
{
    const int count = PageCount();
    // With 5 pages, a range of 0 to 9 prints 1 to 5, while 4 to 2 and 6 to 9 throw.
    const int from = m_info.FromPage() >= 1 ? m_info.FromPage() : 1;
    const int to = m_info.ToPage() >= 1 ? std::min(m_info.ToPage(), count) : count;
    if (from > count || from > to)
        throw EOfficeError(std::string(kError) + "pages " + std::to_string(from) + " to " + std::to_string(m_info.ToPage())
                           + " are not in the workbook of " + std::to_string(count) + " pages");
    std::vector<std::string> pages;
    for (int page = from; page <= to; ++page)
        pages.push_back(std::to_string(page));
    return PrintPages(pages);
}

std::uint32_t TFileWXLS::PrintPages(const std::vector<std::string>& pages)
{
    // Set at each print rather than at creation, because the paper size is given after the engine
    // exists.
    m_converted->Engine().SetCustomPaperSize(CustomPaperSize());
    return m_converted->Engine().PrintPages(pages);
}

int TFileWXLS::PageCount()
{
    return m_converted->Engine().PageCount();
}

} // namespace vlpt
