// Page-set printing.
#include "engines/FileWTIF.h"

#include "engines/CanvasPages.h"
#include "engines/FreeBitmap.h"
#include "engines/PrintArea.h"
#include "engines/printers/ArboPrinters.h"
#include "shell/Limits.h"

namespace vlpt {

// Prints chosen pages of a multi-page image file that the constructor opens and the engine keeps
// open. For each list entry the callback locks and decodes one page, sizes it from its own pixels
// and resolution, and draws a canvas copy, in grey if asked, into the box the print area gives.
void TFileWTIF::Register(TEngineTable& table, const TLimits& limits)
{
    table.Register(TFileKind::Tiff, [maxPixels = limits.MaxImagePixels](TJobFileInfo& file, TPrinter& printer) {
        return std::make_unique<TFileWTIF>(file.FilePath(), printer, static_cast<TJobFileTIFInfo&>(file), maxPixels);
    });
}

TFileWTIF::TFileWTIF(std::string filePath, TPrinter& printer, TJobFileTIFInfo& info, std::uint64_t maxPixels)
    : TFileBase(std::move(filePath), printer, info)
    , m_info(info)
    , m_pages(std::make_unique<TFreeMultiBitmap>(FilePath()))
    , m_maxPixels(maxPixels)
{
}

TFileWTIF::~TFileWTIF() = default;

int TFileWTIF::PageCount()
{
    return m_pages ? m_pages->PageCount() : 0;
}

std::uint32_t TFileWTIF::PrintPages(const std::vector<std::string>& pages)
{
    TPrinter& printer = PrinterDevice();
    const TPageImageOptions& options = m_info.Options;
    return PrintCanvasPages(printer, pages, [&](const std::string& entry) {
        const std::optional<int> number = PageNumber(entry);
        if (!number)
            throw EImageError(TFreeMultiBitmap::kLoadFailed);
        // List entries count from 1 and LockPage from 0, so entry "3" locks index 2. The lock has
        // to live until the canvas copy is made, because `page` refers to the bitmap inside it.
        const auto locked = m_pages->LockPage(*number - 1, m_maxPixels);
        const TFreeBitmap& page = locked->Bitmap();
        const TPrintArea area = TPrintArea::Of(printer, CustomPaperSize());
        const auto [width, height] = area.NaturalSize(page.Width(), page.Height(), page.DotsPerMetreX(), page.DotsPerMetreY());
        const TPageBox box = area.PlacePageSetPage(width, height, options);
        // The grey version is a temporary that lasts just long enough to be copied; the locked
        // page keeps its colours.
        const TCanvasImage image = options.Grayscale ? page.Grayscale().ToCanvasImage() : page.ToCanvasImage();
        image.StretchDraw(printer.Canvas().Handle(), box);
    });
}

} // namespace vlpt
