// The raw data engine: printer commands written through the spooler byte for byte.
#pragma once

#include "jobs/FileBase.h"

namespace vlpt {

// Main thread only (the printer device is).
class TFileRAW final : public TFileBase {
public:
    // Makes this the engine of raw files.
    static void Register(TEngineTable& table);

    TFileRAW(std::string filePath, TPrinter& printer, TJobFileInfo& info);

    // Streams the file `copies` times into one raw spooler document and returns its job id (0 when
    // the spooler gave none). Throws EPrinter with the file system's message when the file cannot
    // be read, "Could not send the raw data to the printer" when the spooler takes nothing, and the
    // printer layer's failures unchanged. An open document is abandoned on failure.
    std::uint32_t PrintAll() override;
    // Raw data has no pages: prints the whole file.
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
    int PageCount() override { return 1; }
};

} // namespace vlpt
