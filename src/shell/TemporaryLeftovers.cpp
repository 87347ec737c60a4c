// Removing what crashed runs left in the temporary folders.
#include "shell/TemporaryLeftovers.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlpt {

namespace {

namespace fs = std::filesystem;

enum class TLeftoverKind { None, ConnectionFile, JobFolder };

// The names the connections' files and the job folders are given: a prefix and a random GUID's
// 32 upper-case hex digits.
TLeftoverKind KindOf(std::string_view name)
{
    constexpr std::size_t kDigits = 32;
    if (name.size() != 3 + kDigits || name.find_first_not_of("0123456789ABCDEF", 3) != std::string_view::npos)
        return TLeftoverKind::None;
    if (name.substr(0, 3) == "tmp")
        return TLeftoverKind::ConnectionFile;
    if (name.substr(0, 3) == "pfg")
        return TLeftoverKind::JobFolder;
    return TLeftoverKind::None;
}

// RAII for an open directory stream.
class TDirectory {
public:
    explicit TDirectory(int descriptor) : m_stream(descriptor >= 0 ? ::fdopendir(descriptor) : nullptr)
    {
        if (descriptor >= 0 && !m_stream)
            ::close(descriptor);
    }
    ~TDirectory()
    {
        if (m_stream)
            ::closedir(m_stream);
    }
    TDirectory(const TDirectory&) = delete;
    TDirectory& operator=(const TDirectory&) = delete;

    bool IsOpen() const { return m_stream != nullptr; }
    int Descriptor() const { return ::dirfd(m_stream); }
    // The next entry's name, or null at the end.
    const char* Next()
    {
        while (dirent* entry = ::readdir(m_stream)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                return entry->d_name;
        }
        return nullptr;
    }

private:
    DIR* m_stream = nullptr;
};

} // namespace

std::vector<fs::path> TemporaryFolders()
{
    const char* tmpdir = std::getenv("TMPDIR");
    std::vector<fs::path> folders{tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp")};
    std::error_code error;
    const fs::path standard = fs::temp_directory_path(error);
    std::error_code unknown; // one of them missing: then they are not the same folder
    if (!error && standard != folders.front() && !fs::equivalent(standard, folders.front(), unknown))
        folders.push_back(standard);
    return folders;
}

std::size_t RemoveTemporaryLeftovers(const fs::path& folder)
{
    // The folder itself is followed (TMPDIR may well be a link); nothing in it is.
    TDirectory directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.IsOpen())
        return 0;
    std::vector<std::string> names;
    while (const char* name = directory.Next()) {
        if (KindOf(name) != TLeftoverKind::None)
            names.emplace_back(name);
    }

    std::size_t removed = 0;
    for (const std::string& name : names) {
        struct stat status {};
        if (::fstatat(directory.Descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Ours: made by this user, private (0600 files, 0700 folders).
        if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
            continue;
        const TLeftoverKind kind = KindOf(name);
        if (kind == TLeftoverKind::ConnectionFile && S_ISREG(status.st_mode)) {
            if (::unlinkat(directory.Descriptor(), name.c_str(), 0) == 0)
                ++removed;
        } else if (kind == TLeftoverKind::JobFolder && S_ISDIR(status.st_mode)) {
            // Nobody else can write in a private folder, so nothing in it can be swapped for a
            // link meanwhile; remove_all removes links inside without following them.
            std::error_code error;
            fs::remove_all(folder / name, error);
            if (!error)
                ++removed;
        }
    }
    return removed;
}

} // namespace vlpt
