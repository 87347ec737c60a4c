// The ZIP reader on libzip: a source over a stream window, or the file itself.
#include "jobs/ZipArchive.h"

#include "jobs/JobErrors.h"
#include "server/Stream.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

// Reads ZIP archives through libzip and writes their entries to disk within a byte limit. An
// archive comes from a path or from a stream; for a stream, TState answers libzip's requests for
// data. ExtractionShare sets what a whole job may unpack, ExtractionBound turns that into the
// limit for one file, and Extract enforces it while writing. Extract uses its target path as
// given, so entry names have to pass IsNameInsideFolder before a path is built from them.
constexpr std::size_t kChunkSize = 256 * 1024;

// Tests by division before multiplying, so the product cannot wrap round to a small limit. For
// 2^40 and 2^30 the quotient is 2^24 - 1, which is less than 2^30, so the maximum is returned. The
// test for zero keeps the division valid.
std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b)
{
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// The bytes an unprivileged writer may still put on the file system of `folder`; unbounded when
// it cannot be told (writing then ends where the file system does).
std::uint64_t FreeSpace(const std::string& folder)
{
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return std::numeric_limits<std::uint64_t>::max();
    // Available blocks are counted in units of f_frsize: 1000 blocks of 4096 bytes give 4,096,000.
    return SaturatingProduct(info.f_bavail, info.f_frsize);
}

// Reads up to `count` bytes at the stream's position; fewer only at its end.
std::size_t ReadUpTo(TStream& stream, void* buffer, std::size_t count)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    while (total < count) {
        const std::size_t got = stream.Read(bytes + total, count - total);
        if (got == 0)
            break;
        total += got;
    }
    return total;
}

[[noreturn]] void Fail(zip_error_t& error)
{
    // The text is copied first, because zip_error_fini frees the memory it may lie in.
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw EJobInvalid(kZipCorrupt + text);
}

} // namespace

void TExtractionBound::Fail() const
{
    if (Space)
        throw EStream(Failure);
    throw EJobInvalid(Failure);
}

std::uint64_t ExtractionShare(const TLimits& limits, std::int64_t containerSize)
{
    // A negative size becomes 0 before the cast, which would otherwise turn it into a huge number.
    // With factor 10 and minimum 5000, a container of 1000 bytes gets 10000 and one of 100 bytes
    // gets 5000.
    return std::max(SaturatingProduct(limits.ExtractionFactor, static_cast<std::uint64_t>(std::max<std::int64_t>(containerSize, 0))),
                    limits.ExtractionMinimum);
}

TExtractionBound ExtractionBound(std::uint64_t share, const TLimits& limits, const std::map<std::string, std::uint64_t>& extracted,
                                 const std::string& folder, const std::string& name)
{
    // With a share of 100 and files a = 30 and b = 50 on disk, extracting b again counts only a
    // and leaves 70. A share already used up gives 0, since the unsigned subtraction would wrap.
    std::uint64_t used = 0;
    for (const auto& [file, bytes] : extracted)
        if (file != name)
            used += bytes;
    TExtractionBound bound;
    bound.Bytes = share > used ? share - used : 0;
    bound.Failure = kZipCorrupt + std::string("The entry \"") + name + "\" expands the job past " + std::to_string(share) + " bytes";
    const std::uint64_t free = FreeSpace(folder);
    const std::uint64_t room = free > limits.TempFolderReserve ? free - limits.TempFolderReserve : 0;
    // Only a strictly smaller room replaces the job's limit, so on a tie the failure is reported
    // as the job's and not as lack of space.
    if (room < bound.Bytes) {
        bound.Bytes = room;
        bound.Failure = "Not enough free space in the temporary folder for \"" + name + "\"";
        bound.Space = true;
    }
    return bound;
}

bool IsNameInsideFolder(const std::string& name)
{
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos)
        return false;
    std::string::size_type begin = 0;
    // Checks whole parts between slashes: "a/../b" is refused, while "a..b" and "..." pass. After
    // the last part, `end` is the name's size and `begin` moves one past it, which ends the loop.
    while (begin <= name.size()) {
        const auto end = std::min(name.find('/', begin), name.size());
        if (name.compare(begin, end - begin, "..") == 0)
            return false;
        begin = end + 1;
    }
    return true;
}

// O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and O_CLOEXEC
// closes the descriptor in programs this process starts.
TPrivateOutputFile::TPrivateOutputFile(const std::string& path)
    : m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600))
{
    if (!m_fd)
        throw EStream(std::strerror(errno));
}

