// The file group engine: a ZIP archive of documents printed as one document with continuous pages.
#pragma once

#include "jobs/FileBase.h"
#include "jobs/JobFileInfoFactory.h"
#include "shell/Limits.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlpt {

// Main thread only (the printer device and the member engines are). Unpacks the archive into a
// folder of its own beside it at creation and keeps every member engine open until released; the
// extracted files stay in the job folder, which the job's parser removes.
class TFileGroup final : public TFileBase {
public:
    static constexpr const char* kFolderError = "Could not create the group file folder";
    static constexpr const char* kMetadataMissing = "Corrupted File range. Metadata file missing";
    static constexpr const char* kMetadataCorrupt = "Corrupted File range. Metadata corrupt";

    // Makes this the engine of file groups. Members are created through `table` when a group is,
    // so a kind registered later prints inside groups too; `table` is not owned and must stay
    // where it is (neither moved nor copied) while groups print.
    static void Register(TEngineTable& table, const TLimits& limits);

    // Unpacks the group file `filePath` and creates its members' engines on `printer` from
    // `engines`. `printer`, `info` and `engines` are not owned and outlive the group. Throws
    // EJobInvalid with the group's texts ("Could not create the group file folder", "Corrupted
    // File range. ...", "Invalid File Range. File <path> not supported"), the archive reader's
    // texts (also for entries and file names outside the group's folder), EJobNotSupported for a
    // member whose kind has no engine, and whatever a member engine's creation throws.
    TFileGroup(std::string filePath, TPrinter& printer, TJobFileGroupInfo& info, const TEngineTable& engines,
               const TLimits& limits);
    ~TFileGroup() override;

    // Prints the listed pages of the combined document (1-based numbers as text) in list order
    // into one document of its own, each run of pages of one member printed by that member, a page
    // break between runs; returns the document's job id (0 and nothing printed for an empty
    // list). Throws EJobInvalid "<file>: Invalid Page Range" for a number outside the document,
    // and the members' failures (the document is abandoned first).
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
    // The members' pages together (an image is one), counted once.
    int PageCount() override;

    // The folder the archive was unpacked into.
    const std::string& GroupFolder() const { return m_groupFolder; }

private:
    struct TMember {
        std::unique_ptr<TJobFileInfo> Info; // declared first: the engine refers to it
        std::unique_ptr<TFileBase> Engine;
    };

    void Unpack(const TEngineTable& engines, const TLimits& limits);
    void PrintRun(TMember& member, const std::vector<std::string>& localPages);

    std::optional<int> m_pageCount;
    std::vector<TMember> m_members;
    std::string m_groupFolder;
};

} // namespace vlpt
