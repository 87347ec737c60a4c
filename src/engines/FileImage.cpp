// Single-image printing.
#include "engines/FileImage.h"

#include "engines/FreeBitmap.h"
#include "engines/PrintArea.h"
#include "engines/printers/ArboPrinters.h"
#include "shell/Limits.h"

namespace vlpt {

// Decodes one picture completely before it touches the printer, so a file that cannot be loaded
// fails with no document begun. Raw mode and orientation are set next, a document is begun unless
// the caller already has one open, and the print area turns pixel size, resolution and name tokens
// into the box the picture is stretched into. Printing by page list ignores the list and takes the
// same path.
void TFileImage::Register(TEngineTable& table, const TLimits& limits)
{
    table.Register(TFileKind::Image, [maxPixels = limits.MaxImagePixels](TJobFileInfo& file, TPrinter& printer) {
        return std::make_unique<TFileImage>(file.FilePath(), printer, file, maxPixels);
    });
}

TFileImage::TFileImage(std::string filePath, TPrinter& printer, TJobFileInfo& info, std::uint64_t maxPixels)
    : TFileBase(std::move(filePath), printer, info)
    , m_maxPixels(maxPixels)
{
}

std::uint32_t TFileImage::PrintAll()
{
    unsigned pixelWidth = 0;
    unsigned pixelHeight = 0;
    unsigned dotsPerMetreX = 0;
    unsigned dotsPerMetreY = 0;
    TCanvasImage image;
    {
        // The decoded bitmap goes as soon as the canvas has its copy: a photo is large.
        const TFreeBitmap bitmap = TFreeBitmap::Load(FilePath(), m_maxPixels);
        pixelWidth = bitmap.Width();
        pixelHeight = bitmap.Height();
        dotsPerMetreX = bitmap.DotsPerMetreX();
        dotsPerMetreY = bitmap.DotsPerMetreY();
        image = bitmap.ToCanvasImage();
    }
    const TImageTokens tokens = ReadImageTokens(FilePath());

    TPrinter& printer = PrinterDevice();
    // Read before BeginDoc, this records who owns the document: one begun here is aborted or ended
    // here, while a caller's stays open on success and on failure.
    const bool wasPrinting = printer.Printing();
    // TFileRAW switches this mode on and does not itself switch it back.
    printer.SetRawMode(false);
    // 'L' gives 1 and another token 0; without a token the printer keeps its orientation. It comes
    // before the area is measured, which depends on it.
    if (tokens.Orientation)
        printer.SetOrientation(tokens.Orientation == 'L' ? 1 : 0);
    if (!wasPrinting)
        printer.BeginDoc();
    try {
        const TPrintArea area = TPrintArea::Of(printer, CustomPaperSize());
        const auto [width, height] = area.NaturalSize(pixelWidth, pixelHeight, dotsPerMetreX, dotsPerMetreY);
        image.StretchDraw(printer.Canvas().Handle(), area.PlaceImage(width, height, tokens));
    } catch (...) {
        if (!wasPrinting && printer.Printing())
            printer.Abort();
        throw;
    }
    return wasPrinting ? 0 : printer.EndDoc();
}

std::uint32_t TFileImage::PrintPages(const std::vector<std::string>&)
{
    return PrintAll();
}

} // namespace vlpt
