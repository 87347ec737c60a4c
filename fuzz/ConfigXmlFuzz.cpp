// The configuration file: any bytes as "vlpt.config" in the data folder, opened at start-up, its
// settings and limits read, then a setting changed and the file read again.
#include "FuzzSupport.h"

#include "shell/ConfigManager.h"
#include "shell/Identity.h"
#include "shell/Limits.h"

#include <chrono>
#include <fstream>

using namespace vlpt;
using vlpt::fuzz::Check;

namespace {

const char* const kKeys[] = {"Port", "VaultFileName", "MaxTextMessageSize", "MaxJsonDepth", "HandshakeTimeout",
                             "SendTimeout", "CupsTimeout", "Marker"};

std::vector<std::string> ReadAll(const TConfigManager& config)
{
    std::vector<std::string> values;
    for (const char* key : kKeys)
        values.push_back(config.ReadString(key, "<absent>"));
    return values;
}

void CheckSettings(const TConfigManager& config)
{
    const std::uint16_t port = config.Port(24443);
    Check(port >= 1, "the port is a port");
    // A number read is the whole text: digits, perhaps after a minus sign.
    const std::string text = config.ReadString("Port", "");
    const std::size_t digits = text.rfind('-', 0) == 0 ? 1 : 0;
    const bool number = text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
    if (config.ReadInteger("Port", 7) == config.ReadInteger("Port", 8))
        Check(number, "an integer is the whole text");
    config.ReadBoolean("Marker", false);
    config.VaultFilePath();

    // Time limits become deadlines and timers: each must be reachable from now.
    const TLimits limits = TLimits::FromConfig(config);
    for (const std::chrono::seconds limit : {limits.HandshakeTimeout, limits.SendTimeout, limits.CupsTimeout}) {
        Check(limit.count() > 0, "a time limit is positive");
        const auto deadline = std::chrono::steady_clock::now() + limit;
        Check(deadline > std::chrono::steady_clock::now(), "a time limit's deadline lies ahead");
    }
    Check(limits.MaxTextMessageSize > 0 && limits.MaxJsonDepth > 0 && limits.MaxConnections > 0, "size limits are positive");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const TIdentity identity = TIdentity::BuiltIn();
    const std::filesystem::path folder = fuzz::FreshFolder("data");
    {
        TConfigManager probe(identity);
        std::ofstream file(folder / probe.ConfigFileName(), std::ios::binary);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    TConfigManager config(identity);
    config.Open(folder);
    CheckSettings(config);
    const std::vector<std::string> before = ReadAll(config);

    // A change keeps every other setting and reads back as written, whatever the bytes.
    std::string value = config.ReadString("VaultFileName", "");
    value.resize(std::min(value.find('\0'), value.size()));
    config.WriteString("Marker", value);
    Check(config.ReadString("Marker", "<absent>") == value, "a written setting reads back at once");

    TConfigManager reopened(identity);
    reopened.Open(folder);
    Check(reopened.ReadString("Marker", "<absent>") == value, "a written setting reads back from the file");
    const std::vector<std::string> after = ReadAll(reopened);
    for (std::size_t index = 0; index + 1 < std::size(kKeys); ++index)
        Check(after[index] == before[index], "a change keeps the other settings");
    CheckSettings(reopened);

    reopened.DeleteValue("Marker");
    TConfigManager again(identity);
    again.Open(folder);
    Check(again.ReadString("Marker", "<absent>") == "<absent>", "a deleted setting is gone");
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrivateTempFolder();
    return 0;
}
