// The ClientPrintJob container parser and its ZIP reader over the payload window.
#include "jobs/ClientPrintJobParser.h"

#include "jobs/JobFileInfoFactory.h"
#include "messaging/JsonReader.h"
#include "shell/Guid.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

constexpr char kCorrupt[] = "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";
constexpr char kMetadataName[] = "metadata.json";
constexpr std::size_t kChunkSize = 256 * 1024;

// A new private file (0600) in the job folder, never following a link; closed on destruction.
class TOutputFile {
public:
    explicit TOutputFile(const std::string& path)
        : m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600))
    {
        if (m_fd < 0)
            throw EStream(std::strerror(errno));
    }
    ~TOutputFile() { ::close(m_fd); }
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    void Write(const void* data, std::size_t count)
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (count > 0) {
            const ssize_t written = ::write(m_fd, bytes, count);
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                throw EStream(std::strerror(errno));
            bytes += written;
            count -= static_cast<std::size_t>(written);
        }
    }

private:
    int m_fd = -1;
};

// Removes a file being written unless it was completed.
class TPartialFile {
public:
    explicit TPartialFile(std::string path) : m_path(std::move(path)) {}
    ~TPartialFile()
    {
        if (!m_kept)
            ::unlink(m_path.c_str());
    }
    TPartialFile(const TPartialFile&) = delete;
    TPartialFile& operator=(const TPartialFile&) = delete;

    void Keep() { m_kept = true; }

private:
    std::string m_path;
    bool m_kept = false;
};

// How far one file may grow, and what is raised past it.
struct TBound {
    std::uint64_t Bytes = std::numeric_limits<std::uint64_t>::max();
    std::string Failure;
    bool Space = false; // the temporary folder's room, not a bound of the job itself

    [[noreturn]] void Fail() const
    {
        if (Space)
            throw EStream(Failure);
        throw EJobInvalid(Failure);
    }
};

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
    return SaturatingProduct(info.f_bavail, info.f_frsize);
}

// What the file `name` may still grow to: the job's share (a multiple of the container, at least
// the minimum) less every file on disk but the earlier copy of this one, which it replaces; and
// never into the temporary folder's reserve.
TBound ExtractionBound(const TLimits& limits, std::int64_t containerSize, const std::map<std::string, std::uint64_t>& extracted,
                       const std::string& folder, const std::string& name)
{
    const std::uint64_t share = std::max(SaturatingProduct(limits.ExtractionFactor, static_cast<std::uint64_t>(containerSize)),
                                         limits.ExtractionMinimum);
    std::uint64_t used = 0;
    for (const auto& [file, bytes] : extracted)
        if (file != name)
            used += bytes;
    TBound bound;
    bound.Bytes = share > used ? share - used : 0;
    bound.Failure = kCorrupt + std::string("The entry \"") + name + "\" expands the job past " + std::to_string(share) + " bytes";
    const std::uint64_t free = FreeSpace(folder);
    const std::uint64_t room = free > limits.TempFolderReserve ? free - limits.TempFolderReserve : 0;
    if (room < bound.Bytes) {
        bound.Bytes = room;
        bound.Failure = "Not enough free space in the temporary folder for \"" + name + "\"";
        bound.Space = true;
    }
    return bound;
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

} // namespace

bool IsNameInsideFolder(const std::string& name)
{
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos)
        return false;
    std::string::size_type begin = 0;
    while (begin <= name.size()) {
        const auto end = std::min(name.find('/', begin), name.size());
        if (name.compare(begin, end - begin, "..") == 0)
            return false;
        begin = end + 1;
    }
    return true;
}

// A libzip archive read through a stream window: the archive's bytes stay where they are.
class TZipArchive {
public:
    explicit TZipArchive(TStream& stream) : m_stream(stream), m_size(stream.Size())
    {
        zip_error_init(&m_error);
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_function_create(&TZipArchive::Callback, this, &error);
        if (!source)
            Fail(error);
        m_archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (!m_archive) {
            zip_source_free(source);
            Fail(error);
        }
        zip_error_fini(&error);
    }
    ~TZipArchive()
    {
        if (m_archive)
            zip_discard(m_archive);
        zip_error_fini(&m_error);
    }
    TZipArchive(const TZipArchive&) = delete;
    TZipArchive& operator=(const TZipArchive&) = delete;

