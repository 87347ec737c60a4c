// FreeImage bitmaps, page sets and their canvas images.
#include "engines/FreeBitmap.h"

#include "shell/Owned.h"

#include <FreeImage.h>
#include <cairo.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

namespace vlpt {

namespace {

// Decodes image files through FreeImage and turns them into cairo surfaces that can be stretched
// into a box on a page. A single image goes through Load, optionally Grayscale, then ToCanvasImage
// and StretchDraw; pages of a set come from LockPage as bitmaps their lock holds, and follow the
// same path. Pixel counts are checked against the caller's limit before a bitmap is handed out.
// Library handles are wrapped as soon as they are obtained, so a throw on the way releases them.
// The original bytes of a suitable JPEG travel beside its pixels, for the document to embed.
constexpr const char* kImageLoadFailed = "Could not load image file.";
// The largest side of a cairo image surface.
constexpr unsigned kMaxSurfaceSide = 32767;

using TOwnedBitmap = TOwned<FIBITMAP, FreeImage_Unload>;

// libtiff writes every warning and some notes on decoded tags to standard error unless told not
// to; the image library reports what matters through its own results.
void QuietLibraries()
{
    // The libtiff handlers are global to the process, so setting them once is enough. Both ways of
    // opening a file call this before they touch it.
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
    });
}

// The file's format from its content, else from its name; unknown when it cannot be read.
FREE_IMAGE_FORMAT ReadableFormat(const std::string& path)
{
    FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
    if (format == FIF_UNKNOWN)
        format = FreeImage_GetFIFFromFilename(path.c_str());
    // A format the library knows but can only write counts as unknown too, so callers need to test
    // for one value only.
    if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format))
        return FIF_UNKNOWN;
    return format;
}

void CheckPixels(unsigned width, unsigned height, std::uint64_t maxPixels)
{
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass. An image of
    // exactly maxPixels pixels is accepted.
    if (static_cast<std::uint64_t>(width) * height > maxPixels)
        throw EImageError(ImageTooLargeText(width, height, maxPixels));
}

// Null when the file cannot be opened or reading breaks off. Load then simply keeps no JPEG bytes
// and the image is drawn from its pixels, so this is not an error.
std::shared_ptr<const std::vector<unsigned char>> ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return nullptr;
    auto bytes = std::make_shared<std::vector<unsigned char>>(std::istreambuf_iterator<char>(file),
                                                             std::istreambuf_iterator<char>());
    return file.bad() ? nullptr : bytes;
}

// A bitmap of 24 or 32 bits per pixel holding the same picture, or null when `dib` already is one.
TOwnedBitmap StandardBitmap(FIBITMAP* dib)
{
    // Stays null while the bitmap is already of the standard type; callers then go on with their
    // own `dib`, which this function neither changes nor frees.
    TOwnedBitmap converted;
    switch (FreeImage_GetImageType(dib)) {
    case FIT_BITMAP:
        break;
    case FIT_RGBF:
    case FIT_RGBAF:
        // Floating point colours have no fixed upper bound, so they are tone mapped into 8 bits
        // per channel instead of being cut off.
        converted.reset(FreeImage_ToneMapping(dib, FITMO_DRAGO03));
        break;
    case FIT_RGB16:
    case FIT_RGBA16:
        converted.reset(FreeImage_ConvertTo32Bits(dib));
        break;
    default:
        // The remaining types hold a single number per pixel, or a complex one. TRUE scales the
        // range of values found to 0 to 255, giving an 8-bit grey bitmap that the step below
        // expands to 32 bits.
        converted.reset(FreeImage_ConvertToStandardType(dib, TRUE));
        break;
    }
    if (FreeImage_GetImageType(dib) != FIT_BITMAP && !converted)
        throw EImageError(kImageLoadFailed);
    // A 16-bit grey scan is first converted to 8 bits and then expanded from that copy, while an
    // 8-bit palette image is expanded straight from `dib`.
    FIBITMAP* source = converted ? converted.get() : dib;
    const unsigned bpp = FreeImage_GetBPP(source);
    if (bpp != 24 && bpp != 32) {
        // Palettes, grey levels, 1 to 16 bits: the library expands them, transparency included.
        TOwnedBitmap expanded(FreeImage_ConvertTo32Bits(source));
        if (!expanded)
            throw EImageError(kImageLoadFailed);
        return expanded;
    }
    return converted;
}

} // namespace

