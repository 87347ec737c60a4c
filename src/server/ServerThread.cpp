// The server's listener on the main thread's reactor: the TLS context, the listening socket, the
// accepted connections (TServerConnection) and the counts that bound them.
//
// Threads: the main thread does all of it — accepting, TLS, reading the upgrade, reading frames,
// dispatching, and writing — from its loop, woken by the reactor's descriptor. A page's message is
// thus read, handled and answered without a thread hop. Other threads (watchers, handlers' workers)
// only queue their sends under the connection's lock and post a flush to the reactor.
//
// One message at a time: a connection whose message is being handled (its sink is on the stack) is
// busy and reads nothing more until the handler returns, while other connections may be served in
// the pauses of a WaitFor. The main thread runs the reactor only where handed-over work may run, so
// a modal dialog's loop never reads or dispatches anything.
#include "server/ServerThread.h"

#include "server/Reactor.h"
#include "server/ServerConnection.h"
#include "shell/Owned.h"
#include "shell/ShellRoles.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vlpt {

namespace {

constexpr auto kAcceptRetryWait = std::chrono::milliseconds(50);
// Memory freed by ended connections goes back to the system at most this often.
constexpr auto kTrimDelay = std::chrono::milliseconds(200);
// After the last thing done the reactor keeps looking this long before the main thread sleeps:
// a page that sends its next request at once is read without a wake-up. Bounded, so an idle
// service uses no processor time.
constexpr auto kSpin = std::chrono::microseconds(200);
constexpr const char* kBindFailed = "Failed to bind socket to the port";

} // namespace

class TServerThread::TImpl final : public IConnectionHost {
public:
    TImpl(std::uint16_t port, const TCertificateStore& certificates, IMainThread& mainThread, IStatusDisplay& statusDisplay)
        : m_port(port)
        , m_certificates(certificates)
        , m_mainThread(mainThread)
        , m_statusDisplay(statusDisplay)
    {
    }

    ~TImpl() override { Stop(); }

    void Start();
    void Stop();

    // IConnectionHost: main thread.
    TReactor* Reactor() override { return m_reactor.get(); }
    const TLimits& Limits() const override { return m_limits; }
    bool Stopping() const override { return m_stopping; }
    bool OnMainThread() const override { return std::this_thread::get_id() == m_mainId; }
    void RaiseError(const std::string& text) override
    {
        try {
            if (m_errorHandler)
                m_errorHandler(text);
        } catch (...) {
        }
    }
    void RaiseStatus(TServerStatus status) override { m_statusDisplay.ShowServerStatus(status); }
    std::unique_ptr<IMessageSink> CheckOrigin(const std::string& origin, IConnection& connection) override
    {
        return m_check ? m_check(origin, connection) : nullptr;
    }
    bool AdmitOrigin(const std::string& origin) override;
    void ReleaseOrigin(const std::string& origin) override;
    void ConnectionEnded(TServerConnection* connection) override;

    std::uint16_t m_port = 0;
    TCertificateStore m_certificates;
    IMainThread& m_mainThread;
    IStatusDisplay& m_statusDisplay;
    TConnectionCheckHandler m_check;
    TServerErrorHandler m_errorHandler;
    TLimits m_limits;

    TOwned<SSL_CTX, SSL_CTX_free> m_tls;
    // Main thread only (or the stopping thread once the main loop has ended).
    std::unique_ptr<TReactor> m_reactor;
    std::thread::id m_mainId;
    TFileDescriptor m_listener;
    std::uint64_t m_listenerKey = 0;
    TReactor::TTimer m_retryTimer = 0;
    TReactor::TTimer m_trimTimer = 0;
    bool m_attached = false;
    std::unordered_map<TServerConnection*, std::shared_ptr<TServerConnection>> m_connections;
    std::unordered_map<std::string, std::uint64_t> m_origins;

    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<std::uint16_t> m_localPort{0};
    std::atomic<std::size_t> m_count{0};

private:
    void StartOnMain();
    void StopOnMain();
    void Accept();
    void ScheduleTrim();
};

void TServerThread::TImpl::Start()
{
    if (m_started.exchange(true))
        return;
    std::size_t leaf = m_certificates.Count();
    for (std::size_t index = 0; index < m_certificates.Count(); ++index) {
        if (m_certificates.Entry(index).HasPrivateKey()) {
            leaf = index;
            break;
        }
    }
    if (leaf == m_certificates.Count())
        throw std::runtime_error("The server certificate store holds no certificate with its private key");
    m_tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!m_tls)
        throw std::runtime_error("The TLS context cannot be made");
    SSL_CTX* context = m_tls.get();
    const TCertificate& certificate = m_certificates.Entry(leaf);
    if (SSL_CTX_use_certificate(context, certificate.Certificate()) != 1
        || SSL_CTX_use_PrivateKey(context, certificate.PrivateKey()) != 1 || SSL_CTX_check_private_key(context) != 1)
        throw std::runtime_error("The server certificate cannot be used");
    for (std::size_t index = 0; index < m_certificates.Count(); ++index) {
        if (index != leaf)
            SSL_CTX_add1_chain_cert(context, m_certificates.Entry(index).Certificate());
    }
    // Partial writes: a big message leaves record by record while the page takes it. Read-ahead:
    // a record's header and body come in one read.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION);
    ERR_clear_error();

    // Every connection holds a socket and a file: allow as many descriptors as the system lets us
    // (the usual soft limit of 1024 would run out before MaxConnections).
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
        descriptors.rlim_cur = descriptors.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    m_mainThread.RunSync([this] { StartOnMain(); });
}

