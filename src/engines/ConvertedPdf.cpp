// Conversion, then the PDF engine.
#include "engines/ConvertedPdf.h"

#include <filesystem>

namespace vlpt {

// Converts an office document to PDF, describes the result to the PDF engine and loads it there,
// all within the constructor. Failures of the three expected kinds leave as one error type, worded
// for the page; MissingText builds the wording used when LibreOffice is missing.
std::string TConvertedPdf::MissingText(const std::string& className, const std::string& message)
{
    std::string text = kMissing;
    // Each pass fills the first "%s" still left, so the order of the values is the order in the
    // text: line break, class, message.
    for (const std::string& value : {std::string("\r\n"), className, message})
        text.replace(text.find("%s"), 2, value);
    return text;
}

TConvertedPdf::TConvertedPdf(const TOfficeSettings& settings, const std::string& source, const std::string& workFolder,
                             TOfficeModule module, const std::string& password, const TJobWaiter& waiter,
                             TPrinter& printer, const std::string& errorPrefix)
    : m_converter(settings, workFolder)
{
    try {
        m_pdfPath = m_converter.Convert(source, module, password, waiter);
        const std::filesystem::path pdf(m_pdfPath);
        // The folder keeps a trailing slash and the name goes separately: "/a/b.pdf" becomes "/a/"
        // and "b.pdf".
        m_info.SetFolder(pdf.parent_path().string() + "/");
        m_info.SetFileName(pdf.filename().string());
        // The document's own page size, as the office application prints it.
        m_info.Options.Sizing = 0;
        // The engine is given m_info by reference; as the last member declared it is destroyed
        // first, before the descriptor.
        m_engine = std::make_unique<TFileWPDF>(m_pdfPath, printer, m_info);
    } catch (const EOfficeMissing& error) {
        throw EOfficeError(MissingText("EOfficeMissing", error.what()));
    } catch (const EOfficeFailed& error) {
        throw EOfficeError(errorPrefix + error.what());
    } catch (const EPdfError& error) {
        throw EOfficeError(errorPrefix + error.what());
    }
}

} // namespace vlpt
