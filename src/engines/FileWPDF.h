// The PDF engine: each requested page drawn as vectors straight onto the printer canvas.
#pragma once

#include "jobs/FileBase.h"
#include "jobs/JobFileInfoFactory.h"

#include <memory>
#include <stdexcept>

namespace vlpt {

// A PDF that cannot be loaded or a page that cannot be drawn; carries the text for the page.
class EPdfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Main thread only (the printer device and the PDF library's objects are). Reads the file where it
// lies; holds one page at a time while printing.
class TFileWPDF final : public TFileBase {
public:
    static constexpr const char* kNoError = "No error";
    static constexpr const char* kFileError = "File not found or can't be opened";
    static constexpr const char* kFormatError = "File is not a PDF document or is corrupted";
    static constexpr const char* kPasswordError = "Password required or invalid password";
    static constexpr const char* kPageError = "Page does not exist or data error";
    static constexpr const char* kUnknownError = "Unknown error";

    // Makes this the engine of PDF files.
    static void Register(TEngineTable& table);

    // Loads the document with the descriptor's password (decrypted on first use). `printer` and
    // `info` are not owned and outlive the engine. Throws EPdfError with the loading texts.
    TFileWPDF(std::string filePath, TPrinter& printer, TJobFilePDFInfo& info);
    ~TFileWPDF() override;

    // Draws the listed pages (1-based numbers as text) in list order, each placed, turned, and in
    // grayscale or with annotations as the descriptor says, one canvas page each; into an open
    // document (a file group's, then 0 is returned), else into a document of its own whose job id
    // is returned (0 and nothing printed for an empty list). Throws EPdfError kPageError for a page
    // that cannot be read, and the printer layer's failures; a document of its own is ended first.
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
    // The document's page count (0 without one).
    int PageCount() override;

private:
    struct TDocument;

    TJobFilePDFInfo& m_info;
    std::unique_ptr<TDocument> m_document;
};

} // namespace vlpt
