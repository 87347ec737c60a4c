// The doorbell: a small HTTP/1.1 server on the loopback interface, one poll loop on the watcher's thread.
#include "watch/CupsDoorbell.h"

#include "shell/Guid.h"

#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

namespace vlpt {

namespace http = boost::beast::http;

namespace {

// The notifier keeps one connection; anyone else on the machine may open more. The oldest goes
// when a new one would pass the bound.
constexpr std::size_t kMaxClients = 8;
// The feed holds one event (max_events=1): well under a kilobyte.
constexpr std::uint64_t kMaxBody = 64 * 1024;
constexpr std::uint32_t kMaxHeader = 8 * 1024;

constexpr std::string_view kCreated = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A short answer on a non-blocking socket: all of it, or the client is not worth keeping.
bool WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

struct TCupsDoorbell::TClient {
    TFileDescriptor Socket;
    std::uint64_t Serial = 0;
    std::string Input;
    std::optional<http::request_parser<http::string_body>> Parser;
    bool HeaderSeen = false;
    bool Ours = false; // the message in progress is a PUT on our path
    bool Announced = false; // has sent one

    void NewMessage()
    {
        Parser.emplace();
        Parser->header_limit(kMaxHeader);
        Parser->body_limit(kMaxBody);
        Parser->eager(true);
        HeaderSeen = false;
        Ours = false;
    }
};

TCupsDoorbell::TCupsDoorbell() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!m_wake)
        throw std::runtime_error("The watcher could not make its wake-up descriptor");
}

TCupsDoorbell::~TCupsDoorbell() = default;

bool TCupsDoorbell::Listen()
{
    if (m_listener)
        return true;
    TFileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener.Get(), 8) != 0
        || ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    // An unguessable path: only the server, which was told it, rings on it.
    m_path = "/" + NewGuidText();
    m_uri = "rss://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + m_path + "?max_events=1";
    m_listener = std::move(listener);
    return true;
}

void TCupsDoorbell::Wake() const
{
    const std::uint64_t one = 1;
    // A full counter already wakes; nothing else can fail on a valid eventfd.
    [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof one);
}

void TCupsDoorbell::Accept()
{
    for (;;) {
        TFileDescriptor socket(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket)
            return;
        if (m_clients.size() >= kMaxClients)
            m_clients.erase(m_clients.begin());
        auto client = std::make_unique<TClient>();
        client->Socket = std::move(socket);
        client->Serial = ++m_accepted;
        client->NewMessage();
        m_clients.push_back(std::move(client));
    }
}

bool TCupsDoorbell::Serve(TClient& client, bool& rung)
{
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::recv(client.Socket.Get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got <= 0) {
            // The notifier ends after a quiet spell (to be started again with the next event), but
            // also when its subscription went (cancelled, expired, the server stopping): a pull tells.
            rung = rung || client.Announced;
            return false;
        }
        client.Input.append(buffer, static_cast<std::size_t>(got));
        if (client.Input.size() > kMaxHeader + kMaxBody + 64 * 1024)
            return false;
    }
    while (!client.Input.empty()) {
        boost::beast::error_code error;
        const std::size_t used = client.Parser->put(boost::asio::buffer(client.Input), error);
        client.Input.erase(0, used);
        if (error && error != http::error::need_more)
            return false;
        auto& parser = *client.Parser;
        if (parser.is_header_done() && !client.HeaderSeen) {
            client.HeaderSeen = true;
            const auto& header = parser.get();
            const std::string_view target = header.target();
            const bool ours = header.method() == http::verb::put && target.substr(0, target.find('?')) == m_path;
            if (ours) {
                client.Ours = true;
                client.Announced = true;
                rung = true;
                m_live = true;
            }
            // The notifier waits a second for this before it sends the feed.
            if (boost::beast::iequals(header[http::field::expect], "100-continue") && !WriteAll(client.Socket.Get(), kContinue))
                return false;
        }
        if (parser.is_done()) {
            const bool keepAlive = parser.keep_alive();
            if (!WriteAll(client.Socket.Get(), client.Ours ? kCreated : kNotFound) || !keepAlive)
                return false;
            client.NewMessage();
            continue;
        }
        if (error == http::error::need_more || used == 0)
            break;
    }
    return true;
}

unsigned TCupsDoorbell::Wait(std::chrono::milliseconds timeout, int extra)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    unsigned woke = kTimedOut;
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = Clock::now();
        // Rings closer together than the spacing wait for it: each costs the watcher a pull.
        const auto ringAllowed = m_lastRing + kRingSpacing;
        if (m_ringPending && now >= ringAllowed) {
            m_ringPending = false;
            m_lastRing = now;
            woke |= kRung;
        }
        if (woke != kTimedOut || now >= deadline)
            return woke;
        const auto until = m_ringPending ? std::min(deadline, ringAllowed) : deadline;

        fds.clear();
        fds.push_back({m_wake.Get(), POLLIN, 0});
        fds.push_back({extra, POLLIN, 0}); // a negative descriptor is skipped by poll
        fds.push_back({m_listener ? m_listener.Get() : -1, POLLIN, 0});
        for (const auto& client : m_clients)
            fds.push_back({client->Socket.Get(), POLLIN, 0});
        // Rounded up: a wait that ends a little early would only go round again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
        if (ready < 0 && errno != EINTR)
            return woke;
        if (ready <= 0)
            continue;
        if (fds[0].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t read = ::read(m_wake.Get(), &count, sizeof count);
            woke |= kWoken;
        }
        if (fds[1].revents)
            woke |= kReadable;
        bool rung = false;
        // By serial: Accept may drop the oldest client, which shifts the list.
        std::vector<std::uint64_t> readable;
        for (std::size_t k = 3; k < fds.size(); ++k)
            if (fds[k].revents)
                readable.push_back(m_clients[k - 3]->Serial);
        for (std::uint64_t serial : readable)
            for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
                if ((*it)->Serial == serial) {
                    if (!Serve(**it, rung))
                        m_clients.erase(it);
                    break;
                }
        if (fds[2].revents)
            Accept();
        m_ringPending = m_ringPending || rung;
    }
}

} // namespace vlpt
