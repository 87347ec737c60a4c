// The ClientPrintJob container: printer target, raw data or a ZIP group of files, and the job folder.
#pragma once

#include "jobs/ArboFileStream.h"
#include "jobs/ClientJobParser.h"
#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/FileBase.h"
#include "jobs/ZipArchive.h"
#include "shell/Limits.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vlpt {

enum class TJobKind : int { Raw = 0, FileGroup = 1 };

// Parses one container on construction. Main thread only (one user at a time). The job folder
// (private, 0700) and everything written into it are removed when the parser is destroyed.
class TClientPrintJobParser final : public TClientJobParser {
public:
    // `payload` stays readable until the last ExtractFile. Throws EJobInvalid with the container's
    // texts ("Invalid ClientPrintJob: ..."), the printer target's and the descriptors' texts, and
    // "'<digits>' is not a valid integer value" for a copies prefix without a 32-bit number;
    // "metadata.json" that is not JSON, or nests deeper than `limits`, passes the JSON reader's
    // exception through. The JSON part and "metadata.json" may each be MaxMetadataSize bytes, and
    // nest MaxJsonDepth deep; the bounds of ExtractFile apply to "metadata.json" too.
    TClientPrintJobParser(TStream& payload, const TPrintTargetRoles& roles = {}, const TLimits& limits = {});
    ~TClientPrintJobParser() override;
    TClientPrintJobParser(const TClientPrintJobParser&) = delete;
    TClientPrintJobParser& operator=(const TClientPrintJobParser&) = delete;

    // Writes the named file into the job folder (for raw jobs: the data part as "raw", whatever
    // the name) and returns the job folder followed by "/". Throws EJobInvalid "Invalid
    // ClientPrintJob: The PrintFileGroup is corrupt: ..." for names that would leave the folder,
    // archive data that cannot be read, and files that together expand past ExtractionFactor times
    // the container; EStream when the payload cannot be read or the file would leave less than
    // TempFolderReserve free in the temporary folder. Writing stops as soon as a bound is passed,
    // and a file that failed is removed.
    std::string ExtractFile(const std::string& fileName);

    // Lets go of the payload (its window and the ZIP reader) once no more files will be extracted:
    // the payload is valid only while its message is handled. ExtractFile fails afterwards.
    void ClosePayload();

    const std::vector<std::unique_ptr<TJobFileInfo>>& Files() const { return m_files; }
    TClientPrintPrinterParser& Printer() const { return *m_printer; }
    TJobKind Kind() const { return m_kind; }
    const std::string& JobFolder() const { return m_jobFolder; }
    const nlohmann::json& Metadata() const { return m_metadata; }

private:
    void UnpackRaw();
    void UnpackFileGroup();
    void CreateJobFolder();
    // Extracts the archive's entry `name` to `target` within the job's bounds and `ownLimit`
    // (failing with `ownLimitText` past it); false when there is no such entry.
    bool ExtractEntry(const std::string& name, const std::string& target, std::uint64_t ownLimit,
                      const std::string& ownLimitText);

    std::unique_ptr<TArboFileStream> m_data;
    nlohmann::json m_metadata;
    std::int32_t m_dataLength = 0;
    std::vector<std::unique_ptr<TJobFileInfo>> m_files;
    TJobKind m_kind = TJobKind::Raw;
    std::unique_ptr<TClientPrintPrinterParser> m_printer;
    std::unique_ptr<TZipArchive> m_zip;
    std::string m_jobFolder;
    TLimits m_limits;
    std::int64_t m_containerSize = 0;
    std::map<std::string, std::uint64_t> m_extracted; // bytes on disk of each file written so far
};

} // namespace vlpt
