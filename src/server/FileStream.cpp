// The file stream on POSIX descriptors.
#include "server/FileStream.h"

#include "shell/Guid.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlpt {

namespace {

// Reads errno here, so callers invoke it directly after the failed system call, before another one
// can change the value.
[[noreturn]] void ThrowSystemError(const std::string& what)
{
    throw EStream(what + ": " + std::strerror(errno));
}

std::filesystem::path TemporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the file's path would be relative to the current
    // directory.
    return folder && *folder ? std::filesystem::path(folder) : std::filesystem::path("/tmp");
}

} // namespace

TFileStream TFileStream::CreateTemporary()
{
    std::filesystem::path path = TemporaryFolder() / ("tmp" + NewGuidText());
    // O_EXCL makes an existing name an error instead of opening it, and O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    TFileDescriptor descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!descriptor)
        ThrowSystemError("Cannot create " + path.string());
    return TFileStream(std::move(descriptor), std::move(path));
}

TFileStream::TFileStream(TFileStream&& other) noexcept
    : m_descriptor(std::move(other.m_descriptor))
    , m_path(std::move(other.m_path))
{
    // A moved-from path has unspecified content. Left uncleared, it could make the other stream's
    // destructor unlink the file this one now owns.
    other.m_path.clear();
}

TFileStream& TFileStream::operator=(TFileStream&& other) noexcept
{
    // Without this test, self-assignment would delete the stream's own file in Release.
    if (this != &other) {
        Release();
        m_descriptor = std::move(other.m_descriptor);
        m_path = std::move(other.m_path);
        other.m_path.clear();
    }
    return *this;
}

TFileStream::~TFileStream()
{
    Release();
}

// An empty path means that no file is owned, so a moved-from stream unlinks nothing here.
void TFileStream::Release() noexcept
{
    m_descriptor.Close();
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    m_path.clear();
}

std::int64_t TFileStream::Size()
{
    struct stat status {};
    if (::fstat(m_descriptor.Get(), &status) != 0)
        ThrowSystemError("Cannot read the size of " + m_path.string());
    return status.st_size;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::Begin ? SEEK_SET : origin == TSeekOrigin::Current ? SEEK_CUR : SEEK_END;
    const off_t position = ::lseek(m_descriptor.Get(), offset, whence);
    if (position < 0)
        ThrowSystemError("Cannot seek in " + m_path.string());
    return position;
}

std::size_t TFileStream::Read(void* buffer, std::size_t count)
{
    for (;;) {
        // May return fewer bytes than asked for; 0 means the end of the file. A call interrupted
        // by a signal is repeated.
        const ssize_t got = ::read(m_descriptor.Get(), buffer, count);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            ThrowSystemError("Cannot read " + m_path.string());
    }
}

void TFileStream::Write(const void* buffer, std::size_t count)
{
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    // write may accept only part: of 10 bytes with 4 taken, the next round starts 4 bytes further
    // with 6 left. After an error, the bytes already written stay in the file.
    while (count > 0) {
        const ssize_t written = ::write(m_descriptor.Get(), bytes, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ThrowSystemError("Cannot write " + m_path.string());
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

void TFileStream::Clear()
{
    if (::ftruncate(m_descriptor.Get(), 0) != 0)
        ThrowSystemError("Cannot empty " + m_path.string());
    // ftruncate leaves the position alone: a write at old position 100 would put 100 zero bytes in
    // front of the new data.
    Seek(0, TSeekOrigin::Begin);
}

} // namespace vlpt
