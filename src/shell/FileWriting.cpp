// Whole-file reads and replacing writes over POSIX descriptors.
#include "shell/FileWriting.h"

#include "shell/Owned.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

// Takes the cause from errno, so callers must not run anything that could change it between the
// failed call and this one.
[[noreturn]] void FailOn(const fs::path& path, const char* action)
{
    throw std::system_error(errno, std::generic_category(), std::string(action) + " \"" + path.string() + "\"");
}

} // namespace

void WriteFileReplacing(const fs::path& path, std::string_view data, fs::perms mode)
{
    // The temporary file sits in the target's folder because rename is atomic only within one file
    // system. mkstemp replaces the six X's in this string with the name it picked, which the later
    // unlink and rename rely on.
    std::string temporary = path.string() + ".XXXXXX";
    TFileDescriptor file(::mkstemp(temporary.data()));
    if (file.Get() < 0)
        FailOn(path, "Cannot create file");
    auto fail = [&](const char* action) {
        // unlink may overwrite errno, so the original cause is saved around it.
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        FailOn(path, action);
    };
    // mkstemp creates the file with its own mode, and fchmod sets the requested one regardless of
    // the umask.
    if (::fchmod(file.Get(), static_cast<mode_t>(mode)) != 0)
        fail("Cannot set the mode of");
    std::size_t written = 0;
    while (written < data.size()) {
        // write may take only part of the data, so each round continues from what is already
        // written.
        const ssize_t count = ::write(file.Get(), data.data() + written, data.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            fail("Cannot write file");
        written += static_cast<std::size_t>(count);
    }
    // The data is forced to disk before the rename, so the path does not come to name contents
    // that were never stored. Closing can also report a write error.
    if (::fsync(file.Get()) != 0 || file.Close() != 0)
        fail("Cannot write file");
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fail("Cannot replace file");
}

std::string ReadWholeFile(const fs::path& path, std::size_t maxSize)
{
    TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0)
        FailOn(path, "Cannot open file");
    std::string contents;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t count = ::read(file.Get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            FailOn(path, "Cannot read file");
        if (count == 0)
            return contents;
        contents.append(buffer.data(), static_cast<std::size_t>(count));
        // Checked after each chunk, so memory use passes maxSize by at most one 64 KiB buffer.
        // Exactly maxSize bytes are accepted. errno is set by hand because no system call failed.
        if (contents.size() > maxSize) {
            errno = EFBIG;
            FailOn(path, "Cannot read file");
        }
    }
}

void CreateFolders(const fs::path& folder, fs::perms mode)
{
    fs::path current;
    // A trailing slash yields an empty last part, which is skipped. Folders that already exist
    // keep their mode; new ones get it set explicitly because the umask applies at creation.
    for (const auto& part : folder.lexically_normal()) {
        if (part.empty())
            continue;
        current /= part;
        if (fs::is_directory(current))
            continue;
        if (fs::create_directory(current))
            fs::permissions(current, mode, fs::perm_options::replace);
    }
}

void CreatePrivateFolders(const fs::path& folder)
{
    CreateFolders(folder, fs::perms::owner_all);
}

} // namespace vlpt
