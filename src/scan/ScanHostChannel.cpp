// Frames: the kind's byte, the payload's length as 8 bytes in the machine's order, the payload
// (or, for a frame sent in a file, the length with no payload and the file's descriptor).
#include "scan/ScanHostChannel.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vlpt {

namespace {

// Bounds how long ReadExactly waits before it asks giveUp again; with no giveUp the poll waits
// without a limit.
constexpr int kPollMilliseconds = 100;
// Room after a payload, so that the receiver may append the message id in place without a copy
// of a page.
constexpr std::size_t kSpare = 64;

// A stream socket may take only part of the data, so this goes on from where the last send
// stopped. With a size of 0 it succeeds without touching the socket, which is how a frame with no
// payload ends after its header.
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
    // strchr also matches the terminating zero, so a zero byte needs its own test. The letters
    // must keep step with TScanHostMessage: a kind left out here makes Receive refuse its frames.
    return std::strchr("SRPEDGC", kind) != nullptr && kind != '\0';
}

} // namespace

TScanHostChannel::TScanHostChannel(TFileDescriptor socket)
    : m_socket(std::move(socket))
{
}

bool TScanHostChannel::Send(TScanHostMessage kind, std::string_view payload)
{
    return SendHeader(kind, payload.size(), -1) && SendAll(m_socket.Get(), payload.data(), payload.size());
}

bool TScanHostChannel::SendInFile(TScanHostMessage kind, std::string_view payload)
{
    TFileDescriptor file(::memfd_create("vellumport-frame", MFD_CLOEXEC));
    // A failure up to the end of the write loop has put nothing on the socket, so the caller can
    // still send the same payload with Send, as the scanner program does for a page.
    if (!file)
        return false;
    std::size_t written = 0;
    while (written < payload.size()) {
        const ssize_t n = ::write(file.Get(), payload.data() + written, payload.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    // Our descriptor closes on return; the copy travelling with the header keeps the file alive
    // for the receiver.
    return SendHeader(kind, payload.size(), file.Get());
}

bool TScanHostChannel::SendHeader(TScanHostMessage kind, std::uint64_t length, int file)
{
    // Always 9 bytes: a page of 5 bytes gives 'P' and then 5 as an 8-byte number. The length is
    // copied with memcpy because it starts at an odd offset.
    char header[1 + sizeof(std::uint64_t)];
    header[0] = static_cast<char>(kind);
    std::memcpy(header + 1, &length, sizeof(length));
    if (file < 0)
        return SendAll(m_socket.Get(), header, sizeof(header));
    iovec part{header, sizeof(header)};
    // The kernel and the CMSG macros treat this buffer as a cmsghdr, hence the alignment.
    // CMSG_SPACE counts the padding after the descriptor, while cmsg_len below must be CMSG_LEN,
    // without it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* passed = CMSG_FIRSTHDR(&message);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(passed), &file, sizeof(int));
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(m_socket.Get(), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent <= 0)
        return false;
    // The descriptor went with the first byte; the rest of the header follows plainly.
    return SendAll(m_socket.Get(), header + sent, sizeof(header) - static_cast<std::size_t>(sent));
}

// Reads the 9-byte header, checks kind and length, then fills the payload from the passed file if
// one came with the header, else from the socket.
std::optional<TScanHostFrame> TScanHostChannel::Receive(std::uint64_t maxPayload, const std::function<bool()>& giveUp)
{
    char header[1 + sizeof(std::uint64_t)];
    if (!ReadExactly(header, sizeof(header), giveUp) || !IsKnown(header[0]))
        return std::nullopt;
    std::uint64_t length = 0;
    std::memcpy(&length, header + 1, sizeof(length));
    // Checked before any memory is reserved, so that a wrong length cannot ask for a huge buffer.
    // With a limit of 0, as the scanner program uses for commands, only frames without a payload
    // pass.
    if (length > maxPayload)
        return std::nullopt;
    TScanHostFrame frame;
    frame.Kind = static_cast<TScanHostMessage>(header[0]);
    // Reserved before the resize so that the spare room is part of the one allocation: a payload
    // of 1000 bytes gets a capacity of at least 1064.
    frame.Payload.reserve(static_cast<std::size_t>(length) + kSpare);
    frame.Payload.resize(static_cast<std::size_t>(length));
    // ReadExactly left the descriptor in the member while reading the header. It is moved out so
    // that it serves this frame alone and closes on return.
    const TFileDescriptor file = std::move(m_file);
    if (!file)
        return ReadExactly(frame.Payload.data(), frame.Payload.size(), giveUp) ? std::optional(std::move(frame)) : std::nullopt;
    std::size_t read = 0;
    while (read < frame.Payload.size()) {
        // The sender's writes left the offset, which both processes share, at the end of the file;
        // pread gives its own position and so starts at 0.
        const ssize_t n = ::pread(file.Get(), frame.Payload.data() + read, frame.Payload.size() - read, static_cast<off_t>(read));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero here means the file is shorter than the header said; the frame is refused, not
        // handed on with a tail of zeros.
        if (n <= 0)
            return std::nullopt;
        read += static_cast<std::size_t>(n);
    }
    return frame;
}

bool TScanHostChannel::ReadExactly(char* data, std::size_t size, const std::function<bool()>& giveUp)
{
    while (size > 0) {
        pollfd ready{m_socket.Get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, giveUp ? kPollMilliseconds : -1);
        if (polled < 0 && errno != EINTR)
            return false;
        // A timeout and an interrupting signal both come here, so giveUp is asked in either case.
        if (polled <= 0) {
            if (giveUp && giveUp())
                return false;
            continue;
        }
        // Asks for no more than the bytes still missing, so a read never runs into the next frame
        // and picks up its descriptor early.
        iovec part{data, size};
        // Zeroed because a failed recvmsg leaves msg_controllen as set here; the loop below then
        // finds no SOL_SOCKET entry instead of stale bytes.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // Sets close-on-exec as the descriptor arrives, leaving no moment in which a process
        // started by another thread could inherit it.
        const ssize_t received = ::recvmsg(m_socket.Get(), &message, MSG_CMSG_CLOEXEC);
        if (received < 0 && errno == EINTR)
            continue;
        for (cmsghdr* passed = CMSG_FIRSTHDR(&message); passed; passed = CMSG_NXTHDR(&message, passed)) {
            if (passed->cmsg_level == SOL_SOCKET && passed->cmsg_type == SCM_RIGHTS && passed->cmsg_len == CMSG_LEN(sizeof(int))) {
                int file = -1;
                std::memcpy(&file, CMSG_DATA(passed), sizeof(int));
                m_file = TFileDescriptor(file);
            }
        }
        if (received <= 0)
            return false;
        data += received;
        size -= static_cast<std::size_t>(received);
    }
    return true;
}

// The descriptor stays open, so a thread waiting in ReadExactly wakes from poll, reads 0 bytes and
// returns; closing it here would not reliably wake that thread.
void TScanHostChannel::Shutdown()
{
    ::shutdown(m_socket.Get(), SHUT_RDWR);
}

} // namespace vlpt
