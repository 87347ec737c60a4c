// The ClientPrintJob container parser.
#include "jobs/ClientPrintJobParser.h"

#include "jobs/JobFileInfoFactory.h"
#include "jobs/ZipArchive.h"
#include "messaging/JsonReader.h"
#include "shell/Guid.h"
#include "shell/Owned.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

// Parses one container: a four-byte little-endian length, that many data bytes, then JSON up to
// the payload's end. The constructor checks the lengths, builds the printer target from the JSON,
// opens a window over the data and makes a private folder. The data's first four bytes then decide
// between a raw job with one file entry and a ZIP whose metadata lists the files. Files are
// written later through that same window, so extraction works only until the payload is closed.
// The sizes recorded for files already written feed the bound of each further extraction.
constexpr char kMetadataName[] = "metadata.json";

// Reads up to `count` bytes at the stream's position; fewer only at its end.
std::size_t ReadUpTo(TStream& stream, void* buffer, std::size_t count)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    // One read may hand over less than asked for, so reading goes on until the count is met or a
    // read returns 0.
    while (total < count) {
        const std::size_t got = stream.Read(bytes + total, count - total);
        if (got == 0)
            break;
        total += got;
    }
    return total;
}

} // namespace

TClientPrintJobParser::TClientPrintJobParser(TStream& payload, const TPrintTargetRoles& roles, const TLimits& limits)
    : m_limits(limits)
{
    payload.Seek(0, TSeekOrigin::Begin);
    unsigned char header[4] = {};
    // Bytes 10 01 00 00 (hex) give 0x10 + 0x100 = 272. A payload shorter than four bytes leaves
    // the length at 0; dataEnd is then 4, past the payload's size, and the check below refuses it.
    if (ReadUpTo(payload, header, sizeof header) == sizeof header)
        m_dataLength = static_cast<std::int32_t>(static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8)
                                                 | (static_cast<std::uint32_t>(header[2]) << 16)
                                                 | (static_cast<std::uint32_t>(header[3]) << 24));
    const std::int64_t payloadSize = payload.Size();
    // Checked in 64 bits: a negative length or one that wraps must not pass.
    const std::int64_t dataEnd = static_cast<std::int64_t>(m_dataLength) + 4;
    // The 32-bit maximum matters because dataEnd is narrowed for the window below: a length of
    // 2147483647 gives 2147483651, which would turn negative there.
    if (m_dataLength < 0 || dataEnd > payloadSize || dataEnd > std::numeric_limits<std::int32_t>::max())
        throw EJobInvalid("Invalid ClientPrintJob: The data indexes are not consistent");

    m_containerSize = payloadSize;

    constexpr char kJsonInvalid[] = "Invalid ClientPrintJob: JSON data is invalid: ";
    const std::int64_t jsonLength = payloadSize - dataEnd;
    // The description of a target is small; a huge one would cost many times its size once parsed.
    if (static_cast<std::uint64_t>(jsonLength) > limits.MaxMetadataSize)
        throw EJobInvalid(kJsonInvalid + std::string("more than ") + std::to_string(limits.MaxMetadataSize) + " bytes");
    // A failed seek or read is reported with the same prefix as malformed JSON, so callers see a
    // single exception type for this step.
    try {
        payload.Seek(dataEnd, TSeekOrigin::Begin);
        std::string json(static_cast<std::size_t>(jsonLength), '\0');
        payload.ReadExactly(json.data(), json.size());
        m_metadata = ParseJson<nlohmann::json>(json, limits.MaxJsonDepth);
    } catch (const std::exception& error) {
        throw EJobInvalid(kJsonInvalid + std::string(error.what()));
    }

    // Built before the folder exists: a description that is refused here leaves nothing on disk to
    // remove.
    m_printer = CreatePrinterTarget(m_metadata, roles, limits);
    m_data = std::make_unique<TArboFileStream>(payload, 4, static_cast<std::int32_t>(dataEnd));
    CreateJobFolder();
    try {
        m_data->Seek(0, TSeekOrigin::Begin);
        unsigned char magic[4] = {};
        const std::size_t got = ReadUpTo(*m_data, magic, std::min<std::int64_t>(4, m_data->Size()));
        // The signature of a ZIP local file header. Data shorter than four bytes counts as raw,
        // and so does an archive without entries, which begins with a different signature.
        if (got == 4 && magic[0] == 0x50 && magic[1] == 0x4B && magic[2] == 0x03 && magic[3] == 0x04) {
            m_kind = TJobKind::FileGroup;
            UnpackFileGroup();
        } else {
            m_kind = TJobKind::Raw;
            UnpackRaw();
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the folder has to be removed
        // here. The error code keeps a failed removal from replacing the exception being passed
        // on.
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
    // Unlike create_directories, mkdir fails when the name already exists, so the folder is new
    // and has its owner-only mode from the start. m_jobFolder is set only after that, so clean-up
    // cannot hit a folder this job did not make.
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
    // "PCC=3|..." asks for 3 copies; the number ends at the first character that is not a digit,
    // or at the data's end. Without the prefix it stays 1. The prefix is only read here:
    // extraction copies the data part whole.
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
        // "PCC=|" fails for having no digits, "PCC=99999999999" for not fitting an int.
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
    // Every entry name is checked before anything is unpacked, so one bad name refuses the whole
    // archive.
    for (const std::string& name : m_zip->EntryNames())
        if (!IsNameInsideFolder(name))
            throw EJobInvalid(kZipCorrupt + std::string("The entry \"") + name + "\" is outside the job folder");

    const std::string metadataPath = m_jobFolder + "/" + kMetadataName;
    ExtractEntry(kMetadataName, metadataPath, m_limits.MaxMetadataSize,
                 kZipCorrupt + std::string("The entry \"") + kMetadataName + "\" is larger than "
                     + std::to_string(m_limits.MaxMetadataSize) + " bytes");
    struct stat info {};
    // An archive without the metadata entry shows up here, as a missing file. lstat looks at the
    // path itself, so a symbolic link is refused too.
    if (::lstat(metadataPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw EJobInvalid("Invalid ClientPrintJob: Invalid ZIP file");

    std::string text;
    {
        const TFileDescriptor file(::open(metadataPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file)
            throw EStream(std::strerror(errno));
        char buffer[16 * 1024];
        ssize_t got = 0;
        while ((got = ::read(file.Get(), buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
    }
    m_files = TJobFileInfoFactory::CreateList(text, m_limits.MaxJsonDepth);
    for (const auto& file : m_files) {
        // These names come from the metadata's text, not from the archive's directory, so the
        // check on the entries above does not cover them.
        if (!IsNameInsideFolder(file->FileName()))
            throw EJobInvalid(kZipCorrupt + std::string("The file name \"") + file->FileName() + "\" is outside the job folder");
        file->SetFolder(m_jobFolder + "/");
    }
}

void TClientPrintJobParser::ClosePayload()
{
    // The ZIP reader works on the window and must go first. The null window is what ExtractFile
    // tests.
    m_zip.reset();
    m_data.reset();
}

std::string TClientPrintJobParser::ExtractFile(const std::string& fileName)
{
    if (!m_data)
        throw EStream("The job's data is no longer readable");
    const std::string result = m_jobFolder + "/";
    // The folder may have vanished since construction. It is made again with mkdir to get the
    // owner-only mode; only its parent is left to create_directories.
    if (!fs::exists(m_jobFolder)) {
        fs::create_directories(fs::path(m_jobFolder).parent_path());
        if (::mkdir(m_jobFolder.c_str(), 0700) != 0 && errno != EEXIST)
            throw EStream(std::string("Could not create the job folder: ") + std::strerror(errno));
    }
    m_data->Seek(0, TSeekOrigin::Begin);
    if (m_kind == TJobKind::Raw) {
        constexpr char kRaw[] = "raw";
        const std::string target = result + kRaw;
        const TExtractionBound bound = ExtractionBound(ExtractionShare(m_limits, m_containerSize), m_limits, m_extracted, m_jobFolder, kRaw);
        const auto size = static_cast<std::uint64_t>(m_data->Size());
        // The earlier copy goes whatever happens: truncated below, or removed when this one fails.
        m_extracted.erase(kRaw);
        TPartialFile partial(target);
        // The raw size is known beforehand, so too large a job is refused before any byte is
        // copied.
        if (size > bound.Bytes)
            bound.Fail();
        // Declared after the partial file, so when copying throws, the output is destroyed before
        // the file is removed.
        TPrivateOutputFile output(target);
        CopyStreamBytes(*m_data, m_data->Size(), [&](const void* bytes, std::size_t count) { output.Write(bytes, count); });
        partial.Keep();
        m_extracted[kRaw] = size;
        return result;
    }
    if (!IsNameInsideFolder(fileName))
        throw EJobInvalid(kZipCorrupt + std::string("The file name \"") + fileName + "\" is outside the job folder");
    const fs::path target = fs::path(m_jobFolder) / fileName;
    fs::create_directories(target.parent_path());
    // With the largest possible own limit, the job's bound always applies and the empty text is
    // never used.
    ExtractEntry(fileName, target.string(), std::numeric_limits<std::uint64_t>::max(), {});
    return result;
}

bool TClientPrintJobParser::ExtractEntry(const std::string& name, const std::string& target, std::uint64_t ownLimit,
                                         const std::string& ownLimitText)
{
    TExtractionBound bound = ExtractionBound(ExtractionShare(m_limits, m_containerSize), m_limits, m_extracted, m_jobFolder, name);
    // The tighter bound wins and brings its own message: with an own limit of 1000 and 5000 left
    // for the job, writing stops at 1000 with ownLimitText.
    if (ownLimit < bound.Bytes)
        bound = TExtractionBound{ownLimit, ownLimitText, false};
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
    // Assigned, not added: a 100-byte file extracted twice still counts as 100, since the second
    // copy replaces the first.
    m_extracted[name] = *written;
    return true;
}

} // namespace vlpt
