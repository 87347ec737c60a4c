// An office document converted by LibreOffice and printed by the PDF engine.
#pragma once

#include "engines/FileWPDF.h"
#include "engines/OfficeConverter.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace vlpt {

// A Word or Excel document that could not be printed; the text is the one the page receives.
class EOfficeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The conversion and the PDF engine over its result, for one printing of one file (both passes of
// manual duplex print the same conversion). Main thread only, like the PDF engine.
class TConvertedPdf {
public:
    static constexpr const char* kMissing = "LibreOffice seems not to be installed in this machine. %s %s: %s";

    // Converts `source` (in the job folder `workFolder`) and loads the PDF for `printer`. Throws
    // EOfficeError `errorPrefix` + the reason when it cannot be converted or loaded, and the
    // kMissing text (a line break, the error's class and its message) when LibreOffice cannot be
    // started.
    TConvertedPdf(const TOfficeSettings& settings, const std::string& source, const std::string& workFolder,
                  TOfficeModule module, const std::string& password, const TJobWaiter& waiter, TPrinter& printer,
                  const std::string& errorPrefix);

    // The loaded PDF's path and engine; the engine prints onto the printer given at creation.
    const std::string& PdfPath() const { return m_pdfPath; }
    TFileWPDF& Engine() { return *m_engine; }

    // kMissing filled in.
    static std::string MissingText(const std::string& className, const std::string& message);

private:
    TOfficeConverter m_converter;
    std::string m_pdfPath;
    TJobFilePDFInfo m_info;
    std::unique_ptr<TFileWPDF> m_engine;
};

} // namespace vlpt
