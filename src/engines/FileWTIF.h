// The page-set engine: the pages of a TIFF, GIF or ICO file, one per sheet.
#pragma once

#include "jobs/FileBase.h"
#include "jobs/JobFileInfoFactory.h"

#include <cstdint>
#include <memory>

namespace vlpt {

class TFreeMultiBitmap;
struct TLimits;

// Main thread only (the printer device is). Keeps the page set open from creation to release and
// decodes one page at a time.
class TFileWTIF final : public TFileBase {
public:
    // Makes this the engine of page-set files; pages of more than `limits.MaxImagePixels` pixels fail.
    static void Register(TEngineTable& table, const TLimits& limits);

    // Opens the page set. `printer` and `info` are not owned and outlive the engine. Throws
    // EImageError "Could not load TIF file." when the file is not a TIFF, GIF or ICO file that opens.
    TFileWTIF(std::string filePath, TPrinter& printer, TJobFileTIFInfo& info, std::uint64_t maxPixels);
    ~TFileWTIF() override;

    // Draws the listed pages (1-based numbers as text) in list order at their resolution, turned,
    // in grayscale, fitted or at actual size and centred as the descriptor says, one sheet each;
    // into an open document (a file group's, then 0 is returned), else into one of its own whose
    // job id is returned (0 and nothing printed for an empty list). Throws EImageError "Could not
    // load TIF file." for a page that cannot be read, the too-large text, and the printer layer's
    // failures; a document of its own is ended first.
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
    // The page set's page count.
    int PageCount() override;

private:
    TJobFileTIFInfo& m_info;
    std::unique_ptr<TFreeMultiBitmap> m_pages;
    std::uint64_t m_maxPixels;
};

} // namespace vlpt