bool IsReadableImage(const std::string& path)
{
    // Looks at the format only and decodes nothing, so Load may still fail on a damaged file for
    // which this returned true.
    return ReadableFormat(path) != FIF_UNKNOWN;
}

std::string ImageTooLargeText(unsigned width, unsigned height, std::uint64_t maxPixels)
{
    return "The image is too large to print: " + std::to_string(width) + " x " + std::to_string(height)
        + " pixels (at most " + std::to_string(maxPixels) + " pixels)";
}

// ---- TCanvasImage

TCanvasImage::~TCanvasImage()
{
    if (m_surface)
        cairo_surface_destroy(m_surface);
}

// The source is left with a null surface: its destructor then frees nothing, its sides are 0 and
// drawing it does nothing.
TCanvasImage::TCanvasImage(TCanvasImage&& other) noexcept : m_surface(std::exchange(other.m_surface, nullptr)) {}

TCanvasImage& TCanvasImage::operator=(TCanvasImage&& other) noexcept
{
    // Without this test, moving an image onto itself would destroy the surface it is about to
    // keep.
    if (this != &other) {
        if (m_surface)
            cairo_surface_destroy(m_surface);
        m_surface = std::exchange(other.m_surface, nullptr);
    }
    return *this;
}

int TCanvasImage::Width() const
{
    return m_surface ? cairo_image_surface_get_width(m_surface) : 0;
}

int TCanvasImage::Height() const
{
    return m_surface ? cairo_image_surface_get_height(m_surface) : 0;
}

void TCanvasImage::StretchDraw(cairo_t* cr, const TPageBox& box) const
{
    if (!m_surface || box.Width <= 0 || box.Height <= 0)
        return;
    cairo_save(cr);
    // The mapping has to come before the source is set: cairo fixes a source to the coordinate
    // system in force at that moment, so a later mapping would not stretch the image.
    MapIntoBox(cr, box, Width(), Height());
    cairo_set_source_surface(cr, m_surface, 0, 0);
    // Pixels stay pixels when enlarged, as a bitmap stretched on a printer is: labels and barcodes
    // keep their edges.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    // Paints without a path. The source has no pixels beyond its edges, so only the mapped image
    // area is touched.
    cairo_paint(cr);
    cairo_restore(cr);
}

// ---- TFreeBitmap

TFreeBitmap TFreeBitmap::Load(const std::string& path, std::uint64_t maxPixels)
{
    QuietLibraries();
    const FREE_IMAGE_FORMAT format = ReadableFormat(path);
    if (format == FIF_UNKNOWN)
        throw EImageError(kImageLoadFailed);
    bool embeddable = false;
    if (FreeImage_FIFSupportsNoPixels(format)) {
        // The header alone first: a small file may claim a huge picture.
        const int flags = FIF_LOAD_NOPIXELS | (format == FIF_JPEG ? JPEG_CMYK : 0);
        const TOwnedBitmap header(FreeImage_Load(format, path.c_str(), flags));
        if (!header)
            throw EImageError(kImageLoadFailed);
        CheckPixels(FreeImage_GetWidth(header.get()), FreeImage_GetHeight(header.get()), maxPixels);
        // Grey or RGB JPEGs go into the document as they are; CMYK ones are drawn from their pixels.
        const unsigned bpp = FreeImage_GetBPP(header.get());
        embeddable = format == FIF_JPEG && (bpp == 8 || bpp == 24);
    }
    // Owned from here on, so the throws below unload it.
    TFreeBitmap bitmap(FreeImage_Load(format, path.c_str(), 0), true);
    if (!bitmap.m_dib || !FreeImage_HasPixels(bitmap.m_dib))
        throw EImageError(kImageLoadFailed);
    // Needed even after the header check: formats that cannot be read without pixels get their
    // only check here.
    CheckPixels(bitmap.Width(), bitmap.Height(), maxPixels);
    if (embeddable)
        bitmap.m_jpeg = ReadBytes(path);
    return bitmap;
}

