// The framed byte stream between the service and its scanner program, one per scanner program.
#pragma once

#include "shell/Owned.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vlpt {

// What a frame carries. From the scanner program: Sources (a JSON array of [device, vendor,
// model]), Ready (the device is open and set up), Page (an encoded page), Error (a scan job's
// text, whole), Done (after the last page). From the service: Go (scan now), Cancel.
enum class TScanHostMessage : char {
    Sources = 'S',
    Ready = 'R',
    Page = 'P',
    Error = 'E',
    Done = 'D',
    Go = 'G',
    Cancel = 'C',
};

struct TScanHostFrame {
    TScanHostMessage Kind = TScanHostMessage::Error;
    std::string Payload;
};

// A frame's payload may travel in a memory file passed along with it (SendInFile): a page of many
// megabytes then crosses in one copy on each side instead of a socket buffer at a time, each
// waiting for the other process to be scheduled.

// A stream socket; Send and Receive may run on two threads at once, each kind on one at a time.
class TScanHostChannel {
public:
    explicit TScanHostChannel(TFileDescriptor socket);

    // Sends one frame whole. Returns false when the peer is gone (never raises SIGPIPE).
    bool Send(TScanHostMessage kind, std::string_view payload = {});

    // Sends one frame whose payload goes in a memory file passed with it. Returns false when the
    // peer is gone or the file cannot be made.
    bool SendInFile(TScanHostMessage kind, std::string_view payload);

    // Reads the next frame (a payload passed in a file is read back into Payload); empty at the end of the stream, on a malformed frame, one longer than
    // `maxPayload`, or once `giveUp` (asked about every 100 ms while nothing arrives) says so.
    std::optional<TScanHostFrame> Receive(std::uint64_t maxPayload, const std::function<bool()>& giveUp = {});

    // Ends both directions: the peer reads the end of the stream; a Receive here returns empty.
    void Shutdown();

    int Descriptor() const { return m_socket.Get(); }

private:
    bool ReadExactly(char* data, std::size_t size, const std::function<bool()>& giveUp);
    bool SendHeader(TScanHostMessage kind, std::uint64_t length, int file);

    TFileDescriptor m_file; // passed with the frame being read

    TFileDescriptor m_socket;
};

} // namespace vlpt
