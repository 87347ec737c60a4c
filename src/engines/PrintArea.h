// Where the canvas engines put a page: the printer's resolution, printable area and custom paper,
// and each engine's placement rule in device pixels.
#pragma once

#include "jobs/CustomPaperSize.h"
#include "jobs/JobFileInfoFactory.h"

#include <optional>
#include <string>

typedef struct _cairo cairo_t;

namespace vlpt {

class TPrinter;

// A page's box on the canvas, in device pixels from the printable area's corner, and how the page
// is turned inside it: the page's top edge ends up on the box's right edge after one quarter turn.
struct TPageBox {
    double X = 0;
    double Y = 0;
    double Width = 0;
    double Height = 0;
    int QuarterTurns = 0; // clockwise, 0..3

    friend bool operator==(const TPageBox&, const TPageBox&) = default;
};

// The placement written into an image file's name ("PW=", "PH=", "PX=", "PY=", "PO="). Sizes in
// inches; a token that is absent, or has no value, stays empty.
struct TImageTokens {
    std::optional<double> Width;
    std::optional<double> Height; // read only when Width is there
    std::optional<double> Left;
    std::optional<double> Top;
    char Orientation = 0; // 'L', 'P', or 0 for anything else
};

// Reads the tokens from the last component of `path`. Each is found as exact, case-sensitive text;
// its value is the run of digits with at most one "." right after it.
TImageTokens ReadImageTokens(const std::string& path);

// v rounded to the nearest integer, halves to even.
double Nearest(double value);

// The printer's geometry as the engines read it at one moment (after the orientation is set). A value.
struct TPrintArea {
    int XDpi = 72;
    int YDpi = 72;
    int PageWidth = 0;  // printable area in device pixels
    int PageHeight = 0;
    int WorkLeft = 0;   // the printable area's corner on the sheet
    int WorkTop = 0;
    std::optional<TCustomPaperSize> CustomPaper;

    // Reads the selected printer's geometry. Main thread; throws EPrinter for a paper without a rectangle.
    static TPrintArea Of(TPrinter& printer, const std::optional<TCustomPaperSize>& customPaper);

    // A PDF page of `width` x `height` points: fit or actual size, turned by the rotation (or by
    // auto-rotate for a landscape page), centred as the options say.
    TPageBox PlacePdfPage(double width, double height, const TPageImageOptions& options) const;
    // A page of a page set whose natural size is `width` x `height` device pixels.
    TPageBox PlacePageSetPage(double width, double height, const TPageImageOptions& options) const;
    // A single image of natural size `width` x `height` device pixels, placed by its file name's
    // tokens or fitted into the area at its top-left corner.
    TPageBox PlaceImage(double width, double height, const TImageTokens& tokens) const;

    // An image's size on paper in device pixels: its pixels at its own resolution (dots per
    // metre; a resolution that reads 0 counts as 96 dots per inch), at least one pixel each way.
    std::pair<double, double> NaturalSize(unsigned pixelWidth, unsigned pixelHeight, unsigned dotsPerMetreX,
                                          unsigned dotsPerMetreY) const;
};

// Makes `cr`'s user space a source of `sourceWidth` x `sourceHeight` units that fills `box`,
// turned by its quarter turns. The caller saves and restores the context around it.
void MapIntoBox(cairo_t* cr, const TPageBox& box, double sourceWidth, double sourceHeight);

} // namespace vlpt
