// Frames: the kind's byte, the payload's length as 8 bytes in the machine's order, the payload.
#include "scan/ScanHostChannel.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

namespace vlpt {

namespace {

constexpr int kPollMilliseconds = 100;

bool SendAll(int socket, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool IsKnown(char kind)
{
    return std::strchr("SRPEDGC", kind) != nullptr && kind != '\0';
}

} // namespace

TScanHostChannel::TScanHostChannel(TFileDescriptor socket)
    : m_socket(std::move(socket))
{
}

bool TScanHostChannel::Send(TScanHostMessage kind, std::string_view payload)
{
    char header[1 + sizeof(std::uint64_t)];
    header[0] = static_cast<char>(kind);
    const std::uint64_t length = payload.size();
    std::memcpy(header + 1, &length, sizeof(length));
    return SendAll(m_socket.Get(), header, sizeof(header)) && SendAll(m_socket.Get(), payload.data(), payload.size());
}

std::optional<TScanHostFrame> TScanHostChannel::Receive(std::uint64_t maxPayload, const std::function<bool()>& giveUp)
{
    char header[1 + sizeof(std::uint64_t)];
    if (!ReadExactly(header, sizeof(header), giveUp) || !IsKnown(header[0]))
        return std::nullopt;
    std::uint64_t length = 0;
    std::memcpy(&length, header + 1, sizeof(length));
    if (length > maxPayload)
        return std::nullopt;
    TScanHostFrame frame;
    frame.Kind = static_cast<TScanHostMessage>(header[0]);
    frame.Payload.resize(static_cast<std::size_t>(length));
    if (!ReadExactly(frame.Payload.data(), frame.Payload.size(), giveUp))
        return std::nullopt;
    return frame;
}

bool TScanHostChannel::ReadExactly(char* data, std::size_t size, const std::function<bool()>& giveUp)
{
    while (size > 0) {
        pollfd ready{m_socket.Get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, giveUp ? kPollMilliseconds : -1);
        if (polled < 0 && errno != EINTR)
            return false;
        if (polled <= 0) {
            if (giveUp && giveUp())
                return false;
            continue;
        }
        const ssize_t received = ::recv(m_socket.Get(), data, size, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return false;
        data += received;
        size -= static_cast<std::size_t>(received);
    }
    return true;
}

void TScanHostChannel::Shutdown()
{
    ::shutdown(m_socket.Get(), SHUT_RDWR);
}

} // namespace vlpt
