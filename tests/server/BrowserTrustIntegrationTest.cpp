// A real browser (headless Chromium) trusts the issued localhost certificate only after the
// user-level installation: a page over HTTP opens a secure WebSocket to a TLS listener of the test.
#include "server/CertificateAuthority.h"
#include "server/CertificateVault.h"
#include "server/Elevation.h"
#include "server/ServerTestSupport.h"
#include "shell/Identity.h"
#include "support/Process.h"

#include "BuildSettings.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace vlpt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TTemporaryFolder;

constexpr const char* kGreeting = "hello-from-wss";
// Only a guard against a browser that never reports: the page normally reports within a second.
constexpr auto kReportGuard = 30s;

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
std::string ReadRequestHead(const std::function<int(char*, int)>& read)
{
    std::string head;
    char byte = 0;
    while (head.size() < 16 * 1024 && head.find("\r\n\r\n") == std::string::npos && read(&byte, 1) == 1)
        head += byte;
    return head;
}

std::string HeaderValue(const std::string& head, const std::string& name)
{
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    const auto start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

std::string WebSocketAccept(const std::string& key)
{
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return reinterpret_cast<const char*>(encoded);
}

// The secure WebSocket end: TLS with the server certificate, the upgrade, one text message.
class TSecureWebSocketListener {
public:
    explicit TSecureWebSocketListener(const TCertificate& server)
        : m_context(SSL_CTX_new(TLS_server_method()))
    {
        if (!m_context || SSL_CTX_use_certificate(m_context, server.Certificate()) != 1
            || SSL_CTX_use_PrivateKey(m_context, server.PrivateKey()) != 1)
            throw std::runtime_error("cannot set up the TLS context");
        m_listener = std::make_unique<TListener>([this](int connection) { Serve(connection); });
    }
    ~TSecureWebSocketListener()
    {
        m_listener.reset();
        SSL_CTX_free(m_context);
    }

    std::uint16_t Port() const { return m_listener->Port(); }
    int Handshakes() const { return m_handshakes; }
    int RefusedHandshakes() const { return m_refused; }

private:
    void Serve(int connection)
    {
        SSL* tls = SSL_new(m_context);
        SSL_set_fd(tls, connection);
        if (SSL_accept(tls) != 1) {
            // The browser ends the handshake with an alert when it does not trust the certificate.
            ++m_refused;
            ERR_clear_error();
            SSL_free(tls);
            return;
        }
        ++m_handshakes;
        const std::string head = ReadRequestHead([tls](char* data, int size) { return SSL_read(tls, data, size); });
        const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: "
            + WebSocketAccept(HeaderValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
        std::string frame{char(0x81), char(std::strlen(kGreeting))};
        frame += kGreeting;
        SSL_write(tls, reply.data(), static_cast<int>(reply.size()));
        SSL_write(tls, frame.data(), static_cast<int>(frame.size()));
        // Wait for the browser's close (or the listener's stop), then end.
        char byte = 0;
        while (SSL_read(tls, &byte, 1) > 0) {
        }
        SSL_free(tls);
    }

    SSL_CTX* m_context = nullptr;
    std::atomic<int> m_handshakes{0};
    std::atomic<int> m_refused{0};
    std::unique_ptr<TListener> m_listener;
};

// The page over plain HTTP on 127.0.0.1. It reports the WebSocket's outcome to "/report"; its
// load event waits for "/hold", answered once a report came, so the dumped DOM holds the outcome.
class TPageServer {
public:
    explicit TPageServer(std::uint16_t securePort) : m_securePort(securePort)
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

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_listener->Port()) + "/"; }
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
               "var socket = new WebSocket('wss://localhost:"
            + std::to_string(m_securePort)
            + "/ws');\n"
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
            m_reported.wait_for(lock, kReportGuard, [this] { return !m_report.empty() || m_stopping; });
            body = "<html></html>";
        } else {
            status = "404 Not Found";
        }
        const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    std::uint16_t m_securePort = 0;
    std::mutex m_mutex;
    std::condition_variable m_reported;
    std::string m_report;
    bool m_stopping = false;
    std::unique_ptr<TListener> m_listener;
};

