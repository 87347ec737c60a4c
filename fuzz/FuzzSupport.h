// What the fuzz targets share: checks that abort with a reason, a stream over bytes in memory, a
// private temporary folder, the ClientPrintJob container built around a payload and parsed.
#pragma once

#include "server/Stream.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlpt::fuzz {

// A property the code under test must keep: when it does not, the input is a finding (the
// reason goes to standard error, then abort, which libFuzzer reports with the input saved).
void Check(bool condition, std::string_view what);

inline std::string_view Text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// A readable, writable, seekable stream over bytes it owns; positions past the end read nothing
// and writes there extend it, as a file does. One user at a time.
class TMemoryStream final : public TStream {
public:
    explicit TMemoryStream(std::string bytes = {}) : m_bytes(std::move(bytes)) {}

    std::int64_t Size() override { return static_cast<std::int64_t>(m_bytes.size()); }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::size_t Read(void* buffer, std::size_t count) override;
    void Write(const void* buffer, std::size_t count) override;

private:
    std::string m_bytes;
    std::int64_t m_position = 0;
};

// A folder of this process under the temporary folder, made the temporary folder (TMPDIR) for
// everything the code under test writes, and removed at exit. Made on first use.
const std::filesystem::path& PrivateTempFolder();

// An empty folder `name` inside the private temporary folder (emptied when it exists).
std::filesystem::path FreshFolder(const std::string& name);

// A ClientPrintJob payload: the data part's length (4 bytes, little-endian), the data, the JSON.
std::string Container(std::string_view data, std::string_view json);

// A ZIP archive of (name, content) entries, as bytes, made with libzip: deflated, or stored
// (quicker to make, for targets whose subject is not the compression).
enum class TZipMethod { Deflate, Store };
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries, TZipMethod method = TZipMethod::Deflate);

// Parses `payload` as a job container the way a print job does, reaching it as the dispatcher
// hands it over (a window onto a binary message after its magic), and extracts every file the
// job names into its job folder. Never prints: no printer target is opened or written. Checks
// that the job folder holds nothing outside it and is gone after the parser.
void ParseJobContainer(std::string_view payload);

// Parses `payload` as a job group container (after its magic) the way a group print does, then
// each of its jobs in turn as above. Checks that every job lies inside the jobs part and that no
// job folder outlives its job.
void ParseJobGroup(std::string_view payload);

} // namespace vlpt::fuzz