    // Every entry's name, raw as stored.
    std::vector<std::string> EntryNames() const
    {
        std::vector<std::string> names;
        const zip_int64_t count = zip_get_num_entries(m_archive, 0);
        for (zip_int64_t index = 0; index < count; ++index) {
            const char* name = zip_get_name(m_archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
            names.emplace_back(name ? name : "");
        }
        return names;
    }

    // Writes the entry `name` to `target` and returns the bytes written; nothing when there is no
    // such entry. Past `bound` it stops, removes what it wrote and fails with the bound's text;
    // never more than the bound reaches the disk.
    std::optional<std::uint64_t> Extract(const std::string& name, const std::string& target, const TBound& bound)
    {
        const zip_int64_t index = zip_name_locate(m_archive, name.c_str(), ZIP_FL_ENC_RAW);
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
        if (zip_stat_index(m_archive, static_cast<zip_uint64_t>(index), 0, &declared) == 0
            && (declared.valid & ZIP_STAT_SIZE) != 0 && declared.size > bound.Bytes)
            bound.Fail();
        zip_file_t* entry = zip_fopen_index(m_archive, static_cast<zip_uint64_t>(index), 0);
        if (!entry)
            throw EJobInvalid(kCorrupt + std::string(zip_strerror(m_archive)));
        struct TCloser {
            zip_file_t* File;
            ~TCloser() { zip_fclose(File); }
        } closer{entry};
        TOutputFile output(target);
        TPartialFile partial(target);
        std::vector<unsigned char> buffer(kChunkSize);
        std::uint64_t total = 0;
        while (true) {
            // One byte more than the room left is asked for: enough to see the bound passed.
            const std::uint64_t room = bound.Bytes - total;
            const std::size_t want = room >= buffer.size() ? buffer.size() : static_cast<std::size_t>(room) + 1;
            const zip_int64_t got = zip_fread(entry, buffer.data(), want);
            if (got < 0)
                throw EJobInvalid(kCorrupt + std::string(zip_file_strerror(entry)));
            if (got == 0) {
                partial.Keep();
                return total;
            }
            if (static_cast<std::uint64_t>(got) > room)
                bound.Fail();
            total += static_cast<std::uint64_t>(got);
            output.Write(buffer.data(), static_cast<std::size_t>(got));
        }
    }

private:
    [[noreturn]] static void Fail(zip_error_t& error)
    {
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw EJobInvalid(kCorrupt + text);
    }

    static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command)
    {
        auto& self = *static_cast<TZipArchive*>(state);
        try {
            return self.Command(data, length, command);
        } catch (const std::exception&) {
            zip_error_set(&self.m_error, ZIP_ER_READ, EIO);
            return -1;
        }
    }

    zip_int64_t Command(void* data, zip_uint64_t length, zip_source_cmd_t command)
    {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            m_offset = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Reads are bounded here: the window itself does not stop at its end.
            const auto left = static_cast<zip_uint64_t>(m_size - m_offset);
            const auto count = static_cast<std::size_t>(std::min(length, left));
            m_stream.Seek(m_offset, TSeekOrigin::Begin);
            const std::size_t got = ReadUpTo(m_stream, data, count);
            m_offset += static_cast<std::int64_t>(got);
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &m_error);
            if (!stat)
                return -1;
            zip_stat_init(stat);
            stat->size = static_cast<zip_uint64_t>(m_size);
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&m_error, data, length);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t offset = zip_source_seek_compute_offset(
                static_cast<zip_uint64_t>(m_offset), static_cast<zip_uint64_t>(m_size), data, length, &m_error);
            if (offset < 0)
                return -1;
            m_offset = offset;
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return m_offset;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&m_error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    TStream& m_stream;
    std::int64_t m_size = 0;
    std::int64_t m_offset = 0;
    zip_error_t m_error;
    zip_t* m_archive = nullptr;
};