void TServerThread::TImpl::StartOnMain()
{
    m_mainId = std::this_thread::get_id();
    RaiseStatus(TServerStatus::Waiting);
    m_listener = TFileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    bool bound = m_listener.Valid();
    if (bound) {
        const int on = 1;
        ::setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(m_port);
        bound = ::bind(m_listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
             && ::listen(m_listener.Get(), SOMAXCONN) == 0;
    }
    if (!bound) {
        m_listener.Close();
        RaiseError(kBindFailed);
        return;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&local), &length) == 0)
        m_localPort = ntohs(local.sin_port);
    RaiseStatus(TServerStatus::Online);

    m_reactor = std::make_unique<TReactor>();
    m_listenerKey = m_reactor->Add(m_listener.Get(), EPOLLIN, [this](std::uint32_t) { Accept(); });
    m_mainThread.SetReadySource(m_reactor->Descriptor(), [this] {
        if (m_reactor)
            m_reactor->RunReady(kSpin);
    });
    m_attached = true;
    Accept();
}

void TServerThread::TImpl::Accept()
{
    for (;;) {
        if (m_stopping || !m_listener)
            return;
        TFileDescriptor descriptor(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!descriptor) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && m_retryTimer == 0) {
                // Out of descriptors and the like: try again shortly rather than spin.
                m_retryTimer = m_reactor->After(kAcceptRetryWait, [this] {
                    m_retryTimer = 0;
                    Accept();
                });
            }
            return;
        }
        // Past the limit a connection is closed before TLS, at no cost.
        if (m_connections.size() >= m_limits.MaxConnections)
            continue;
        const int on = 1;
        ::setsockopt(descriptor.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        TOwned<SSL, SSL_free> ssl(SSL_new(m_tls.get()));
        if (!ssl || SSL_set_fd(ssl.get(), descriptor.Get()) != 1) {
            ERR_clear_error();
            continue;
        }
        SSL_set_accept_state(ssl.get());
        auto connection = std::make_shared<TServerConnection>(*this, *m_reactor, std::move(descriptor), ssl.release());
        try {
            connection->Begin();
        } catch (const std::exception&) {
            continue; // the connection closes as it goes
        }
        m_connections.emplace(connection.get(), connection);
        ++m_count;
    }
}

bool TServerThread::TImpl::AdmitOrigin(const std::string& origin)
{
    std::uint64_t& count = m_origins[origin];
    if (count >= m_limits.MaxConnectionsPerOrigin) {
        if (count == 0)
            m_origins.erase(origin);
        return false;
    }
    ++count;
    return true;
}

void TServerThread::TImpl::ReleaseOrigin(const std::string& origin)
{
    const auto found = m_origins.find(origin);
    if (found != m_origins.end() && --found->second == 0)
        m_origins.erase(found);
}

void TServerThread::TImpl::ScheduleTrim()
{
    if (m_trimTimer != 0 || m_stopping || !m_reactor)
        return;
    m_trimTimer = m_reactor->After(kTrimDelay, [this] {
        m_trimTimer = 0;
        ::malloc_trim(0);
    });
}

void TServerThread::TImpl::ConnectionEnded(TServerConnection* connection)
{
    const auto found = m_connections.find(connection);
    if (found == m_connections.end())
        return;
    // Freed after the caller's frame: it holds its own reference.
    m_connections.erase(found);
    --m_count;
    // The allocator keeps what a connection freed unless told to hand it back.
    ScheduleTrim();
}

void TServerThread::TImpl::Stop()
{
    if (!m_started || m_stopped.exchange(true))
        return;
    try {
        m_mainThread.RunSync([this] { StopOnMain(); });
    } catch (...) {
        // The main loop has ended: nothing else runs the reactor any more.
        StopOnMain();
    }
}

void TServerThread::TImpl::StopOnMain()
{
    m_stopping = true;
    if (m_attached) {
        m_mainThread.SetReadySource(-1, {});
        m_attached = false;
    }
    if (m_reactor) {
        if (m_listener)
            m_reactor->Remove(m_listenerKey, m_listener.Get());
        m_reactor->Cancel(m_retryTimer);
        m_reactor->Cancel(m_trimTimer);
    }
    m_listener.Close();
    // Copied: each one leaves the list as it ends.
    std::vector<std::shared_ptr<TServerConnection>> open;
    open.reserve(m_connections.size());
    for (const auto& [key, connection] : m_connections)
        open.push_back(connection);
    for (const auto& connection : open)
        connection->Abort();
    m_connections.clear();
    m_count = 0;
    open.clear();
    m_reactor.reset();
}

TServerThread::TServerThread(std::uint16_t port, const TCertificateStore& certificates, IMainThread& mainThread,
                             IStatusDisplay& statusDisplay)
    : m_impl(std::make_unique<TImpl>(port, certificates, mainThread, statusDisplay))
{
}

TServerThread::~TServerThread() = default;

void TServerThread::SetConnectionCheck(TConnectionCheckHandler check)
{
    m_impl->m_check = std::move(check);
}

void TServerThread::SetErrorHandler(TServerErrorHandler handler)
{
    m_impl->m_errorHandler = std::move(handler);
}

void TServerThread::SetLimits(const TLimits& limits)
{
    m_impl->m_limits = limits;
}

void TServerThread::Start()
{
    m_impl->Start();
}

void TServerThread::Stop()
{
    m_impl->Stop();
}

std::uint16_t TServerThread::LocalPort() const
{
    return m_impl->m_localPort;
}

std::size_t TServerThread::ConnectionCount() const
{
    return m_impl->m_count;
}

} // namespace vlpt