TFreeBitmap::~TFreeBitmap()
{
    if (m_dib && m_owned)
        FreeImage_Unload(m_dib);
}

// The source keeps its ownership flag, but with a null bitmap the flag has no effect.
TFreeBitmap::TFreeBitmap(TFreeBitmap&& other) noexcept
    : m_dib(std::exchange(other.m_dib, nullptr))
    , m_owned(other.m_owned)
    , m_jpeg(std::move(other.m_jpeg))
{
}

TFreeBitmap& TFreeBitmap::operator=(TFreeBitmap&& other) noexcept
{
    if (this != &other) {
        if (m_dib && m_owned)
            FreeImage_Unload(m_dib);
        m_dib = std::exchange(other.m_dib, nullptr);
        m_owned = other.m_owned;
        m_jpeg = std::move(other.m_jpeg);
    }
    return *this;
}

unsigned TFreeBitmap::Width() const
{
    return m_dib ? FreeImage_GetWidth(m_dib) : 0;
}

unsigned TFreeBitmap::Height() const
{
    return m_dib ? FreeImage_GetHeight(m_dib) : 0;
}

unsigned TFreeBitmap::DotsPerMetreX() const
{
    return m_dib ? FreeImage_GetDotsPerMeterX(m_dib) : 0;
}

unsigned TFreeBitmap::DotsPerMetreY() const
{
    return m_dib ? FreeImage_GetDotsPerMeterY(m_dib) : 0;
}

TFreeBitmap TFreeBitmap::Grayscale() const
{
    TOwnedBitmap standard = StandardBitmap(m_dib);
    // Converted from the standard form so that high-depth and floating point images work as well.
    // The copy gets no JPEG bytes; otherwise the document would embed the coloured original in
    // place of the grey pixels.
    TFreeBitmap gray(FreeImage_ConvertToGreyscale(standard ? standard.get() : m_dib), true);
    if (!gray.m_dib)
        throw EImageError(kImageLoadFailed);
    return gray;
}

TCanvasImage TFreeBitmap::ToCanvasImage() const
{
    if (!m_dib)
        return {};
    TOwnedBitmap standard = StandardBitmap(m_dib);
    FIBITMAP* source = standard ? standard.get() : m_dib;
    unsigned width = FreeImage_GetWidth(source);
    unsigned height = FreeImage_GetHeight(source);
    TOwnedBitmap scaled;
    if (width > kMaxSurfaceSide || height > kMaxSurfaceSide) {
        // One factor for both sides keeps the proportions: 65534 x 100 gives 0.5 and becomes 32767
        // x 50. The lower bound of 1 matters for very thin images, as 65534 x 1 would otherwise
        // get a height of 0.
        const double scale = std::min(static_cast<double>(kMaxSurfaceSide) / width, static_cast<double>(kMaxSurfaceSide) / height);
        width = std::max(1u, static_cast<unsigned>(width * scale));
        height = std::max(1u, static_cast<unsigned>(height * scale));
        scaled.reset(FreeImage_Rescale(source, static_cast<int>(width), static_cast<int>(height), FILTER_BOX));
        if (!scaled)
            throw EImageError(kImageLoadFailed);
        source = scaled.get();
    }

    const unsigned bytesPerPixel = FreeImage_GetBPP(source) / 8;
    // A 32-bit bitmap that the library does not report as transparent is treated as opaque, and
    // its fourth byte is ignored.
    const bool alpha = bytesPerPixel == 4 && FreeImage_IsTransparent(source);
    cairo_surface_t* surface = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
                                                          static_cast<int>(width), static_cast<int>(height));
    // Wrapped before the status is tested, so a failed surface is destroyed by the throw. Cairo
    // returns an error surface rather than null, which makes both calls valid.
    TCanvasImage image(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        throw EImageError(std::string("Could not draw the image: ") + cairo_status_to_string(cairo_surface_status(surface)));
    // Cairo requires a flush before its pixel memory is accessed directly, and mark_dirty after
    // writing, so that it does not go on using cached contents.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (unsigned row = 0; row < height; ++row) {
        // The library keeps the bottom row first.
        const BYTE* from = FreeImage_GetScanLine(source, static_cast<int>(height - 1 - row));
        // Rows are stepped by cairo's stride, which may be larger than width * 4.
        auto* to = reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(row) * stride);
        for (unsigned x = 0; x < width; ++x, from += bytesPerPixel) {
            std::uint32_t red = from[FI_RGBA_RED];
            std::uint32_t green = from[FI_RGBA_GREEN];
            std::uint32_t blue = from[FI_RGBA_BLUE];
            std::uint32_t opacity = 0xFF;
            if (alpha) {
                // Cairo keeps colours multiplied by their opacity.
                opacity = from[FI_RGBA_ALPHA];
                // Adding 127 rounds to the nearest value: a red of 200 at opacity 128 gives (25600
                // + 127) / 255 = 100.
                red = (red * opacity + 127) / 255;
                green = (green * opacity + 127) / 255;
                blue = (blue * opacity + 127) / 255;
            }
            // Cairo pixels are native 32-bit words with the opacity in the top byte, so they are
            // built by shifts, independent of byte order. The opaque format ignores that byte.
            to[x] = opacity << 24 | red << 16 | green << 8 | blue;
        }
    }
    cairo_surface_mark_dirty(surface);
    // A scaled surface no longer has the dimensions of the JPEG, so the bytes are attached only at
    // the original size.
    if (m_jpeg && !scaled) {
        // The document carries the JPEG itself rather than its pixels encoded anew.
        auto* keep = new std::shared_ptr<const std::vector<unsigned char>>(m_jpeg);
        const cairo_status_t status = cairo_surface_set_mime_data(
            surface, CAIRO_MIME_TYPE_JPEG, (*keep)->data(), (*keep)->size(),
            [](void* closure) { delete static_cast<std::shared_ptr<const std::vector<unsigned char>>*>(closure); }, keep);
        if (status != CAIRO_STATUS_SUCCESS)
            delete keep;
    }
    return image;
}