class BrowserTrust : public testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists("/usr/bin/chromium"))
            GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps.sh installs it)";
        for (const char* folder : {"home", "install", "root/usr/local/share/ca-certificates", "tmp"})
            fs::create_directories(m_folder / folder);
    }

    // Every folder the browser and the service use lies in the test folder.
    test::TProcessOptions Options() const
    {
        test::TProcessOptions options;
        options.Environment = {
            "HOME=" + (m_folder / "home").string(),
            "TMPDIR=" + (m_folder / "tmp").string(),
            "VLPT_INSTALL_DIR=" + (m_folder / "install").string(),
            "VLPT_SYSTEM_ROOT=" + (m_folder / "root").string(),
            "VLPT_PKEXEC=" + (m_folder / "no-pkexec").string(),
        };
        options.Unset = {"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY",
                         "WAYLAND_DISPLAY", "VLPT_VAULT_PASSWORD"};
        return options;
    }

    // Runs headless Chromium on `url` with the closed-network flags and a fresh profile folder;
    // returns the page's DOM once its load event has fired.
    std::string BrowserDom(const std::string& url)
    {
        const fs::path profile = m_folder / ("profile-" + std::to_string(m_runs++));
        std::vector<std::string> arguments{"/usr/bin/chromium", "--headless", "--disable-gpu",
                                           "--disable-background-networking", "--disable-component-update",
                                           "--disable-sync", "--no-first-run", "--disable-quic",
                                           "--disable-default-apps", "--metrics-recording-only",
                                           "--user-data-dir=" + profile.string(), "--dump-dom", url};
        // Chromium's sandbox cannot run as root.
        if (IsAdministrator())
            arguments.insert(arguments.begin() + 1, "--no-sandbox");
        const auto result = test::RunProcess(arguments, {}, 120s, Options());
        EXPECT_EQ(result.Exit.Code, 0) << result.Errors;
        return result.Output;
    }

    TTemporaryFolder m_folder{"browser"};
    int m_runs = 0;
};

TEST_F(BrowserTrust, IssuedLocalhostCertificateIsTrustedOnlyAfterTheUserLevelInstallation)
{
    // The service's vault and authority, and a fresh localhost certificate from it.
    const fs::path dataFolder = m_folder / "home/.local/share/.arbolake/vlpt";
    TCertificateVault opener(Identity(), {m_folder / "install/vault.db", dataFolder, build::kDefaultVaultPassword});
    const TCertificate authority = opener.OpenVault().Entry(0);
    const TSecureWebSocketListener secure(IssueServerCertificate(authority, dataFolder));
    TPageServer page(secure.Port());

    // Before: the browser refuses the handshake.
    std::string dom = BrowserDom(page.Url());
    EXPECT_NE(dom.find("WSS ERROR"), std::string::npos) << dom;
    EXPECT_EQ(page.Report(), "WSS ERROR");
    EXPECT_EQ(secure.Handshakes(), 0);
    EXPECT_GE(secure.RefusedHandshakes(), 1);

    // The program's own installation, run as the user would run it. Without root its machine-wide
    // part is refused (no pkexec here); as root it goes to the stand-in system root. The browser
    // sees only the user's NSS database either way.
    const auto installed = test::RunProcess({VLPT_EXECUTABLE, "--headless", "--reinstall-certificates"}, {}, 120s, Options());
    ASSERT_EQ(installed.Exit.Code, 0) << installed.Output << installed.Errors;
    EXPECT_TRUE(fs::exists(m_folder / "home/.local/share/pki/nssdb/cert9.db"));

    page.Reset();
    dom = BrowserDom(page.Url());
    EXPECT_NE(dom.find(std::string("WSS OK: ") + kGreeting), std::string::npos) << dom;
    EXPECT_EQ(page.Report(), std::string("WSS OK: ") + kGreeting);
    EXPECT_GE(secure.Handshakes(), 1);
}

} // namespace
} // namespace vlpt
