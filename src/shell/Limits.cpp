// Limits read from the configuration.
#include "shell/Limits.h"

#include "shell/ConfigManager.h"

#include <algorithm>

namespace vlpt {

namespace {

// Zero and negative settings give the default, as does text that ReadInteger cannot parse; none of
// this is logged. The default passes through a signed 64-bit number and must fit in one.
std::uint64_t ReadPositive(const TConfigManager& config, const char* key, std::uint64_t defaultValue)
{
    const std::int64_t value = config.ReadInteger(key, static_cast<std::int64_t>(defaultValue));
    return value > 0 ? static_cast<std::uint64_t>(value) : defaultValue;
}

// Times become deadlines and timers in nanoseconds and poll times in milliseconds: a week keeps
// both far inside their ranges and is longer than any wait worth configuring.
constexpr std::uint64_t kLongestTime = 7 * 24 * 60 * 60;

std::chrono::seconds ReadSeconds(const TConfigManager& config, const char* key, std::chrono::seconds defaultValue)
{
    const std::uint64_t seconds = ReadPositive(config, key, static_cast<std::uint64_t>(defaultValue.count()));
    // A setting of 1000000 becomes 604800 seconds. That is 604,800,000 milliseconds, which still
    // fits a signed 32-bit integer. The value must be a plain count of seconds: "10s" is not a
    // number and gives the default.
    return std::chrono::seconds(std::min(seconds, kLongestTime));
}

} // namespace

TLimits TLimits::FromConfig(const TConfigManager& config)
{
    // Kept apart from the result so that each line can pass the member's built-in value as its
    // fallback. A new member needs a line below too, or its key is ignored and the built-in value
    // stays.
    const TLimits defaults;
    TLimits limits;
    // Sizes are read in bytes, with no unit suffix: the default here is 16777216, and a setting of
    // "16" would mean 16 bytes.
    limits.MaxTextMessageSize = ReadPositive(config, "MaxTextMessageSize", defaults.MaxTextMessageSize);
    limits.MaxSendQueueSize = ReadPositive(config, "MaxSendQueueSize", defaults.MaxSendQueueSize);
    limits.MaxRequestIdLength = ReadPositive(config, "MaxRequestIdLength", defaults.MaxRequestIdLength);
    limits.MaxJsonDepth = ReadPositive(config, "MaxJsonDepth", defaults.MaxJsonDepth);
    limits.MaxJsonValues = ReadPositive(config, "MaxJsonValues", defaults.MaxJsonValues);
    limits.MaxActiveRequests = ReadPositive(config, "MaxActiveRequests", defaults.MaxActiveRequests);
    limits.MaxMetadataSize = ReadPositive(config, "MaxMetadataSize", defaults.MaxMetadataSize);
    limits.ExtractionFactor = ReadPositive(config, "ExtractionFactor", defaults.ExtractionFactor);
    limits.ExtractionMinimum = ReadPositive(config, "ExtractionMinimum", defaults.ExtractionMinimum);
    limits.TempFolderReserve = ReadPositive(config, "TempFolderReserve", defaults.TempFolderReserve);
    // Times go through ReadSeconds for its one-week cap. The counts and sizes have no upper cap
    // beyond the signed 64-bit range.
    limits.HandshakeTimeout = ReadSeconds(config, "HandshakeTimeout", defaults.HandshakeTimeout);
    limits.MaxConnections = ReadPositive(config, "MaxConnections", defaults.MaxConnections);
    limits.MaxConnectionsPerOrigin = ReadPositive(config, "MaxConnectionsPerOrigin", defaults.MaxConnectionsPerOrigin);
    limits.SendTimeout = ReadSeconds(config, "SendTimeout", defaults.SendTimeout);
    limits.CupsTimeout = ReadSeconds(config, "CupsTimeout", defaults.CupsTimeout);
    limits.MaxImagePixels = ReadPositive(config, "MaxImagePixels", defaults.MaxImagePixels);
    limits.MaxRawScanPageSize = ReadPositive(config, "MaxRawScanPageSize", defaults.MaxRawScanPageSize);
    limits.MaxGroupMembers = ReadPositive(config, "MaxGroupMembers", defaults.MaxGroupMembers);
    limits.MaxTextFileSize = ReadPositive(config, "MaxTextFileSize", defaults.MaxTextFileSize);
    limits.MaxTextLineLength = ReadPositive(config, "MaxTextLineLength", defaults.MaxTextLineLength);
    limits.OfficeTimeout = ReadSeconds(config, "OfficeTimeout", defaults.OfficeTimeout);
    return limits;
}

} // namespace vlpt
