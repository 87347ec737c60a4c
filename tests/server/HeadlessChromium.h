// Headless Chromium in tests: a page server whose page opens a WebSocket and reports what came of
// it, and one run of the browser that dumps the page once its load event has fired.
#pragma once

#include "server/Elevation.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vlpt::test {

// Only a guard against a browser that never reports: the page normally reports within a second,
// and a loaded machine gets plenty more.
constexpr auto kPageReportGuard = std::chrono::seconds(60);

// A listening TCP socket on 127.0.0.1 with a free port; each connection is served on its own
// thread by `serve` until Stop().
class TListener {
public:
    explicit TListener(std::function<void(int)> serve) : m_serve(std::move(serve))
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(m_socket, 16) != 0
            || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~TListener() { Stop(); }
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    std::uint16_t Port() const { return m_port; }

    void Stop()
    {
        if (m_stopped.exchange(true))
            return;
        ::shutdown(m_socket, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_socket);
        std::lock_guard lock(m_mutex);
        for (int connection : m_connections)
            ::shutdown(connection, SHUT_RDWR);
        for (auto& worker : m_workers)
            worker.join();
    }

private:
    void AcceptLoop()
    {
        for (;;) {
            const int connection = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (m_stopped)
                    return;
                continue;
            }
            std::lock_guard lock(m_mutex);
            m_connections.push_back(connection);
            m_workers.emplace_back([this, connection] {
                m_serve(connection);
                ::shutdown(connection, SHUT_RDWR);
            });
        }
    }

    std::function<void(int)> m_serve;
    int m_socket = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopped{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<int> m_connections;
    std::vector<std::thread> m_workers;
};

// Reads an HTTP request head (up to the empty line) through `read`.
inline std::string ReadRequestHead(const std::function<int(char*, int)>& read)
{
    std::string head;
    char byte = 0;
    while (head.size() < 16 * 1024 && head.find("\r\n\r\n") == std::string::npos && read(&byte, 1) == 1)
        head += byte;
    return head;
}

// The page over plain HTTP on 127.0.0.1. It opens a WebSocket to `webSocketUrl` and reports the
// outcome (the first message, or the error) to "/report"; its load event waits for "/hold",
// answered once a report came, so the dumped DOM holds the outcome.
class TPageServer {
public:
    explicit TPageServer(std::string webSocketUrl) : m_webSocketUrl(std::move(webSocketUrl))
    {
        m_listener = std::make_unique<TListener>([this](int connection) { Serve(connection); });
    }
    ~TPageServer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_reported.notify_all();
        m_listener.reset();
    }

    std::uint16_t Port() const { return m_listener->Port(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/"; }
    std::string Report()
    {
        std::lock_guard lock(m_mutex);
        return m_report;
    }
    void Reset()
    {
        std::lock_guard lock(m_mutex);
        m_report.clear();
    }

private:
    std::string Page() const
    {
        return "<html><body><div id=\"result\">pending</div><script>\n"
               "function report(text) {\n"
               "  document.getElementById('result').textContent = text;\n"
               "  new Image().src = '/report?' + encodeURIComponent(text);\n"
               "}\n"
               "var socket = new WebSocket('"
            + m_webSocketUrl
            + "');\n"
              "socket.onmessage = function (event) { report('WSS OK: ' + event.data); socket.close(); };\n"
              "socket.onerror = function () { report('WSS ERROR'); };\n"
              "</script><iframe src=\"/hold\"></iframe></body></html>";
    }

    static std::string Decoded(const std::string& text)
    {
        std::string decoded;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                decoded += text[i];
            }
        }
        return decoded;
    }

    void Serve(int connection)
    {
        const std::string head = ReadRequestHead(
            [connection](char* data, int size) { return static_cast<int>(::recv(connection, data, size, 0)); });
        const auto pathStart = head.find(' ') + 1;
        const std::string path = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
        std::string body;
        std::string status = "200 OK";
        if (path == "/") {
            body = Page();
        } else if (path.rfind("/report?", 0) == 0) {
            {
                std::lock_guard lock(m_mutex);
                m_report = Decoded(path.substr(8));
            }
            m_reported.notify_all();
            status = "204 No Content";
        } else if (path == "/hold") {
            std::unique_lock lock(m_mutex);
            m_reported.wait_for(lock, kPageReportGuard, [this] { return !m_report.empty() || m_stopping; });
            body = "<html></html>";
        } else {
            status = "404 Not Found";
        }
        const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    std::string m_webSocketUrl;
    std::mutex m_mutex;
    std::condition_variable m_reported;
    std::string m_report;
    bool m_stopping = false;
    std::unique_ptr<TListener> m_listener;
};

// Runs headless Chromium on `url` with the closed-network flags, `extra` and a fresh profile
// folder `profile`; returns the page's DOM once its load event has fired (empty when the browser
// failed, which the test is told of).
inline std::string HeadlessChromiumDom(const std::filesystem::path& profile, const std::string& url,
                                       const TProcessOptions& options, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> arguments{"/usr/bin/chromium", "--headless", "--disable-gpu",
                                       "--disable-background-networking", "--disable-component-update",
                                       "--disable-sync", "--no-first-run", "--disable-quic",
                                       "--disable-default-apps", "--metrics-recording-only",
                                       "--user-data-dir=" + profile.string()};
    // Chromium's sandbox cannot run as root.
    if (IsAdministrator())
        arguments.insert(arguments.begin() + 1, "--no-sandbox");
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back("--dump-dom");
    arguments.push_back(url);
    const TProcessResult result = RunProcess(arguments, {}, std::chrono::seconds(180), options);
    EXPECT_EQ(result.Exit.Code, 0) << result.Errors;
    return result.Output;
}

} // namespace vlpt::test
