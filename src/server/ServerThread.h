// The secure WebSocket server: one listening thread, one thread per connection (TLS, WebSocket).
#pragma once

#include "server/Connection.h"
#include "server/Certificate.h"
#include "shell/Limits.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vlpt {

class IMainThread;
class IStatusDisplay;

// Decides about a new WebSocket from its "Origin": a sink for its messages when accepted (after
// sending the greeting on `connection`), null when refused. Runs on the main thread.
using TConnectionCheckHandler = std::function<std::unique_ptr<IMessageSink>(const std::string& origin, IConnection& connection)>;
// Receives error texts ("Failed to bind socket to the port", TLS errors). Runs on the main thread.
using TServerErrorHandler = std::function<void(const std::string& text)>;

// Listens on every local IPv4 address of the port with TLS. For each connection, its thread reads
// the upgrade request, hands the connection check and every message and status change to the main
// thread and waits for it; sends from any thread are queued on the connection's network thread.
//
// Bounds (TLimits): past MaxConnections a new connection is closed as soon as it is accepted,
// before TLS; past MaxConnectionsPerOrigin the upgrade gets "503 Service Unavailable" without the
// connection check; a connection that has not sent its whole upgrade request within
// HandshakeTimeout is closed; a text message over MaxTextMessageSize closes with 1009, text that
// is not UTF-8 with 1007, and more than MaxSendQueueSize bytes waiting to be sent with 1008.
//
// Created, configured and started on the main thread; Stop and the destructor may run on any thread
// but the main thread while its loop still runs (the connections hand work to it while they end);
// after the main loop has ended, hand-overs fail and the connections end without them.
class TServerThread {
public:
    // Created suspended. `certificates` must hold the server certificate with its private key; its
    // entries are taken up by Start. The roles outlive the server.
    TServerThread(std::uint16_t port, const TCertificateStore& certificates, IMainThread& mainThread,
                  IStatusDisplay& statusDisplay);
    ~TServerThread();
    TServerThread(const TServerThread&) = delete;
    TServerThread& operator=(const TServerThread&) = delete;

    // Before Start.
    void SetConnectionCheck(TConnectionCheckHandler check);
    void SetErrorHandler(TServerErrorHandler handler);
    // Before Start; the defaults of TLimits otherwise.
    void SetLimits(const TLimits& limits);

    // Status 0, bind and listen (on failure the error "Failed to bind socket to the port" and
    // nothing more), status 1, then starts the listening thread; the events are handed to the main
    // thread (at once when called there). Only the first call does anything. Throws
    // std::runtime_error when the store holds no certificate with its private key.
    void Start();

    // Stops listening, ends every connection and frees their dispatchers; returns when all is over.
    void Stop();

    // The bound port once listening (useful when created with port 0), else 0. Thread-safe.
    std::uint16_t LocalPort() const;
    // Connections whose thread still runs. Thread-safe.
    std::size_t ConnectionCount() const;

private:
    class TImpl;
    std::unique_ptr<TImpl> m_impl;
};

} // namespace vlpt
