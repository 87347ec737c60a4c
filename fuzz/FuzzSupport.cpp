// The fuzz targets' shared harness.
#include "FuzzSupport.h"

#include "jobs/ClientPrintJobGroupParser.h"
#include "jobs/ClientPrintJobParser.h"
#include "jobs/FileBase.h"
#include "server/StreamWindow.h"

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <system_error>

namespace vlpt::fuzz {

namespace fs = std::filesystem;

namespace {

// Wraps a payload in the binary message framing, runs a job or group parser over a window on it,
// and aborts when a property fails. ParseJobContainer and ParseJobGroup both go through
// BinaryMessage, Refusable and ExtractEveryFile, so one job and a grouped job meet the same
// checks. They share one temporary folder per process, which has to be empty again after each job;
// anything else left in it breaks those checks. Zip and Container build payloads for targets that
// need a well-formed shell around their input.
constexpr unsigned char kJobMagic[] = {0x63, 0x70, 0x6A, 0x02};
constexpr unsigned char kGroupMagic[] = {0x63, 0x70, 0x6A, 0x67, 0x02};
constexpr char kBinaryTrailer[] = "\0\0" "fuzz0001";

// Removes the private folder when the process ends normally (a crash leaves it for a look).
class TTempFolder {
public:
    TTempFolder()
    {
        const char* base = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. The value is copied into a string here,
        // before setenv below replaces the variable it came from.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vlpt-fuzz-XXXXXX";
        // mkdtemp replaces the X's in place and creates the folder with mode 0700, so pattern
        // holds the real path afterwards.
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        m_path = pattern;
        ::setenv("TMPDIR", pattern.c_str(), 1);
    }
    ~TTempFolder()
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of a destructor during
        // exit.
        fs::remove_all(m_path, ignored);
    }
    // A copy would delete the folder while the other object still hands out its path.
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

bool IsEmptyFolder(const fs::path& folder)
{
    // A default-constructed iterator is the end, so equality means no entries. A missing folder
    // gives false, not an exception from the iterator.
    return fs::is_directory(folder) && fs::directory_iterator(folder) == fs::directory_iterator();
}

// Everything under the job folder is a regular file or a folder of ours: no links, devices or pipes.
void CheckJobFolder(const std::string& jobFolder)
{
    struct stat info {};
    // lstat does not follow links, so a link to a folder fails here where stat would accept it.
    Check(::lstat(jobFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode), "the job folder exists as a folder");
    // The mask keeps the setuid, setgid and sticky bits as well, so any of those set also fails
    // the comparison.
    Check((info.st_mode & 07777) == 0700, "the job folder is private (0700)");
    Check(fs::path(jobFolder).parent_path() == PrivateTempFolder(), "the job folder is in the temporary folder");
    for (const auto& entry : fs::recursive_directory_iterator(jobFolder)) {
        // symlink_status describes the link itself; status would report the type of its target and
        // hide it.
        const auto type = entry.symlink_status().type();
        Check(type == fs::file_type::regular || type == fs::file_type::directory,
              "the job folder holds only files and folders");
    }
}

} // namespace

void Check(bool condition, std::string_view what)
{
    if (condition)
        return;
    // A string_view need not end in NUL, so the length goes along as the precision.
    std::fprintf(stderr, "==== property broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    std::int64_t base = 0;
    if (origin == TSeekOrigin::Current)
        base = m_position;
    else if (origin == TSeekOrigin::End)
        base = Size();
    // Testing before adding leaves the position unchanged on a refusal. With 10 bytes and origin
    // End, -10 gives position 0 and -11 throws; seeking past the end is allowed.
    if (offset < -base)
        throw EStream("Invalid argument");
    m_position = base + offset;
    return m_position;
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count)
{
    // Also keeps the subtraction below from wrapping around. With 10 bytes at position 8, a read
    // of 5 returns 2.
    if (m_position >= Size())
        return 0;
    const std::size_t got = std::min(count, m_bytes.size() - static_cast<std::size_t>(m_position));
    std::memcpy(buffer, m_bytes.data() + m_position, got);
    m_position += static_cast<std::int64_t>(got);
    return got;
}

void TMemoryStream::Write(const void* buffer, std::size_t count)
{
    const auto position = static_cast<std::size_t>(m_position);
    // resize fills a gap left by a seek with zeros: 4 bytes, position 6 and a write of 2 give 8
    // bytes, with bytes 4 and 5 zero.
    if (m_bytes.size() < position + count)
        m_bytes.resize(position + count);
    std::memcpy(m_bytes.data() + position, buffer, count);
    m_position += static_cast<std::int64_t>(count);
}

const fs::path& PrivateTempFolder()
{
    // Constructed on the first call and destroyed at normal exit. The targets call this from
    // LLVMFuzzerInitialize, so TMPDIR is already redirected when the first input runs.
    static const TTempFolder folder;
    return folder.Path();
}

fs::path FreshFolder(const std::string& name)
{
    // The folder stays until the next call or exit, so a target using it can't also call
    // ParseJobContainer or ParseJobGroup, which expect the temporary folder to end up empty.
    const fs::path folder = PrivateTempFolder() / name;
    fs::remove_all(folder);
    fs::create_directory(folder);
    return folder;
}

std::string Container(std::string_view data, std::string_view json)
{
    const auto length = static_cast<std::uint32_t>(data.size());
    std::string payload;
    // Lowest byte first: a length of 300 (0x12C) becomes 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        payload += static_cast<char>((length >> shift) & 0xFF);
    payload.append(data);
    payload.append(json);
    return payload;
}

std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries, TZipMethod method)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (!archive)
        throw std::runtime_error("zip_open_from_source failed");
    // The archive takes over the buffer source and releases it on close. This extra reference
    // keeps the finished bytes readable, and is given back by zip_source_free on both paths below.
    zip_source_keep(buffer);
    for (const auto& [name, content] : entries) {
        // The last argument 0 leaves the content with the caller; libzip reads it only in
        // zip_close, so entries must live until then.
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry. Once added, the source
        // belongs to the archive, so it is freed here only when adding failed.
        const zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE) : -1;
        if (index < 0)
            zip_source_free(source);
        else if (method == TZipMethod::Store)
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    std::string bytes;
    if (zip_close(archive) < 0) {
        // A failed zip_close leaves the archive open, so it has to be discarded separately.
        zip_discard(archive);
        zip_source_free(buffer);
        throw std::runtime_error("zip_close failed");
    }
    if (zip_source_open(buffer) == 0) {
        zip_source_seek(buffer, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(buffer);
        zip_source_seek(buffer, 0, SEEK_SET);
        // zip_source_tell returns -1 on error; the clamp turns that into an empty result, not a
        // huge size.
        bytes.resize(static_cast<std::size_t>(std::max<zip_int64_t>(size, 0)));
        zip_source_read(buffer, bytes.data(), bytes.size());
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return bytes;
}

namespace {

// The binary message as it reaches the dispatcher: magic, payload, 2 unread bytes, 8-byte id.
std::string BinaryMessage(const unsigned char* magic, std::size_t magicSize, std::string_view payload)
{
    std::string message(reinterpret_cast<const char*>(magic), magicSize);
    message.append(payload);
    // The explicit length carries the leading NULs and drops the literal's own terminator, adding
    // 10 bytes.
    message.append(kBinaryTrailer, sizeof kBinaryTrailer - 1);
    return message;
}

// Runs `parse` as a refused container would be: its texts swallowed, programming errors and
// exhausted memory passed on as findings.
template <typename TParse>
void Refusable(TParse&& parse)
{
    // Both rethrown types derive from std::exception, so their handlers must come before the
    // general one.
    try {
        parse();
    } catch (const std::logic_error&) {
        throw; // a programming error, not a refused container
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // Refused with its text, as the page would be told.
    }
}

// Extracts each distinct file of a parsed job once, as the job would before printing it, and
// checks that nothing lands outside its job folder.
void ExtractEveryFile(TClientPrintJobParser& parser)
{
    const fs::path& temp = PrivateTempFolder();
    CheckJobFolder(parser.JobFolder());
    Check(parser.Kind() != TJobKind::Raw || parser.Files().size() == 1, "a raw job has one file");
    // A set, since several entries of Files() may share a file name.
    std::set<std::string> names;
    for (const auto& file : parser.Files()) {
        Check(file->Folder() == parser.JobFolder() + "/", "every file is in the job folder");
        names.insert(file->FileName());
    }
    // Each extraction is refusable on its own, so one bad entry does not stop the rest from being
    // tried.
    for (const std::string& name : names)
        Refusable([&] { Check(parser.ExtractFile(name) == parser.JobFolder() + "/", "files are extracted into the job folder"); });
    CheckJobFolder(parser.JobFolder());
    parser.ClosePayload();
    // Counted after ClosePayload; the single entry allowed is the job folder itself.
    Check(std::distance(fs::directory_iterator(temp), fs::directory_iterator()) == 1, "nothing is written beside the job folder");
}

} // namespace

void ParseJobContainer(std::string_view payload)
{
    TMemoryStream stream(BinaryMessage(kJobMagic, sizeof kJobMagic, payload));
    // Size() - 10 is the offset just past the payload, leaving the trailer out: a 100-byte payload
    // makes a 114-byte message with bounds 4 and 104.
    TStreamWindow window(stream, sizeof kJobMagic, stream.Size() - 10);
    Refusable([&] {
        // The parser lives inside the lambda so that it is destroyed, whether parsing succeeds or
        // throws, before the folder is checked below.
        TClientPrintJobParser parser(window);
        ExtractEveryFile(parser);
    });
    Check(IsEmptyFolder(PrivateTempFolder()), "the job folder is removed with the job");
}

void ParseJobGroup(std::string_view payload)
{
    TMemoryStream stream(BinaryMessage(kGroupMagic, sizeof kGroupMagic, payload));
    TStreamWindow window(stream, sizeof kGroupMagic, stream.Size() - 10);
    Refusable([&] {
        TClientPrintJobGroupParser group(window);
        Check(group.Jobs().size() == static_cast<std::size_t>(group.JobsCount()), "an index entry per job");
        // EndIndex is inclusive and counts from offset 8 of the window: in a window of 108 bytes
        // 99 passes and 100 fails. Widening to 64 bits comes before the addition.
        for (const TClientPrintJobInfo& job : group.Jobs())
            Check(job.StartIndex >= 0 && job.StartIndex <= job.EndIndex && 8 + std::int64_t(job.EndIndex) < window.Size(),
                  "every job lies inside the jobs part");
        // One job at a time, as the group handler prints them; a refused job leaves the others.
        for (std::int32_t index = 0; index < group.JobsCount(); ++index) {
            Refusable([&] {
                TClientPrintGroupJob job = group.Job(index);
                ExtractEveryFile(*job.Parser);
            });
            Check(IsEmptyFolder(PrivateTempFolder()), "a group job's folder is removed with the job");
        }
        // Returning normally reaches Check(false) and aborts. The refusal must not be a
        // std::logic_error such as std::out_of_range, which Refusable passes on as a finding.
        Refusable([&] { group.Job(group.JobsCount()); Check(false, "an index past the jobs is refused"); });
    });
    Check(IsEmptyFolder(PrivateTempFolder()), "the job folders are removed with the group");
}

} // namespace vlpt::fuzz
