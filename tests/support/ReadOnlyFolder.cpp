// Read-only test folders: permission bits, the immutable attribute, or a private read-only mount.
#include "support/ReadOnlyFolder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vlpt::test {

namespace fs = std::filesystem;

namespace {

std::runtime_error Failure(const std::string& what, const fs::path& path)
{
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// Sets or clears the immutable attribute; false when the filesystem or the caller cannot.
bool SetImmutable(const fs::path& path, bool immutable)
{
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    // The kernel reads and writes an int, whatever the request's declared type says.
    int flags = 0;
    bool done = ::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(folder, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int error = errno;
    ::close(folder);
    errno = error;
    return done;
}

// A read-only bind mount of the folder onto itself, seen only by the calling thread: it gets a
// mount namespace of its own whose mounts do not propagate back to the machine's.
bool MountReadOnly(const fs::path& path)
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0
        && ::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool Unwritable(const fs::path& path)
{
    return ::access(path.c_str(), W_OK) != 0;
}

// A new empty folder of the calling test.
fs::path NewFolder(const std::string& name)
{
    static std::atomic<int> counter{0};
    // Another user (the unprivileged pass) cannot write root's scratch folder, and needs none: its
    // folders use the mode bits, which work anywhere and leave nothing it cannot remove.
    const fs::path base = ::geteuid() == 0 ? fs::path(VLPT_TEST_SCRATCH_DIR) : fs::temp_directory_path();
    fs::create_directories(base);
    const fs::path folder
        = base / ("vlpt-read-only-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(folder);
    fs::create_directory(folder);
    return folder;
}

} // namespace

TReadOnlyFolder::TReadOnlyFolder(const std::string& name, std::optional<TMethod> method)
    : m_path(NewFolder(name))
{
    const bool root = ::geteuid() == 0;
    const TMethod first = method.value_or(root ? TMethod::Immutable : TMethod::Mode);
    bool done = false;
    switch (first) {
    case TMethod::Mode:
        fs::permissions(m_path, fs::perms(0555), fs::perm_options::replace);
        done = true;
        break;
    case TMethod::Immutable:
        done = SetImmutable(m_path, true);
        break;
    case TMethod::ReadOnlyMount:
        done = MountReadOnly(m_path);
        break;
    }
    m_method = first;
    if (!done && !method && first == TMethod::Immutable) {
        done = MountReadOnly(m_path);
        m_method = TMethod::ReadOnlyMount;
    }
    if (!done) {
        const std::runtime_error failure = Failure("Cannot make this folder read-only:", m_path);
        Release();
        throw failure;
    }
    if (!Unwritable(m_path)) {
        Release();
        throw std::runtime_error("The folder " + m_path.string() + " is still writable");
    }
}

TReadOnlyFolder::~TReadOnlyFolder()
{
    Release();
}

void TReadOnlyFolder::Release() noexcept
{
    switch (m_method) {
    case TMethod::Mode:
        break;
    case TMethod::Immutable:
        SetImmutable(m_path, false);
        break;
    case TMethod::ReadOnlyMount:
        ::umount2(m_path.c_str(), MNT_DETACH);
        break;
    }
    std::error_code ignored;
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::replace, ignored);
    fs::remove_all(m_path, ignored);
}

} // namespace vlpt::test
