// The ZIP reader of print jobs: archives read in place (a payload window or a file), entries
// written out within bounds, never outside the folder they are extracted to.
#pragma once

#include "shell/Limits.h"
#include "shell/Owned.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlpt {

class TStream;

// The prefix of every failure of the archive reader.
inline constexpr char kZipCorrupt[] = "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";

// How far one extracted file may grow, and what is raised past it.
struct TExtractionBound {
    std::uint64_t Bytes = std::numeric_limits<std::uint64_t>::max();
    std::string Failure;
    bool Space = false; // the temporary folder's room (EStream), not a bound of the job (EJobInvalid)

    [[noreturn]] void Fail() const;
};

// What the file `name` may still grow to: `share` less every file of `extracted` (bytes on disk by
// name) but the earlier copy of this one, which it replaces; and never into the reserve of the
// file system that holds `folder`.
TExtractionBound ExtractionBound(std::uint64_t share, const TLimits& limits, const std::map<std::string, std::uint64_t>& extracted,
                                 const std::string& folder, const std::string& name);

// The share of extraction a container of `containerSize` bytes gets: ExtractionFactor times its
// size, at least ExtractionMinimum.
std::uint64_t ExtractionShare(const TLimits& limits, std::int64_t containerSize);

// Whether `name` stays inside a folder when joined to it: relative, no ".." part, not empty.
bool IsNameInsideFolder(const std::string& name);

// A new private file (0600) for writing, never following a link; closed on destruction.
class TPrivateOutputFile {
public:
    // Throws EStream with the system's text.
    explicit TPrivateOutputFile(const std::string& path);

    // Throws EStream.
    void Write(const void* data, std::size_t count);

private:
    TFileDescriptor m_fd;
};

// Removes a file being written unless it was completed.
class TPartialFile {
public:
    explicit TPartialFile(std::string path) : m_path(std::move(path)) {}
    ~TPartialFile();
    TPartialFile(const TPartialFile&) = delete;
    TPartialFile& operator=(const TPartialFile&) = delete;

    void Keep() { m_kept = true; }

private:
    std::string m_path;
    bool m_kept = false;
};

// One archive, read where it lies. One user at a time; the stream or file must stay as it is
// while the archive is open. Every failure carries kZipCorrupt and the reader's message.
class TZipArchive {
public:
    // Over a stream (its whole size, from position 0); the stream outlives the archive.
    // Throws EJobInvalid.
    explicit TZipArchive(TStream& stream);
    // Over a file, opened read-only. Throws EJobInvalid.
    explicit TZipArchive(const std::string& path);
    ~TZipArchive();
    TZipArchive(const TZipArchive&) = delete;
    TZipArchive& operator=(const TZipArchive&) = delete;

    // Every entry's name, raw as stored.
    std::vector<std::string> EntryNames() const;

    // Writes the entry `name` to `target` and returns the bytes written; nothing when there is no
    // such entry. A name ending in "/" makes the folder `target`. Past `bound` it stops, removes
    // what it wrote and fails with the bound's text: never more than the bound reaches the disk.
    // Throws EJobInvalid for data that cannot be read, EStream when `target` cannot be written.
    std::optional<std::uint64_t> Extract(const std::string& name, const std::string& target, const TExtractionBound& bound);

private:
    struct TState;
    std::unique_ptr<TState> m_state;
};

} // namespace vlpt
