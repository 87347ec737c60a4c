// TTempFolder: a new private folder under TMPDIR for one test's files, removed with all it holds.
#pragma once

#include <filesystem>
#include <string>

namespace vlpt::test {

// Made by mkdtemp (mode 0700, a name no other run has) as TMPDIR/vlpt-NAME-XXXXXX, with TMPDIR as
// it is when the folder is made (else /tmp); removed with everything in it on destruction, errors
// ignored. Throws std::system_error when it cannot be made.
class TTempFolder {
public:
    explicit TTempFolder(const std::string& name);
    // The same under `parent` instead of TMPDIR: for files of a test whose TMPDIR belongs to the
    // code under test (which may empty it or count what it holds).
    TTempFolder(const std::string& name, const std::filesystem::path& parent);
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return m_path / relative; }

private:
    std::filesystem::path m_path;
};

} // namespace vlpt::test
