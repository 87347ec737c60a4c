// The image library's bitmaps as the image engines use them: one decoded image, a page set, and
// the canvas image they are drawn from.
#pragma once

#include "engines/PrintArea.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct FIBITMAP;
struct FIMULTIBITMAP;
typedef struct _cairo_surface cairo_surface_t;

namespace vlpt {

// A file the image engines cannot print; carries the text for the page.
class EImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Pixels ready to be drawn on a canvas at their full resolution; for a JPEG, the file's own bytes
// are what a PDF canvas embeds. Main thread only; move-only.
class TCanvasImage {
public:
    TCanvasImage() = default;
    ~TCanvasImage();
    TCanvasImage(TCanvasImage&& other) noexcept;
    TCanvasImage& operator=(TCanvasImage&& other) noexcept;

    int Width() const;
    int Height() const;
    // Draws the image stretched into `box`, turned as the box says. `cr` is not changed.
    void StretchDraw(cairo_t* cr, const TPageBox& box) const;

private:
    friend class TFreeBitmap;
    explicit TCanvasImage(cairo_surface_t* surface) : m_surface(surface) {}

    cairo_surface_t* m_surface = nullptr;
};

// One decoded image, or a page of a page set (then not owned). Main thread only; move-only.
class TFreeBitmap {
public:
    // Decodes the file, its format found from the content, else from the name. Throws EImageError
    // "Could not load image file." when the library cannot read it, and the too-large text when it
    // has more than `maxPixels` pixels (checked from the header first where the format allows).
    static TFreeBitmap Load(const std::string& path, std::uint64_t maxPixels);

    ~TFreeBitmap();
    TFreeBitmap(TFreeBitmap&& other) noexcept;
    TFreeBitmap& operator=(TFreeBitmap&& other) noexcept;

    unsigned Width() const;
    unsigned Height() const;
    unsigned DotsPerMetreX() const;
    unsigned DotsPerMetreY() const;

    // A grayscale copy (owned).
    TFreeBitmap Grayscale() const;
    // The pixels as a canvas image (sides above the canvas's limit of 32767 pixels are scaled
    // down to it). A JPEG loaded from a file of one or three colour components keeps the file's
    // bytes for the canvas to embed. Throws EImageError when memory for it cannot be had.
    TCanvasImage ToCanvasImage() const;

private:
    friend class TFreeMultiBitmap;
    TFreeBitmap(FIBITMAP* dib, bool owned) : m_dib(dib), m_owned(owned) {}

    FIBITMAP* m_dib = nullptr;
    bool m_owned = true;
    std::shared_ptr<const std::vector<unsigned char>> m_jpeg;
};

// Whether the image library can read the file, its format found as Load finds it.
bool IsReadableImage(const std::string& path);

// The text of an image or page set larger than the pixel limit.
std::string ImageTooLargeText(unsigned width, unsigned height, std::uint64_t maxPixels);

// A multi-page image (TIFF, GIF or ICO) opened read-only, its pages decoded one at a time.
// Main thread only.
class TFreeMultiBitmap {
public:
    static constexpr const char* kLoadFailed = "Could not load TIF file.";

    // A page locked in its set until this ends.
    class TLockedPage {
    public:
        ~TLockedPage();
        TLockedPage(const TLockedPage&) = delete;
        TLockedPage& operator=(const TLockedPage&) = delete;
        const TFreeBitmap& Bitmap() const { return m_bitmap; }

    private:
        friend class TFreeMultiBitmap;
        TLockedPage(FIMULTIBITMAP* set, FIBITMAP* page) : m_set(set), m_bitmap(page, false) {}

        FIMULTIBITMAP* m_set;
        TFreeBitmap m_bitmap;
    };

    // Opens the file when its format (from the content, else the name) is TIFF, GIF or ICO.
    // Throws EImageError kLoadFailed otherwise, when it cannot be opened or has no page.
    explicit TFreeMultiBitmap(const std::string& path);
    ~TFreeMultiBitmap();
    TFreeMultiBitmap(const TFreeMultiBitmap&) = delete;
    TFreeMultiBitmap& operator=(const TFreeMultiBitmap&) = delete;

    int PageCount() const;
    // Page `index` (from 0), decoded. Throws EImageError kLoadFailed when it cannot be read, and
    // the too-large text when it has more than `maxPixels` pixels.
    std::unique_ptr<TLockedPage> LockPage(int index, std::uint64_t maxPixels);

private:
    FIMULTIBITMAP* m_set = nullptr;
};

} // namespace vlpt
