// A real browser (headless Chromium) trusts the issued localhost certificate only after the
// user-level installation: a page over HTTP opens a secure WebSocket to a TLS listener of the test.
#include "HeadlessChromium.h"

#include "server/CertificateAuthority.h"
#include "server/CertificateVault.h"
#include "server/ServerTestSupport.h"
#include "shell/Identity.h"

#include "BuildSettings.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstring>

namespace vlpt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TListener;
using test::TPageServer;
using test::TTempFolder;

constexpr const char* kGreeting = "hello-from-wss";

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
        const std::string head = test::ReadRequestHead([tls](char* data, int size) { return SSL_read(tls, data, size); });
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

    std::string BrowserDom(const std::string& url)
    {
        return test::HeadlessChromiumDom(m_folder / ("profile-" + std::to_string(m_runs++)), url, Options());
    }

    TTempFolder m_folder{"browser"};
    int m_runs = 0;
};

TEST_F(BrowserTrust, IssuedLocalhostCertificateIsTrustedOnlyAfterTheUserLevelInstallation)
{
    // The service's vault and authority, and a fresh localhost certificate from it.
    const fs::path dataFolder = m_folder / "home/.local/share/.arbolake/vlpt";
    TCertificateVault opener(Identity(), {m_folder / "install/vault.db", dataFolder, build::kDefaultVaultPassword});
    const TCertificate authority = opener.OpenVault().Entry(0);
    const TSecureWebSocketListener secure(IssueServerCertificate(authority, dataFolder));
    TPageServer page("wss://localhost:" + std::to_string(secure.Port()) + "/ws");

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
