// Files printed by the spooler's own filters.
#include "engines/FileGeneric.h"

#include "engines/ContentType.h"
#include "engines/ConvertedPdf.h"
#include "engines/printers/ArboPrinters.h"
#include "shell/Text.h"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace vlpt {

// Hands a file to the print queue, converting it to PDF first when its extension is an office one
// and otherwise checking its content type. The registered factories build the engines with the
// settings they captured. Printing chosen pages takes the same path as printing everything.
void TFileGeneric::Register(TEngineTable& table, const TOfficeSettings& settings)
{
    // The settings are captured by value, so the factory does not depend on the caller's object
    // staying alive.
    table.Register(TFileKind::Generic, [settings](TJobFileInfo& file, TPrinter& printer) {
        return std::make_unique<TFileGeneric>(file.FilePath(), printer, file, settings);
    });
    table.Register(TFileKind::DocumentGeneric, [settings](TJobFileInfo& file, TPrinter& printer) {
        return std::make_unique<TFileDocumentGeneric>(file.FilePath(), printer, file, settings);
    });
}

TFileGeneric::TFileGeneric(std::string filePath, TPrinter& printer, TJobFileInfo& info, TOfficeSettings settings)
    : TFileBase(std::move(filePath), printer, info)
    , m_settings(std::move(settings))
{
}

bool TFileGeneric::IsOfficeFileName(const std::string& fileName)
{
    // Kept in lower case with the dot, because the extension is lowered before the search.
    static const char* const kOffice[] = {".doc",  ".docx", ".docm", ".dot",  ".dotx", ".rtf",  ".odt",  ".ott",
                                          ".fodt", ".xls",  ".xlsx", ".xlsm", ".xlt",  ".xltx", ".ods",  ".ots",
                                          ".fods", ".ppt",  ".pps",  ".pptx", ".ppsx", ".pot",  ".potx", ".odp",
                                          ".otp",  ".fodp", ".odg",  ".fodg"};
    // Only the last extension counts: "Report.DOCX" gives ".docx" and matches, "a.odt.gz" gives
    // ".gz" and does not. A name without a dot gives an empty text, which is not in the list.
    const std::string extension = AsciiLower(std::filesystem::path(fileName).extension().string());
    return std::find(std::begin(kOffice), std::end(kOffice), extension) != std::end(kOffice);
}

namespace {

// The content's type; empty when it cannot be told, and the spooler types the file alone.
std::string ContentTypeOrEmpty(const std::string& path)
{
    try {
        return TContentType::OfFile(path);
    } catch (const std::runtime_error&) {
        // An empty type differs from kUnknown, so PrintAll does not refuse the file and still
        // submits it.
        return {};
    }
}

} // namespace

std::uint32_t TFileGeneric::PrintAll()
{
    TPrinter& printer = PrinterDevice();
    // Declared outside the try block so that the converter lives until the last copy has been
    // submitted.
    std::optional<TOfficeConverter> converter;
    std::string path = FilePath();
    // Stays empty for a file sent as it is, even when its type was found; only a converted file is
    // submitted with a named format.
    std::string format;
    if (IsOfficeFileName(Info().FileName())) {
        // A descriptor without a folder means the current directory.
        const std::string folder = Info().Folder().empty() ? "." : Info().Folder();
        try {
            converter.emplace(m_settings, folder);
            path = converter->Convert(FilePath(), TOfficeModule::Writer, {}, Info().Waiter());
        } catch (const EOfficeMissing& error) {
            throw EOfficeError(TConvertedPdf::MissingText("EOfficeMissing", error.what()));
        } catch (const EOfficeFailed& error) {
            throw EOfficeError(kConversionError + std::string(error.what()));
        }
        format = "application/pdf";
    } else if (const std::string type = ContentTypeOrEmpty(FilePath()); type == TContentType::kUnknown) {
        // The spooler takes bytes it cannot type as raw data and reports them printed: refused here.
        throw EJobNotSupported(Info().FileName() + ": This file cannot be printed: neither LibreOffice nor the "
                               "printer's filters take its type (" + type + ")");
    }
    // Each copy is a job of its own, as a program handed the file would print it.
    std::uint32_t jobId = 0;
    // A count of zero or less still prints once.
    const int copies = std::max(1, printer.Copies());
    for (int copy = 0; copy < copies; ++copy) {
        try {
            // Each pass overwrites the id, so three copies make three jobs and the third one's id
            // is returned. A failure on a later copy does not withdraw those already submitted.
            jobId = printer.SubmitFile(path, format);
        } catch (const EPrinterFormat& error) {
            throw EJobNotSupported(Info().FileName() + ": This file cannot be printed: neither LibreOffice nor the "
                                   "printer's filters take its type (" + error.what() + ")");
        }
    }
    return jobId;
}

std::uint32_t TFileGeneric::PrintPages(const std::vector<std::string>&)
{
    // The page list is ignored: the file is submitted whole, and PageCount reports it as a single
    // page.
    return PrintAll();
}

} // namespace vlpt
