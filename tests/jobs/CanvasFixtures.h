// Files the canvas engines print, made at test time: PDFs drawn with cairo (or written by hand where
// cairo cannot make them: annotations), encrypted with qpdf, and images saved with FreeImage.
#pragma once

#include "support/Process.h"
#include "support/TempFolder.h"

#include <FreeImage.h>
#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stdlib.h>

namespace vlpt::test {

// A folder under /tmp for one fixture's files (TMPDIR belongs to the server), removed at the end.
class TFixtureFolder : public TTempFolder {
public:
    TFixtureFolder() : TTempFolder("fixture", "/tmp") {}
};

inline std::string FileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- PDFs

// Sets DejaVu Sans, loaded by FreeType alone: cairo's toy font faces ask fontconfig, whose
// configuration parser leaks once per process, and the sanitizer build would fail on that.
inline void UseFixtureFont(cairo_t* cr, double size)
{
    static FT_Library library = [] {
        FT_Library made = nullptr;
        FT_Init_FreeType(&made);
        return made;
    }();
    static const cairo_user_data_key_t kFaceKey{};
    FT_Face face = nullptr;
    if (FT_New_Face(library, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face) != 0) {
        ADD_FAILURE() << "DejaVuSans.ttf (fonts-dejavu-core) is missing";
        return;
    }
    cairo_font_face_t* font = cairo_ft_font_face_create_for_ft_face(face, 0);
    // The face lives as long as cairo keeps the font.
    cairo_font_face_set_user_data(font, &kFaceKey, face, [](void* done) { FT_Done_Face(static_cast<FT_Face>(done)); });
    cairo_set_font_face(cr, font);
    cairo_font_face_destroy(font);
    cairo_set_font_size(cr, size);
}

struct TPdfPage {
    double Width = 595;
    double Height = 842;
};

inline cairo_status_t AppendTo(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Page n has the given size, is filled dark blue, has a red marker over the top-left fifth of
// each side, and says "Page n" in white.
inline std::string MarkedPdf(const std::vector<TPdfPage>& pages)
{
    std::string bytes;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(AppendTo, &bytes, pages.front().Width, pages.front().Height);
    cairo_t* cr = cairo_create(surface);
    for (std::size_t n = 0; n < pages.size(); ++n) {
        const TPdfPage& page = pages[n];
        cairo_pdf_surface_set_size(surface, page.Width, page.Height);
        cairo_set_source_rgb(cr, 0, 0, 0.6);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 1, 0, 0);
        cairo_rectangle(cr, 0, 0, page.Width / 5, page.Height / 5);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        UseFixtureFont(cr, 12);
        cairo_move_to(cr, page.Width * 0.3, page.Height * 0.6);
        const std::string text = "Page " + std::to_string(n + 1);
        cairo_show_text(cr, text.c_str());
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return bytes;
}

// An A4 page in colour: red, green and blue areas, a colour gradient image, and a line of text.
inline std::string ColourfulPdf()
{
    std::string bytes;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(AppendTo, &bytes, 595, 842);
    cairo_t* cr = cairo_create(surface);
    const double colours[3][3] = {{1, 0, 0}, {0, 0.7, 0}, {0, 0, 1}};
    for (int i = 0; i < 3; ++i) {
        cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
        cairo_rectangle(cr, 50 + 170 * i, 50, 150, 150);
        cairo_fill(cr);
    }
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 64);
    cairo_t* ic = cairo_create(image);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 0, 64, 64);
    cairo_pattern_add_color_stop_rgb(gradient, 0, 1, 0.5, 0);
    cairo_pattern_add_color_stop_rgb(gradient, 1, 0, 0.5, 1);
    cairo_set_source(ic, gradient);
    cairo_paint(ic);
    cairo_pattern_destroy(gradient);
    cairo_destroy(ic);
    cairo_save(cr);
    cairo_translate(cr, 50, 300);
    cairo_scale(cr, 3, 3);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
    cairo_set_source_rgb(cr, 0.8, 0.1, 0.6);
    UseFixtureFont(cr, 28);
    cairo_move_to(cr, 50, 700);
    cairo_show_text(cr, "Grayscale keeps text as text");
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return bytes;
}

