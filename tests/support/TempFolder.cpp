// Private temporary folders of the tests.
#include "support/TempFolder.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vlpt::test {

namespace {

// Creates a uniquely named folder through mkdtemp, under TMPDIR or a given parent, and deletes the
// whole tree when its owner goes away.
std::filesystem::path TemporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

} // namespace

TTempFolder::TTempFolder(const std::string& name) : TTempFolder(name, TemporaryFolder())
{
}

TTempFolder::TTempFolder(const std::string& name, const std::filesystem::path& parent)
{
    std::string pattern = (parent / ("vlpt-" + name + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real path only after this
    // call succeeds.
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    m_path = pattern;
}

TTempFolder::~TTempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace vlpt::test