// ---- TFreeMultiBitmap

TFreeMultiBitmap::TLockedPage::~TLockedPage()
{
    // Taken out of the bitmap first, as a locked page goes back to its set and must not be
    // unloaded. FALSE says that the page was not changed. The set has to be open still, so locked
    // pages must end before it does.
    FIBITMAP* page = std::exchange(m_bitmap.m_dib, nullptr);
    if (page)
        FreeImage_UnlockPage(m_set, page, FALSE);
}

TFreeMultiBitmap::TFreeMultiBitmap(const std::string& path)
{
    QuietLibraries();
    const FREE_IMAGE_FORMAT format = ReadableFormat(path);
    if (format != FIF_TIFF && format != FIF_GIF && format != FIF_ICO)
        throw EImageError(kLoadFailed);
    // The flags mean: do not create the file, open it read-only, and do not keep the page cache in
    // memory.
    m_set = FreeImage_OpenMultiBitmap(format, path.c_str(), FALSE, TRUE, FALSE, 0);
    if (!m_set)
        throw EImageError(kLoadFailed);
    if (FreeImage_GetPageCount(m_set) <= 0) {
        // The library opens a damaged set lazily and finds no page in it.
        FreeImage_CloseMultiBitmap(m_set, 0);
        m_set = nullptr;
        throw EImageError(kLoadFailed);
    }
}

TFreeMultiBitmap::~TFreeMultiBitmap()
{
    if (m_set)
        FreeImage_CloseMultiBitmap(m_set, 0);
}

int TFreeMultiBitmap::PageCount() const
{
    return m_set ? FreeImage_GetPageCount(m_set) : 0;
}

std::unique_ptr<TFreeMultiBitmap::TLockedPage> TFreeMultiBitmap::LockPage(int index, std::uint64_t maxPixels)
{
    if (!m_set || index < 0 || index >= PageCount())
        throw EImageError(kLoadFailed);
    FIBITMAP* page = FreeImage_LockPage(m_set, index);
    if (!page)
        throw EImageError(kLoadFailed);
    // Wrapped at once, so that the throws below unlock the page.
    std::unique_ptr<TLockedPage> locked(new TLockedPage(m_set, page));
    if (!FreeImage_HasPixels(page))
        throw EImageError(kLoadFailed);
    CheckPixels(locked->Bitmap().Width(), locked->Bitmap().Height(), maxPixels);
    return locked;
}

} // namespace vlpt
