// Canvas documents of the CUPS back end: a cairo PDF surface streaming into a file descriptor.
#include "engines/printers/CupsCanvasDocument.h"

#include "engines/printers/ArboPrinters.h"

#include <cairo-pdf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vlpt {

namespace {

std::string TempFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the path would start at the root folder.
    return tmp && *tmp ? tmp : "/tmp";
}

cairo_status_t WriteToFile(void* closure, const unsigned char* data, unsigned int length)
{
    // The closure is the address of the document's m_file, which therefore has to stay in place
    // while the surface exists.
    const int fd = static_cast<const TFileDescriptor*>(closure)->Get();
    while (length > 0) {
        // One call may take only part of the data: of 1000 bytes with 600 taken, the loop goes on
        // with the remaining 400.
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            // Interrupted before any byte was written, so the same data is tried again.
            if (errno == EINTR)
                continue;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        data += n;
        length -= static_cast<unsigned int>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

TCupsCanvasDocument::TCupsCanvasDocument(const std::string& printer, const std::string& outputFile, const std::string& title)
    : m_printer(printer)
{
    if (!outputFile.empty()) {
        m_file = TFileDescriptor(::open(outputFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    } else {
        std::string path = TempFolder() + "/vlpt-canvas-XXXXXX";
        // Replaces the X characters inside `path` itself, so the unlink below removes the real
        // name; the open descriptor keeps the data.
        m_file = TFileDescriptor(::mkostemp(path.data(), O_CLOEXEC));
        if (m_file)
            ::unlink(path.c_str());
    }
    if (!m_file)
        throw EPrinter(std::string("Could not create the document file: ") + std::strerror(errno));
    // 612 by 792 is only a starting size; StartPage() sets the real one before anything is drawn.
    m_surface.reset(cairo_pdf_surface_create_for_stream(WriteToFile, &m_file, 612, 792));
    if (cairo_surface_status(m_surface.get()) != CAIRO_STATUS_SUCCESS)
        throw EPrinter(cairo_status_to_string(cairo_surface_status(m_surface.get())));
    if (!title.empty())
        cairo_pdf_surface_set_metadata(m_surface.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
}

void TCupsCanvasDocument::StartPage(const TPaperItem& paper, double xScale, double yScale)
{
    // The page follows the paper and orientation as they are now, so changes between pages apply.
    cairo_pdf_surface_set_size(m_surface.get(), paper.PhysicalRect.Width() * xScale, paper.PhysicalRect.Height() * yScale);
    m_page.reset(cairo_create(m_surface.get()));
    // Scaling comes first so that the offset counts in device pixels: at 0.24 points per pixel, a
    // Left of 100 moves the origin 24 points, not 100.
    cairo_scale(m_page.get(), xScale, yScale);
    cairo_translate(m_page.get(), paper.WorkRect.Left, paper.WorkRect.Top);
}

void TCupsCanvasDocument::EndPage(bool show)
{
    // Makes a second call harmless, so Finish() can follow a page already ended.
    if (!m_page)
        return;
    if (show)
        cairo_show_page(m_page.get());
    m_page.reset();
}

void TCupsCanvasDocument::Finish(bool aborted)
{
    EndPage(!aborted);
    // Writes out the rest of the PDF, so the status is read only afterwards to include failures of
    // these last writes.
    cairo_surface_finish(m_surface.get());
    const cairo_status_t status = cairo_surface_status(m_surface.get());
    if (!aborted && status != CAIRO_STATUS_SUCCESS)
        throw EPrinter(cairo_status_to_string(status));
}

} // namespace vlpt
