// The base of every printing engine with the common printing procedure.
#pragma once

#include "jobs/CustomPaperSize.h"
#include "jobs/JobErrors.h"
#include "jobs/JobFileInfo.h"
#include "jobs/PageRange.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlpt {

class TPrinter;

// The WQL condition that finds spooler jobs whose document name contains `name`, for a query by
// condition text (the engines' own lookup is typed: LastSpoolerJobByDocument).
std::string JobNameCondition(const std::string& name);

// The base of every printing engine: one file, one printing (both passes of manual duplex).
// Main thread only (the printer device is). Created by a descriptor and freed by the printer
// target that asked for it once Print has returned.
class TFileBase {
public:
    // `printer` and `info` are not owned and outlive the engine.
    TFileBase(std::string filePath, TPrinter& printer, TJobFileInfo& info);
    virtual ~TFileBase() = default;
    TFileBase(const TFileBase&) = delete;
    TFileBase& operator=(const TFileBase&) = delete;

    // The common printing procedure: page range, manual duplex passes with the prompt between
    // them, and the spooler lookup when the engine knows no job id. Returns the job id (0: none
    // known). Throws EJobInvalid "<file>: Invalid Page Range" and whatever the engine throws.
    std::uint32_t Print();

    // Prints the whole file; the base prints pages 1 to PageCount through PrintPages.
    virtual std::uint32_t PrintAll();
    // Prints the listed pages (numbers as text) in list order.
    virtual std::uint32_t PrintPages(const std::vector<std::string>& pages) = 0;
    virtual int PageCount() = 0;

    const std::optional<TCustomPaperSize>& CustomPaperSize() const { return m_customPaperSize; }
    void SetCustomPaperSize(std::optional<TCustomPaperSize> size) { m_customPaperSize = std::move(size); }

    const std::string& FilePath() const { return m_filePath; }
    TPrinter& PrinterDevice() const { return m_printer; }
    TJobFileInfo& Info() const { return m_info; }

protected:
    // The spooler job id of the last job on the device's printer whose document name contains
    // the file's name, 0 when none is found. Replaceable for engines that know better.
    virtual std::uint32_t FindJobId();

private:
    TManualDuplexPrompt m_manualDuplexPrompt;
    TJobFileInfo& m_info;
    std::string m_filePath;
    TPrinter& m_printer;
    std::optional<TCustomPaperSize> m_customPaperSize;
};

} // namespace vlpt