// A PDF of the given objects (numbered from 1, the first the catalogue), with its cross-reference
// table computed.
inline std::string PdfOfObjects(const std::vector<std::string>& objects)
{
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[21];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref)
        + "\n%%EOF\n";
    return pdf;
}

inline std::string Stream(const std::string& dictionary, const std::string& content)
{
    return "<< " + dictionary + " /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

// A 300 x 300 point page: a blue square from (20, 180) to (120, 280) in the page's content, and a
// printable square annotation whose appearance is a red square from (150, 50) to (250, 150)
// (points from the top-left corner).
inline std::string AnnotatedPdf()
{
    return PdfOfObjects({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R /Annots [5 0 R] >>",
        Stream("", "0 0 1 rg 20 20 100 100 re f"),
        "<< /Type /Annot /Subtype /Square /Rect [150 150 250 250] /F 4 /C [1 0 0] /IC [1 0 0] /AP << /N 6 0 R >> >>",
        Stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100]", "1 0 0 rg 0 0 100 100 re f"),
    });
}

// `pdf` encrypted with AES-256 by qpdf, opened by either password.
inline std::string EncryptedPdf(const std::string& pdf, const std::string& userPassword, const std::string& ownerPassword)
{
    TFixtureFolder folder;
    std::ofstream(folder / "plain.pdf", std::ios::binary) << pdf;
    const TProcessResult result = RunProcess({"qpdf", "--encrypt", userPassword, ownerPassword, "256", "--",
                                              (folder / "plain.pdf").string(), (folder / "encrypted.pdf").string()});
    EXPECT_TRUE(result.Exit.Succeeded()) << result.Errors;
    return FileBytes(folder / "encrypted.pdf");
}

// ---- images

struct TRgb {
    BYTE Red;
    BYTE Green;
    BYTE Blue;
};

// A 24-bit bitmap filled with `fill`, with a `marker` over the top-left fifth of each side.
inline FIBITMAP* MarkedBitmap(unsigned width, unsigned height, TRgb fill, TRgb marker, unsigned dotsPerMetre = 2835)
{
    FIBITMAP* bitmap = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 24);
    for (unsigned y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap, static_cast<int>(y)); // bottom row first
        const bool top = height - 1 - y < height / 5;
        for (unsigned x = 0; x < width; ++x) {
            const TRgb colour = top && x < width / 5 ? marker : fill;
            line[x * 3 + FI_RGBA_RED] = colour.Red;
            line[x * 3 + FI_RGBA_GREEN] = colour.Green;
            line[x * 3 + FI_RGBA_BLUE] = colour.Blue;
        }
    }
    FreeImage_SetDotsPerMeterX(bitmap, dotsPerMetre);
    FreeImage_SetDotsPerMeterY(bitmap, dotsPerMetre);
    return bitmap;
}

inline constexpr TRgb kDarkBlue{0, 0, 150};
inline constexpr TRgb kRed{255, 0, 0};

// The bitmap saved in `format` (and freed).
inline std::string ImageBytes(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags = 0)
{
    FIMEMORY* memory = FreeImage_OpenMemory();
    EXPECT_TRUE(FreeImage_SaveToMemory(format, bitmap, memory, flags));
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    FreeImage_CloseMemory(memory);
    FreeImage_Unload(bitmap);
    return bytes;
}

// A page set of the bitmaps (freed) in `format`: TIFF, GIF (pages quantised to palettes) or ICO.
inline std::string PageSetBytes(const std::vector<FIBITMAP*>& pages, FREE_IMAGE_FORMAT format)
{
    TFixtureFolder folder;
    const std::string path = (folder / "pages").string();
    FIMULTIBITMAP* set = FreeImage_OpenMultiBitmap(format, path.c_str(), TRUE, FALSE, TRUE, 0);
    for (FIBITMAP* page : pages) {
        FIBITMAP* stored = page;
        if (format == FIF_GIF)
            stored = FreeImage_ColorQuantize(page, FIQ_WUQUANT);
        FreeImage_AppendPage(set, stored);
        if (stored != page)
            FreeImage_Unload(stored);
        FreeImage_Unload(page);
    }
    EXPECT_TRUE(FreeImage_CloseMultiBitmap(set, 0));
    return FileBytes(path);
}

} // namespace vlpt::test
