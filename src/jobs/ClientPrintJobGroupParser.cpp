// The ClientPrintJobGroup container parser.
#include "jobs/ClientPrintJobGroupParser.h"

#include "jobs/JobErrors.h"
#include "messaging/JsonReader.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace vlpt {

namespace {

// The little-endian 32-bit value of the next 4 bytes, 0 when fewer could be read.
std::int32_t ReadInt32(TStream& stream)
{
    unsigned char bytes[4] = {};
    std::size_t total = 0;
    while (total < sizeof bytes) {
        const std::size_t got = stream.Read(bytes + total, sizeof bytes - total);
        if (got == 0)
            return 0;
        total += got;
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8)
                                     | (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24));
}

// A member read as a number (fractions cut); 0 for another JSON type. Wide, so that a value
// outside 32 bits fails the range check instead of wrapping into it.
std::int64_t IndexValue(const nlohmann::json& member)
{
    if (member.is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(member.get<std::uint64_t>(), INT64_MAX));
    if (member.is_number_integer())
        return member.get<std::int64_t>();
    if (member.is_number_float()) {
        const double value = std::trunc(member.get<double>());
        // Past the 32-bit range any value fails the check the same way.
        return value >= -1e12 && value <= 1e12 ? static_cast<std::int64_t>(value) : INT64_MIN;
    }
    return 0;
}

} // namespace

TClientPrintJobGroupParser::TClientPrintJobGroupParser(TStream& payload, const TPrintTargetRoles& roles, const TLimits& limits)
    : m_payload(payload)
    , m_roles(roles)
    , m_limits(limits)
{
    payload.Seek(0, TSeekOrigin::Begin);
    m_jobsCount = ReadInt32(payload);
    const std::int32_t jobsLength = ReadInt32(payload);
    const std::int64_t payloadSize = payload.Size();
    if (jobsLength < 0 || jobsLength > payloadSize)
        throw EJobInvalid(kIndexesInconsistent);

    // A length that leaves fewer than 8 bytes for the header leaves no JSON: it fails as JSON.
    const std::int64_t jsonStart = 8 + static_cast<std::int64_t>(jobsLength);
    const std::int64_t jsonLength = std::max<std::int64_t>(0, payloadSize - jsonStart);
    if (static_cast<std::uint64_t>(jsonLength) > limits.MaxMetadataSize)
        throw EJobInvalid(kJsonInvalid + std::string("more than ") + std::to_string(limits.MaxMetadataSize) + " bytes");
    try {
        std::string json(static_cast<std::size_t>(jsonLength), '\0');
        if (jsonLength > 0) {
            payload.Seek(jsonStart, TSeekOrigin::Begin);
            payload.ReadExactly(json.data(), json.size());
        }
        m_metadata = ParseJson<nlohmann::json>(json, limits.MaxJsonDepth, limits.MaxJsonValues);
    } catch (const std::exception& error) {
        throw EJobInvalid(kJsonInvalid + std::string(error.what()));
    }
    if (!m_metadata.is_array())
        throw EJobInvalid(kJsonInvalid + std::string("the index of the jobs is not an array"));
    if (m_metadata.size() != static_cast<std::size_t>(std::max<std::int32_t>(m_jobsCount, 0)) || m_jobsCount < 0)
        throw EJobInvalid(kCountMismatch);

    for (const nlohmann::json& element : m_metadata) {
        if (!element.is_object() || !element.contains("startIndex") || !element.contains("endIndex"))
            throw EJobInvalid(kIncomplete);
        const std::int64_t start = IndexValue(element["startIndex"]);
        const std::int64_t end = IndexValue(element["endIndex"]);
        // Windows do not stop reading at their end: a job must lie inside the jobs part.
        if (start < 0 || end < start || end >= jobsLength || 8 + end + 1 > payloadSize)
            throw EJobInvalid(kIndexesInconsistent);
        m_jobs.push_back({static_cast<std::int32_t>(start), static_cast<std::int32_t>(end)});
    }
}

TClientPrintGroupJob TClientPrintJobGroupParser::Job(std::int32_t index) const
{
    if (index < 0 || index >= m_jobsCount)
        throw EJobInvalid(kIndexOverflow);
    const TClientPrintJobInfo& info = m_jobs[static_cast<std::size_t>(index)];
    TClientPrintGroupJob job;
    job.Window = std::make_unique<TArboFileStream>(m_payload, info.StartIndex + 8, info.EndIndex + 9);
    job.Parser = std::make_unique<TClientPrintJobParser>(*job.Window, m_roles, m_limits);
    return job;
}

} // namespace vlpt
