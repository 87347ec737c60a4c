// Owners of C resources: a unique_ptr freed by the library's own function, and a file descriptor.
#pragma once

#include <memory>
#include <utility>

#include <unistd.h>

namespace vlpt {

// The deleter that calls `Free` (BIO_free, cairo_destroy, ...), whatever it returns.
template <auto Free>
struct TFreeWith {
    template <typename T>
    void operator()(T* object) const
    {
        Free(object);
    }
};

// An object of a C library owned from the moment it is made: TOwned<BIO, BIO_free>.
template <typename T, auto Free>
using TOwned = std::unique_ptr<T, TFreeWith<Free>>;

// A file descriptor, closed on destruction. Move-only; any thread that owns it.
class TFileDescriptor {
public:
    TFileDescriptor() = default;
    explicit TFileDescriptor(int descriptor) : m_descriptor(descriptor) {}
    ~TFileDescriptor() { Close(); }
    TFileDescriptor(TFileDescriptor&& other) noexcept : m_descriptor(std::exchange(other.m_descriptor, -1)) {}
    TFileDescriptor& operator=(TFileDescriptor&& other) noexcept
    {
        if (this != &other) {
            Close();
            m_descriptor = std::exchange(other.m_descriptor, -1);
        }
        return *this;
    }
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;

    int Get() const { return m_descriptor; }
    bool Valid() const { return m_descriptor >= 0; }
    explicit operator bool() const { return Valid(); }
    // Closes now and returns close's result, so that a failing close (a full disk on some file
    // systems) can be seen; 0 when nothing was open.
    int Close()
    {
        if (m_descriptor < 0)
            return 0;
        return ::close(std::exchange(m_descriptor, -1));
    }
    // Gives the descriptor up without closing it.
    int Release() { return std::exchange(m_descriptor, -1); }

private:
    int m_descriptor = -1;
};

} // namespace vlpt