TClientPrintJobParser::TClientPrintJobParser(TStream& payload, const TPrintTargetRoles& roles, const TLimits& limits)
    : m_limits(limits)
{
    payload.Seek(0, TSeekOrigin::Begin);
    unsigned char header[4] = {};
    if (ReadUpTo(payload, header, sizeof header) == sizeof header)
        m_dataLength = static_cast<std::int32_t>(static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8)
                                                 | (static_cast<std::uint32_t>(header[2]) << 16)
                                                 | (static_cast<std::uint32_t>(header[3]) << 24));
    const std::int64_t payloadSize = payload.Size();
    // Checked in 64 bits: a negative length or one that wraps must not pass.
    const std::int64_t dataEnd = static_cast<std::int64_t>(m_dataLength) + 4;
    if (m_dataLength < 0 || dataEnd > payloadSize || dataEnd > std::numeric_limits<std::int32_t>::max())
        throw EJobInvalid("Invalid ClientPrintJob: The data indexes are not consistent");

    m_containerSize = payloadSize;

    constexpr char kJsonInvalid[] = "Invalid ClientPrintJob: JSON data is invalid: ";
    const std::int64_t jsonLength = payloadSize - dataEnd;
    // The description of a target is small; a huge one would cost many times its size once parsed.
    if (static_cast<std::uint64_t>(jsonLength) > limits.MaxMetadataSize)
        throw EJobInvalid(kJsonInvalid + std::string("more than ") + std::to_string(limits.MaxMetadataSize) + " bytes");
    try {
        payload.Seek(dataEnd, TSeekOrigin::Begin);
        std::string json(static_cast<std::size_t>(jsonLength), '\0');
        payload.ReadExactly(json.data(), json.size());
        m_metadata = ParseJson<nlohmann::json>(json, limits.MaxJsonDepth);
    } catch (const std::exception& error) {
        throw EJobInvalid(kJsonInvalid + std::string(error.what()));
    }

    m_printer = CreatePrinterTarget(m_metadata, roles, limits);
    m_data = std::make_unique<TArboFileStream>(payload, 4, static_cast<std::int32_t>(dataEnd));
    CreateJobFolder();
    try {
        m_data->Seek(0, TSeekOrigin::Begin);
        unsigned char magic[4] = {};
        const std::size_t got = ReadUpTo(*m_data, magic, std::min<std::int64_t>(4, m_data->Size()));
        if (got == 4 && magic[0] == 0x50 && magic[1] == 0x4B && magic[2] == 0x03 && magic[3] == 0x04) {
            m_kind = TJobKind::FileGroup;
            UnpackFileGroup();
        } else {
            m_kind = TJobKind::Raw;
            UnpackRaw();
        }
    } catch (...) {
        m_zip.reset();
        std::error_code ignored;
        fs::remove_all(m_jobFolder, ignored);
        throw;
    }
}

TClientPrintJobParser::~TClientPrintJobParser()
{
    m_zip.reset();
    std::error_code ignored;
    if (!m_jobFolder.empty())
        fs::remove_all(m_jobFolder, ignored);
}

void TClientPrintJobParser::CreateJobFolder()
{
    const fs::path parent = fs::temp_directory_path();
    fs::create_directories(parent);
    const fs::path folder = parent / ("pfg" + NewGuidText());
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw EStream(std::string("Could not create the job folder: ") + std::strerror(errno));
    m_jobFolder = folder.string();
}

void TClientPrintJobParser::UnpackRaw()
{
    auto file = std::make_unique<TJobFileRAW>();
    file->SetFileName("raw");
    file->SetFolder(m_jobFolder + "/");

    const std::int64_t size = m_data->Size();
    int copies = 1;
    m_data->Seek(0, TSeekOrigin::Begin);
    char prefix[4] = {};
    if (ReadUpTo(*m_data, prefix, static_cast<std::size_t>(std::min<std::int64_t>(4, size))) == 4
        && std::memcmp(prefix, "PCC=", 4) == 0) {
        std::string digits;
        for (std::int64_t offset = 4; offset < size; ++offset) {
            char c = 0;
            if (ReadUpTo(*m_data, &c, 1) != 1 || c == '|' || c < '0' || c > '9')
                break;
            digits += c;
        }
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), copies);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
            throw EJobInvalid("'" + digits + "' is not a valid integer value");
    }
    file->SetCopies(copies);
    m_files.push_back(std::move(file));
}

