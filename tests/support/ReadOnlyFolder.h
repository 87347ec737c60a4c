// A folder the running user cannot write, root included, for the branches taken on read-only folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vlpt::test {

// A new empty folder that the running process cannot write: mode 0555 for a user; for root, whom
// modes do not stop, the immutable attribute where the filesystem keeps one, else a read-only bind
// mount in a mount namespace of the calling thread's own. Root's folders lie in this build's
// scratch folder (a local filesystem, which keeps the attribute; the fixture "test.scratch.cleanup"
// clears it should the test crash), a user's under TMPDIR. Writable again and removed on
// destruction. One thread; throws std::runtime_error when the chosen (by default: every possible)
// way fails.
class TReadOnlyFolder {
public:
    enum class TMethod {
        Mode,          // permission bits: enough for a user
        Immutable,     // the filesystem's immutable attribute: root only
        ReadOnlyMount, // a private read-only bind mount: root only
    };

    // `name`: a part of the folder's name.
    explicit TReadOnlyFolder(const std::string& name, std::optional<TMethod> method = std::nullopt);
    ~TReadOnlyFolder();
    TReadOnlyFolder(const TReadOnlyFolder&) = delete;
    TReadOnlyFolder& operator=(const TReadOnlyFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    TMethod Method() const { return m_method; }

private:
    // Makes the folder writable again and removes it.
    void Release() noexcept;

    std::filesystem::path m_path;
    TMethod m_method = TMethod::Mode;
};

} // namespace vlpt::test
