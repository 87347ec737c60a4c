// What the messaging layer sees of a page's connection, and what a connection hands its messages to.
#pragma once

#include <functional>
#include <string>

namespace vlpt {

class TStream;

// One accepted WebSocket connection. Thread-safe (own lock): any thread may send.
class IConnection {
public:
    virtual ~IConnection() = default;

    // Queues one text message. Messages leave in the order of the calls; after the connection has
    // closed they are dropped. Never blocks on the network.
    virtual void SendText(std::string text) = 0;
    // Queues one binary message of raw bytes, in the same order as the texts.
    virtual void SendBinary(std::string bytes) = 0;

    // Queues `work` for the main thread: the connection's thread hands it over while it waits for
    // the page (between messages). Dropped when the connection ends first.
    virtual void RunOnMainThreadLater(std::function<void()> work) = 0;

    // Whether the page has gone: the connection is closed or its peer has hung up, also while a
    // message of it is being handled. Any thread; never blocks.
    virtual bool PeerGone() { return false; }
};

// Receives the complete messages of one connection; owned by that connection and destroyed on the
// main thread when it ends. Main thread only.
class IMessageSink {
public:
    virtual ~IMessageSink() = default;

    virtual void OnTextMessage(const std::string& text) = 0;
    // `message` holds the whole binary message, positioned at 0; valid only during the call.
    virtual void OnBinaryMessage(TStream& message) = 0;
};

} // namespace vlpt
