// TCupsCanvasDocument: pages drawn with cairo into a PDF file, submitted by the printer at the end.
// Included only by the CUPS back end's own files (it holds cairo objects).
#pragma once

#include "shell/Owned.h"

#include <cairo.h>

#include <string>

namespace vlpt {

struct TPaperItem;

// One canvas document of TCupsPrinter: owns the PDF file, the cairo surface writing into it and
// the context of the page being drawn. Main thread only, like the printer; not movable (the
// surface writes through a pointer to the file).
class TCupsCanvasDocument {
public:
    // Creates the file: `outputFile` when one is named, else a private file that has no name, so
    // that nothing is left behind whatever happens. Throws EPrinter when the file or the surface
    // cannot be made. `title` (may be empty) goes into the PDF's metadata.
    TCupsCanvasDocument(const std::string& printer, const std::string& outputFile, const std::string& title);
    TCupsCanvasDocument(const TCupsCanvasDocument&) = delete;
    TCupsCanvasDocument& operator=(const TCupsCanvasDocument&) = delete;

    const std::string& Printer() const { return m_printer; }
    // The context of the page being drawn; null between pages. Owned by the document.
    cairo_t* Page() const { return m_page.get(); }

    // Starts a page of `paper`'s size, scaled from device pixels (`xScale`, `yScale` points per
    // pixel) with its origin at the work area's corner.
    void StartPage(const TPaperItem& paper, double xScale, double yScale);
    // Shows the page (unless `show` is false) and ends it.
    void EndPage(bool show = true);
    // Ends the page that is open (shown unless aborted) and finishes the PDF. Throws EPrinter with
    // cairo's text when drawing or writing failed, unless aborted.
    void Finish(bool aborted);
    // The file the PDF was written to; stays the document's.
    int Descriptor() const { return m_file.Get(); }

private:
    std::string m_printer;
    // Declared in this order so that the page goes first, then the surface (which may still
    // write), then the file.
    TFileDescriptor m_file;
    TOwned<cairo_surface_t, cairo_surface_destroy> m_surface;
    TOwned<cairo_t, cairo_destroy> m_page;
};

} // namespace vlpt
