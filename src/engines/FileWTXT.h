// The plain text engine: text wrapped into lines and pages in the requested font, drawn line by
// line on the printer canvas.
#pragma once

#include "engines/TextLayout.h"
#include "jobs/FileBase.h"
#include "jobs/JobFileInfoFactory.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlpt {

struct TLimits;

// A text file that cannot be read, or is too large; carries the text for the page.
class ETextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Main thread only (the printer device and the font objects are). Holds the text's lines from
// creation to the end of printing; the layout is made once, on first use, and serves both passes
// of a manual duplex job.
class TFileWTXT final : public TFileBase {
public:
    // Font sizes below this many points print at the default size; larger ones at this size.
    static constexpr int kMinFontSize = 1;
    static constexpr int kMaxFontSize = 1000;

    // Makes this the engine of text files; files larger than `limits.MaxTextFileSize`, or with a
    // line longer than `limits.MaxTextLineLength`, fail.
    static void Register(TEngineTable& table, const TLimits& limits);

    // Reads and decodes the file and cuts it into lines. `printer` and `info` are not owned and
    // outlive the engine. Throws ETextError with the file system's message for a file that cannot
    // be read, "The text file is too large to print: N bytes (at most M bytes)", and "The text file
    // has a line too long to print: line L has N bytes (at most M bytes)" (L from 1, N in UTF-8).
    TFileWTXT(std::string filePath, TPrinter& printer, TJobFileTXTInfo& info, std::uint64_t maxFileSize,
              std::uint64_t maxLineLength);
    ~TFileWTXT() override;

    // Draws the listed pages (1-based numbers as text) in list order, in the descriptor's
    // orientation, font, colour and alignment: into an open document (a file group's, then 0 is
    // returned), else into one of its own whose job id is returned (0 and nothing printed for an
    // empty list). A page past the last draws an empty page. Throws the printer layer's failures;
    // a document of its own is ended first.
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
    // Pages of the layout, at least 1. Lays the text out on first use, not at creation: the printer
    // target gives the custom paper size after creating the engine. Sets the descriptor's
    // orientation on the printer and reads its geometry then.
    int PageCount() override;

private:
    struct TFonts;

    void LayOut();

    TJobFileTXTInfo& m_info;
    TTextLines m_sourceLines; // until laid out
    bool m_laidOut = false;
    int m_pageCount = 1;
    TTextLines m_lines;
    int m_lineHeight = 1;
    int m_linesPerPage = 1;
    std::unique_ptr<TFonts> m_fonts;
};

} // namespace vlpt
