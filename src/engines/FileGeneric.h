// Any other file: handed to the queue as it is and typed by the spooler, whose filters print it;
// office documents are first converted to PDF by LibreOffice.
#pragma once

#include "engines/OfficeConverter.h"
#include "jobs/FileBase.h"

#include <string>

namespace vlpt {

// Main thread only (the printer device is). Prints the whole file once per copy.
class TFileGeneric : public TFileBase {
public:
    static constexpr const char* kConversionError = "Error on printing document: ";

    // Makes this the engine of generic and generic document files.
    static void Register(TEngineTable& table, const TOfficeSettings& settings);

    // `printer` and `info` are not owned and outlive the engine.
    TFileGeneric(std::string filePath, TPrinter& printer, TJobFileInfo& info, TOfficeSettings settings);

    // One spooler job per copy (the printer's copy count) of the file as it is, or of its PDF for
    // a file LibreOffice opens (by its extension); the last job's id. Throws EJobNotSupported
    // "<file>: This file cannot be printed: neither LibreOffice nor the printer's filters take its
    // type (<reason>)" when its content has no known type (the spooler would send such bytes to the
    // printer raw) or the spooler refuses the type, EOfficeError-like texts of the conversion
    // (kConversionError + reason, or LibreOffice missing), and the printer layer's failures.
    std::uint32_t PrintAll() override;
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
    int PageCount() override { return 1; }

    // Whether LibreOffice is the program for a file of this name (by its extension, any case).
    static bool IsOfficeFileName(const std::string& fileName);

protected:
    // The spooler gives the job id.
    std::uint32_t FindJobId() override { return 0; }

private:
    TOfficeSettings m_settings;
};

// The same engine for the descriptors of documents.
class TFileDocumentGeneric final : public TFileGeneric {
public:
    using TFileGeneric::TFileGeneric;
};

} // namespace vlpt