void TClientPrintJobParser::UnpackFileGroup()
{
    m_data->Seek(0, TSeekOrigin::Begin);
    m_zip = std::make_unique<TZipArchive>(*m_data);
    for (const std::string& name : m_zip->EntryNames())
        if (!IsNameInsideFolder(name))
            throw EJobInvalid(kCorrupt + std::string("The entry \"") + name + "\" is outside the job folder");

    const std::string metadataPath = m_jobFolder + "/" + kMetadataName;
    ExtractEntry(kMetadataName, metadataPath, m_limits.MaxMetadataSize,
                 kCorrupt + std::string("The entry \"") + kMetadataName + "\" is larger than "
                     + std::to_string(m_limits.MaxMetadataSize) + " bytes");
    struct stat info {};
    if (::lstat(metadataPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw EJobInvalid("Invalid ClientPrintJob: Invalid ZIP file");

    std::string text;
    {
        const int fd = ::open(metadataPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            throw EStream(std::strerror(errno));
        char buffer[16 * 1024];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
    }
    m_files = TJobFileInfoFactory::CreateList(text, m_limits.MaxJsonDepth);
    for (const auto& file : m_files) {
        if (!IsNameInsideFolder(file->FileName()))
            throw EJobInvalid(kCorrupt + std::string("The file name \"") + file->FileName() + "\" is outside the job folder");
        file->SetFolder(m_jobFolder + "/");
    }
}

void TClientPrintJobParser::ClosePayload()
{
    m_zip.reset();
    m_data.reset();
}

std::string TClientPrintJobParser::ExtractFile(const std::string& fileName)
{
    if (!m_data)
        throw EStream("The job's data is no longer readable");
    const std::string result = m_jobFolder + "/";
    if (!fs::exists(m_jobFolder)) {
        fs::create_directories(fs::path(m_jobFolder).parent_path());
        if (::mkdir(m_jobFolder.c_str(), 0700) != 0 && errno != EEXIST)
            throw EStream(std::string("Could not create the job folder: ") + std::strerror(errno));
    }
    m_data->Seek(0, TSeekOrigin::Begin);
    if (m_kind == TJobKind::Raw) {
        constexpr char kRaw[] = "raw";
        const std::string target = result + kRaw;
        const TBound bound = ExtractionBound(m_limits, m_containerSize, m_extracted, m_jobFolder, kRaw);
        const auto size = static_cast<std::uint64_t>(m_data->Size());
        // The earlier copy goes whatever happens: truncated below, or removed when this one fails.
        m_extracted.erase(kRaw);
        TPartialFile partial(target);
        if (size > bound.Bytes)
            bound.Fail();
        TOutputFile output(target);
        CopyStreamBytes(*m_data, m_data->Size(), [&](const void* bytes, std::size_t count) { output.Write(bytes, count); });
        partial.Keep();
        m_extracted[kRaw] = size;
        return result;
    }
    if (!IsNameInsideFolder(fileName))
        throw EJobInvalid(kCorrupt + std::string("The file name \"") + fileName + "\" is outside the job folder");
    const fs::path target = fs::path(m_jobFolder) / fileName;
    fs::create_directories(target.parent_path());
    ExtractEntry(fileName, target.string(), std::numeric_limits<std::uint64_t>::max(), {});
    return result;
}

bool TClientPrintJobParser::ExtractEntry(const std::string& name, const std::string& target, std::uint64_t ownLimit,
                                         const std::string& ownLimitText)
{
    TBound bound = ExtractionBound(m_limits, m_containerSize, m_extracted, m_jobFolder, name);
    if (ownLimit < bound.Bytes)
        bound = TBound{ownLimit, ownLimitText, false};
    std::optional<std::uint64_t> written;
    try {
        written = m_zip->Extract(name, target, bound);
    } catch (...) {
        // A file extracted again replaces its earlier copy, which goes as well when this one fails.
        m_extracted.erase(name);
        ::unlink(target.c_str());
        throw;
    }
    if (!written)
        return false;
    m_extracted[name] = *written;
    return true;
}

} // namespace vlpt
