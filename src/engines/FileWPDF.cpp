// PDF printing on poppler: pages drawn by its cairo renderer onto the printer canvas.
#include "engines/FileWPDF.h"

#include "engines/CanvasPages.h"
#include "engines/PrintArea.h"
#include "engines/printers/ArboPrinters.h"
#include "shell/Owned.h"

#include <cairo.h>
#include <poppler.h>

#include <filesystem>

namespace vlpt {

namespace {

using TOwnedPage = TOwned<PopplerPage, g_object_unref>;
using TOwnedText = TOwned<char, g_free>;
using TOwnedError = TOwned<GError, g_error_free>;

// The texts of the loading failures, by the library's error kinds.
const char* LoadErrorText(const GError* error)
{
    if (!error)
        return TFileWPDF::kNoError;
    if (error->domain == G_FILE_ERROR || error->domain == G_IO_ERROR)
        return TFileWPDF::kFileError;
    if (error->domain != POPPLER_ERROR)
        return TFileWPDF::kUnknownError;
    switch (error->code) {
    case POPPLER_ERROR_OPEN_FILE:
        return TFileWPDF::kFileError;
    case POPPLER_ERROR_DAMAGED:
    case POPPLER_ERROR_BAD_CATALOG:
        return TFileWPDF::kFormatError;
    case POPPLER_ERROR_ENCRYPTED:
        // Also what the library reports for a security handler it does not know.
        return TFileWPDF::kPasswordError;
    default:
        return TFileWPDF::kUnknownError;
    }
}

} // namespace

struct TFileWPDF::TDocument {
    TOwned<PopplerDocument, g_object_unref> Document;
};

void TFileWPDF::Register(TEngineTable& table)
{
    table.Register(TFileKind::Pdf, [](TJobFileInfo& file, TPrinter& printer) {
        return std::make_unique<TFileWPDF>(file.FilePath(), printer, static_cast<TJobFilePDFInfo&>(file));
    });
}

TFileWPDF::TFileWPDF(std::string filePath, TPrinter& printer, TJobFilePDFInfo& info)
    : TFileBase(std::move(filePath), printer, info)
    , m_info(info)
    , m_document(std::make_unique<TDocument>())
{
    std::error_code failed;
    const std::filesystem::path path = std::filesystem::absolute(FilePath(), failed);
    if (failed)
        throw EPdfError(kFileError);
    // Opened from its file, which the library reads where it lies (the memory and stream openers
    // of this library version fail or crash on a wrong password).
    GError* error = nullptr;
    const TOwnedText uri(g_filename_to_uri(path.c_str(), nullptr, &error));
    if (!uri) {
        const TOwnedError owned(error);
        throw EPdfError(kFileError);
    }
    const std::string password = m_info.Password();
    m_document->Document.reset(poppler_document_new_from_file(uri.get(), password.empty() ? nullptr : password.c_str(), &error));
    if (!m_document->Document) {
        const TOwnedError owned(error);
        throw EPdfError(LoadErrorText(error));
    }
}

TFileWPDF::~TFileWPDF() = default;

int TFileWPDF::PageCount()
{
    return m_document->Document ? poppler_document_get_n_pages(m_document->Document.get()) : 0;
}

std::uint32_t TFileWPDF::PrintPages(const std::vector<std::string>& pages)
{
    TPrinter& printer = PrinterDevice();
    const TPageImageOptions& options = m_info.Options;
    const PopplerPrintFlags flags = m_info.Annotations ? POPPLER_PRINT_ALL : POPPLER_PRINT_DOCUMENT;
    return PrintCanvasPages(printer, pages, [&](const std::string& entry) {
        const std::optional<int> number = PageNumber(entry);
        const TOwnedPage page(number && *number <= PageCount() ? poppler_document_get_page(m_document->Document.get(), *number - 1) : nullptr);
        if (!page)
            throw EPdfError(kPageError);
        double width = 0;
        double height = 0;
        poppler_page_get_size(page.get(), &width, &height);
        if (!(width > 0 && height > 0))
            throw EPdfError(kPageError);
        const TPageBox box = TPrintArea::Of(printer, CustomPaperSize()).PlacePdfPage(width, height, options);

        cairo_t* cr = printer.Canvas().Handle();
        cairo_save(cr);
        cairo_rectangle(cr, box.X, box.Y, box.Width, box.Height);
        cairo_clip(cr);
        cairo_save(cr);
        MapIntoBox(cr, box, width, height);
        poppler_page_render_for_printing_with_options(page.get(), cr, flags);
        cairo_restore(cr);
        if (options.Grayscale) {
            // White painted in the saturation blend mode keeps each point's luminosity and drops its
            // colour: the page stays vectors and text, and every renderer shows it grey.
            cairo_set_operator(cr, CAIRO_OPERATOR_HSL_SATURATION);
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_paint(cr);
        }
        cairo_restore(cr);
        if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
            throw EPdfError(kPageError);
    });
}

} // namespace vlpt
