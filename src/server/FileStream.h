// A stream over a file of its own: the connection's temporary file for incoming binary messages.
#pragma once

#include "server/Stream.h"
#include "shell/Owned.h"

#include <filesystem>

namespace vlpt {

// Owns the open file (closed on destruction). Not thread-safe: one user at a time.
class TFileStream final : public TStream {
public:
    // Creates a new private file (mode 0600, never an existing one) named "tmp" + a new GUID's 32 upper-case
    // hex digits in the temporary folder (TMPDIR, else /tmp), removed again when this stream is
    // destroyed. Throws EStream.
    static TFileStream CreateTemporary();

    TFileStream(TFileStream&& other) noexcept;
    TFileStream& operator=(TFileStream&& other) noexcept;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    ~TFileStream() override;

    const std::filesystem::path& Path() const { return m_path; }

    std::int64_t Size() override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::size_t Read(void* buffer, std::size_t count) override;
    void Write(const void* buffer, std::size_t count) override;

    // Empties the file: size 0, position 0. Throws EStream.
    void Clear();

private:
    TFileStream(TFileDescriptor descriptor, std::filesystem::path path) : m_descriptor(std::move(descriptor)), m_path(std::move(path)) {}
    void Release() noexcept;

    TFileDescriptor m_descriptor;
    std::filesystem::path m_path;
};

} // namespace vlpt
