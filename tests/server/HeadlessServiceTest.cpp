// The program itself, headless: a page on the allow list is served end to end; others are refused;
// a port in use leaves it running without a server.
#include "TestWebSocketClient.h"

#include "server/Certificate.h"
#include "shell/ConfigManager.h"
#include "shell/Identity.h"
#include "shell/Version.h"
#include "support/Process.h"

#include <utility>

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <stdlib.h>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;

std::uint16_t FreePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::tcp::v4(), 0});
    return acceptor.local_endpoint().port();
}

bool Accepts(std::uint16_t port)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

// Everything the program touches lives in one test folder; elevation is refused.
class HeadlessServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vlpt-headless-XXXXXX";
        m_root = mkdtemp(pattern);
        for (const char* folder : {"home", "appdata", "install", "tmp", "root/usr/local/share/ca-certificates",
                                   "root/usr/share/ca-certificates", "root/etc/ssl/certs"})
            fs::create_directories(m_root / folder);
        std::ofstream(m_root / "pkexec") << "#!/bin/sh\nexit 126\n";
        fs::permissions(m_root / "pkexec", fs::perms::owner_all);
        m_options.Environment = {"HOME=" + (m_root / "home").string(),
                                 "LOCALAPPDATA=" + (m_root / "appdata").string(),
                                 "TMPDIR=" + (m_root / "tmp").string(),
                                 "VLPT_INSTALL_DIR=" + (m_root / "install").string(),
                                 "VLPT_SYSTEM_ROOT=" + (m_root / "root").string(),
                                 "VLPT_PKEXEC=" + (m_root / "pkexec").string()};
        m_options.Unset = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                           "VLPT_VAULT_PASSWORD"};
        const char* old = std::getenv("LOCALAPPDATA");
        const std::string saved = old ? old : "";
        setenv("LOCALAPPDATA", (m_root / "appdata").c_str(), 1);
        m_dataFolder = TConfigManager::DataFolderFromEnvironment(Identity());
        if (old)
            setenv("LOCALAPPDATA", saved.c_str(), 1);
        else
            unsetenv("LOCALAPPDATA");

        m_port = FreePort();
        const TProcessResult configured =
            RunProcess({VLPT_EXECUTABLE, "--Port=" + std::to_string(m_port)}, {}, std::chrono::seconds(120), m_options);
        ASSERT_EQ(configured.Exit.Code, 0) << configured.Errors;
        std::ofstream(m_dataFolder / "allow_list", std::ios::binary) << "localhost:8443\r\n";
    }
    void TearDown() override { fs::remove_all(m_root); }

    std::unique_ptr<TProcess> StartHeadless()
    {
        auto process = std::make_unique<TProcess>(std::vector<std::string>{VLPT_EXECUTABLE, "--headless"}, m_options);
        for (int wait = 0; wait < 1200 && !Accepts(m_port) && process->Running(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return process;
    }

    TCertificate Authority() const
    {
        std::ifstream file(m_dataFolder / "vlpt_ca.cer");
        std::stringstream pem;
        pem << file.rdbuf();
        const std::string text = pem.str();
        BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return TCertificate(certificate, nullptr);
    }

    fs::path m_root;
    fs::path m_dataFolder;
    TProcessOptions m_options;
    std::uint16_t m_port = 0;
};

TEST_F(HeadlessServiceTest, PageOnTheAllowListIsServedAndOthersAreRefused)
{
    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    const TCertificate authority = Authority();
    ASSERT_FALSE(authority.Empty());

    TTestWebSocketClient page(m_port, authority);
    ASSERT_EQ(page.Open("https://localhost:8443"), 101);
    EXPECT_EQ(page.ReadText(), "{ \"version\" : \"" + ProgramVersion() + "\", \"connection\" : \"CONNECTED\" }");
    page.SendText(R"({"id":"1","type":"ping"})");
    EXPECT_EQ(page.ReadText(), R"({ "id" : "1", "type" : "message", "data" : { "pong" : null } })");
    EXPECT_EQ(page.ReadText(), R"({ "id" : "1", "type" : "message", "last" : true })");
    page.SendBinary("0123456789abcdef");
    EXPECT_EQ(page.ReadText(), R"({ "id" : "89abcdef", "type" : "error", "data" : )"
                               R"("Error: Malformed message. Operation not supported or invalid message" })");

    // Unknown sites are refused headless, and the console says so.
    EXPECT_EQ(TTestWebSocketClient(m_port, authority).Open("https://example.test"), 403);
    EXPECT_TRUE(service->WaitForOutput(
        [](const std::string& out, const std::string&) {
            return out.find("Connection from example.test refused: the site is not on the allow list.") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << service->Output();

    const TExitStatus ended = service->Stop();
    EXPECT_EQ(ended.Code, 0) << service->Errors();
    EXPECT_TRUE(fs::is_empty(m_root / "tmp"));
}

TEST_F(HeadlessServiceTest, PortInUseLeavesTheServiceRunningWithoutAServer)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::tcp::v4(), m_port});
    TProcess service({VLPT_EXECUTABLE, "--headless"}, m_options);
    EXPECT_TRUE(service.WaitForOutput(
        [](const std::string&, const std::string& errors) {
            return errors.find("Failed to bind socket to the port") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << service.Errors();
    EXPECT_TRUE(service.Running());
    EXPECT_EQ(service.Stop().Code, 0);
}

} // namespace
} // namespace vlpt::test
