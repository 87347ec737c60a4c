// The ClientPrintJobGroup container: several ClientPrintJob containers and the index of their places.
#pragma once

#include "jobs/ArboFileStream.h"
#include "jobs/ClientJobParser.h"
#include "jobs/ClientPrintJobParser.h"
#include "shell/Limits.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace vlpt {

// Where one job's container lies in the jobs part: its first and its last byte, both counted from
// the jobs part's start.
struct TClientPrintJobInfo {
    std::int32_t StartIndex = 0;
    std::int32_t EndIndex = 0;
};

// One job of a group: its parser and the window it reads, which lives as long as the parser.
struct TClientPrintGroupJob {
    std::unique_ptr<TArboFileStream> Window;
    std::unique_ptr<TClientPrintJobParser> Parser; // declared after the window: destroyed first
};

// Parses the group's header and index on construction; each job's container is parsed when it is
// asked for. Main thread only (one user at a time).
class TClientPrintJobGroupParser final : public TClientJobParser {
public:
    static constexpr const char* kIndexesInconsistent = "Invalid ClientPrintJobGroup: The data indexes are not consistent";
    static constexpr const char* kJsonInvalid = "Invalid ClientPrintJobGroup: JSON data is not valid: ";
    static constexpr const char* kCountMismatch = "Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value";
    static constexpr const char* kIncomplete = "Invalid ClientPrintJobGroup: JSON metadata is not complete";
    static constexpr const char* kIndexOverflow = "ClientPrintJobGroup parsing error: Index overflow";

    // `payload` is not owned and stays readable while jobs are asked for and their files
    // extracted. Throws EJobInvalid with the group's texts; a job whose bytes do not lie inside
    // the jobs part (or whose end comes before its start) makes the indexes inconsistent. The JSON
    // part may be MaxMetadataSize bytes and nest MaxJsonDepth deep.
    TClientPrintJobGroupParser(TStream& payload, const TPrintTargetRoles& roles = {}, const TLimits& limits = {});

    // The parser of job `index` on a window over its bytes; the caller owns both. Throws
    // EJobInvalid kIndexOverflow for an index not below JobsCount, and the job container's texts.
    TClientPrintGroupJob Job(std::int32_t index) const;

    std::int32_t JobsCount() const { return m_jobsCount; }
    const std::vector<TClientPrintJobInfo>& Jobs() const { return m_jobs; }

private:
    TStream& m_payload;
    std::int32_t m_jobsCount = 0;
    nlohmann::json m_metadata;
    std::vector<TClientPrintJobInfo> m_jobs;
    TPrintTargetRoles m_roles;
    TLimits m_limits;
};

} // namespace vlpt