void TPrivateOutputFile::Write(const void* data, std::size_t count)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    // One write may take only part of the data: if 60 of 100 bytes go out, the next turn writes
    // the other 40. An interrupted call is repeated unchanged.
    while (count > 0) {
        const ssize_t written = ::write(m_fd.Get(), bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            throw EStream(std::strerror(errno));
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

TPartialFile::~TPartialFile()
{
    if (!m_kept)
        ::unlink(m_path.c_str());
}

// libzip holds this object's address as the source's user data, so it cannot be copied and lives
// on the heap for as long as the archive.
struct TZipArchive::TState {
    TStream* Stream = nullptr; // null for an archive opened from its file
    std::int64_t Size = 0;
    std::int64_t Offset = 0;
    zip_error_t Error;
    zip_t* Archive = nullptr;

    TState() { zip_error_init(&Error); }
    ~TState()
    {
        // Discarded before the error is released, since closing the archive frees its source and
        // may call back into this object.
        if (Archive)
            zip_discard(Archive);
        zip_error_fini(&Error);
    }
    TState(const TState&) = delete;
    TState& operator=(const TState&) = delete;

    static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
    {
        auto& self = *static_cast<TState*>(state);
        // A C++ exception must not pass through libzip's C code, so a stream failure becomes a
        // read error that libzip asks for later with ZIP_SOURCE_ERROR.
        try {
            return self.Command(data, length, command);
        } catch (const std::exception&) {
            zip_error_set(&self.Error, ZIP_ER_READ, EIO);
            return -1;
        }
    }

    zip_int64_t Command(void* data, zip_uint64_t length, zip_source_cmd_t command)
    {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            Offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Reads are bounded here: the window itself does not stop at its end.
            const auto left = static_cast<zip_uint64_t>(Size - Offset);
            // Offset stays between 0 and Size, because the seek command refuses other positions,
            // so the remainder cannot wrap. With Size 1000 and Offset 900, a request for 400 bytes
            // gets 100 and the next one 0, the end of the data.
            const auto count = static_cast<std::size_t>(std::min(length, left));
            // The stream is positioned before every read, so Offset alone decides what is read,
            // wherever the stream was left.
            Stream->Seek(Offset, TSeekOrigin::Begin);
            const std::size_t got = ReadUpTo(*Stream, data, count);
            Offset += static_cast<std::int64_t>(got);
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &Error);
            if (!stat)
                return -1;
            zip_stat_init(stat);
            stat->size = static_cast<zip_uint64_t>(Size);
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&Error, data, length);
        // Nothing to free: the state belongs to TZipArchive.
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t offset = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(Offset),
                                                                      static_cast<zip_uint64_t>(Size), data, length, &Error);
            if (offset < 0)
                return -1;
            Offset = offset;
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return Offset;
        case ZIP_SOURCE_SUPPORTS:
            // Tells libzip that the source can seek, which reading an archive requires; -1 ends
            // the argument list.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&Error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

TZipArchive::TZipArchive(TStream& stream) : m_state(std::make_unique<TState>())
{
    m_state->Stream = &stream;
    m_state->Size = stream.Size();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&TState::Callback, m_state.get(), &error);
    if (!source)
        Fail(error);
    m_state->Archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!m_state->Archive) {
        // libzip takes over the source only when the open succeeds, so after a failure it is still
        // ours to free.
        zip_source_free(source);
        Fail(error);
    }
    zip_error_fini(&error);
}

TZipArchive::TZipArchive(const std::string& path) : m_state(std::make_unique<TState>())
{
    int code = 0;
    m_state->Archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!m_state->Archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        Fail(error);
    }
}

// Defined here because unique_ptr needs the complete TState to delete it.
TZipArchive::~TZipArchive() = default;

std::vector<std::string> TZipArchive::EntryNames() const
{
    std::vector<std::string> names;
    const zip_int64_t count = zip_get_num_entries(m_state->Archive, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* name = zip_get_name(m_state->Archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
        // An unreadable name becomes an empty string, so positions in the list still match entry
        // indexes.
        names.emplace_back(name ? name : "");
    }
    return names;
}

std::optional<std::uint64_t> TZipArchive::Extract(const std::string& name, const std::string& target, const TExtractionBound& bound)
{
    zip_t* archive = m_state->Archive;
    // Looks the name up raw, the form EntryNames returns.
    const zip_int64_t index = zip_name_locate(archive, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0)
        return std::nullopt;
    if (!name.empty() && name.back() == '/') {
        fs::create_directories(target);
        return 0;
    }
    // The declared size first, so that an entry which says it is too large costs nothing; the
    // bytes themselves are counted as they come, since the declared size may lie.
    zip_stat_t declared;
    zip_stat_init(&declared);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &declared) == 0 && (declared.valid & ZIP_STAT_SIZE) != 0
        && declared.size > bound.Bytes)
        bound.Fail();
    zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (!entry)
        throw EJobInvalid(kZipCorrupt + std::string(zip_strerror(archive)));
    struct TCloser {
        zip_file_t* File;
        ~TCloser() { zip_fclose(File); }
    } closer{entry};
    TPrivateOutputFile output(target);
    // Created only after the open has succeeded, so a target that could not be opened is not
    // unlinked.
    TPartialFile partial(target);
    std::vector<unsigned char> buffer(kChunkSize);
    std::uint64_t total = 0;
    while (true) {
        // One byte more than the room left is asked for: enough to see the bound passed.
        const std::uint64_t room = bound.Bytes - total;
        // The full buffer is chosen first, so adding 1 cannot overflow when the bound is the
        // maximum. With a bound of 10 and 8 bytes written, room is 2 and 3 are asked for; if 3
        // arrive, the extraction fails before they are written.
        const std::size_t want = room >= buffer.size() ? buffer.size() : static_cast<std::size_t>(room) + 1;
        const zip_int64_t got = zip_fread(entry, buffer.data(), want);
        if (got < 0)
            throw EJobInvalid(kZipCorrupt + std::string(zip_file_strerror(entry)));
        if (got == 0) {
            // Only the read that reports the end keeps the file; leaving the loop any other way
            // removes it.
            partial.Keep();
            return total;
        }
        if (static_cast<std::uint64_t>(got) > room)
            bound.Fail();
        total += static_cast<std::uint64_t>(got);
        output.Write(buffer.data(), static_cast<std::size_t>(got));
    }
}

} // namespace vlpt
