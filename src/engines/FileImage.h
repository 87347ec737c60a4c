// The single-image engine: one picture on one sheet, placed by its file name or fitted.
#pragma once

#include "jobs/FileBase.h"

#include <cstdint>

namespace vlpt {

struct TLimits;

// Main thread only (the printer device is). Holds the decoded image only while printing.
class TFileImage final : public TFileBase {
public:
    // Makes this the engine of image files; images of more than `limits.MaxImagePixels` pixels fail.
    static void Register(TEngineTable& table, const TLimits& limits);

    // `printer` and `info` are not owned and outlive the engine.
    TFileImage(std::string filePath, TPrinter& printer, TJobFileInfo& info, std::uint64_t maxPixels);

    // Decodes the image and draws it at its full resolution: into the box its file name's tokens
    // give ("PW=", "PH=", "PX=", "PY=" in inches, "PO=L" or "PO=P" for the orientation), else
    // fitted into the printable area at its top-left corner. Prints into an open document (a file
    // group's, then 0 is returned), else into one of its own whose job id is returned. Throws
    // EImageError "Could not load image file." for a file the image library cannot decode, the
    // too-large text, and the printer layer's failures (a document of its own is abandoned then).
    std::uint32_t PrintAll() override;
    // One image, one page: prints it all.
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
    int PageCount() override { return 1; }

private:
    std::uint64_t m_maxPixels;
};

} // namespace vlpt
