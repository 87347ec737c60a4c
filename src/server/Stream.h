// The byte stream that binary messages and their payload windows are read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace vlpt {

enum class TSeekOrigin { Begin, Current, End };

// A stream that could not be read, written or positioned; carries the system's reason.
class EStream : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A readable, seekable stream. Not thread-safe: one user at a time.
class TStream {
public:
    virtual ~TStream() = default;

    virtual std::int64_t Size() = 0;
    // Moves the position and returns it, counted from the stream's start. Throws EStream.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
    // Reads up to `count` bytes at the position; returns how many were read (0 at the end).
    // Throws EStream.
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Writes `count` bytes at the position. Throws EStream.
    virtual void Write(const void* buffer, std::size_t count) = 0;

    std::int64_t Position() { return Seek(0, TSeekOrigin::Current); }

    // Reads exactly `count` bytes; throws EStream when the stream ends first.
    void ReadExactly(void* buffer, std::size_t count);
};

} // namespace vlpt
