// The running-server fixture.
#include "ServerFixture.h"

#include "messaging/MiscHandler.h"
#include "serial/SerialPortList.h"
#include "sites/SiteLists.h"

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <stdlib.h>

namespace vlpt::test {

namespace fs = std::filesystem;

namespace {

// A connection's dispatcher, counted while it lives.
class TCountedDispatcher final : public IMessageSink {
public:
    // Counts up at once, and the counter is held by reference, so it must outlive every
    // connection's dispatcher.
    TCountedDispatcher(std::unique_ptr<IMessageSink> dispatcher, std::atomic<int>& live)
        : m_dispatcher(std::move(dispatcher))
        , m_live(live)
    {
        ++m_live;
    }
    ~TCountedDispatcher() override
    {
        // Destroyed before the count goes down, so a test that sees zero knows the dispatchers'
        // own clean-up has finished.
        m_dispatcher.reset();
        --m_live;
    }
    void OnTextMessage(const std::string& text) override { m_dispatcher->OnTextMessage(text); }
    void OnBinaryMessage(TStream& message) override { m_dispatcher->OnBinaryMessage(message); }

private:
    std::unique_ptr<IMessageSink> m_dispatcher;
    std::atomic<int>& m_live;
};

} // namespace

void ServerFixture::SetUp()
{
    // As the program does: a page gone mid-write is an EPIPE for the connection, not the end of
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    m_root = m_temp.emplace("server").Path();
    m_dataFolder = m_root / "data";
    m_tempFolder = m_root / "tmp";
    fs::create_directories(m_dataFolder);
    fs::create_directories(m_tempFolder);
    // The lists must be on disk before TSiteCheck is built on this folder below. They give the
    // tests one site already allowed and one already blocked.
    std::ofstream(m_dataFolder / "allow_list", std::ios::binary) << "localhost:8443\r\n";
    std::ofstream(m_dataFolder / "block_list", std::ios::binary) << "blocked.test:8443\r\n";
    // Whether TMPDIR was set is kept apart from its value, so TearDown can remove it again rather
    // than leave it empty.
    if (const char* old = std::getenv("TMPDIR")) {
        m_hadTmpdir = true;
        m_oldTmpdir = old;
    }
    // Set before the server starts, so its temporary files land in the folder that TemporaryFiles
    // lists.
    setenv("TMPDIR", m_tempFolder.c_str(), 1);

    RegisterMiscHandlers(m_handlers);
    m_context.Handlers = &m_handlers;
    m_context.MainThread = &m_main;
    m_context.MessageBoxes = &m_boxes;
    m_context.SerialPortNames = [] { return SerialPortNames(); };
    m_context.CAStorage = &TestCertificates().AuthorityStore;
    m_context.LogError = [this](const std::string& entry) {
        std::lock_guard lock(m_logMutex);
        m_logged.push_back(entry);
    };
    m_check = std::make_unique<TSiteCheck>(TSiteLists(m_dataFolder), m_prompt, m_context);
    StartServer(TLimits{});
}

// The old statuses are cleared once the old server is gone; otherwise StartServer's wait for two
// would be met by them at once. The port may change, so clients must connect anew.
void ServerFixture::RestartWithLimits(const TLimits& limits)
{
    m_server->Stop();
    m_server.reset();
    m_status.Clear();
    StartServer(limits);
}

void ServerFixture::StartServer(const TLimits& limits)
{
    // Port 0 lets the system choose a free one, which is read back once the server is online.
    m_server = std::make_unique<TServerThread>(0, TestCertificates().ServerStore, m_main, m_status);
    m_server->SetLimits(limits);
    m_server->SetConnectionCheck([this](const std::string& origin, IConnection& connection) -> std::unique_ptr<IMessageSink> {
        // Looked up for each connection, so a test can set it while the server runs. Its
        // dispatchers are not counted.
        if (m_customCheck)
            return m_customCheck(origin, connection);
        std::unique_ptr<IMessageSink> dispatcher = m_check->Check(origin, connection);
        // Passed on as null and not wrapped, since a wrapper would look like an accepted
        // connection.
        if (!dispatcher)
            return nullptr;
        return std::make_unique<TCountedDispatcher>(std::move(dispatcher), m_liveDispatchers);
    });
    m_server->SetErrorHandler([this](const std::string& text) {
        std::lock_guard lock(m_logMutex);
        m_errors.push_back(text);
    });
    m_server->Start();
    ASSERT_TRUE(m_status.WaitForCount(2));
    ASSERT_EQ(m_status.Statuses(), (std::vector<TServerStatus>{TServerStatus::Waiting, TServerStatus::Online}));
    m_port = m_server->LocalPort();
    ASSERT_NE(m_port, 0);
}

void ServerFixture::TearDown()
{
    // The server stops before the main thread it was given, and the temporary folder goes last.
    // The pointer is null when SetUp ended early.
    if (m_server)
        m_server->Stop();
    m_server.reset();
    m_main.Stop();
    if (m_hadTmpdir)
        setenv("TMPDIR", m_oldTmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
    m_temp.reset();
}

std::unique_ptr<TTestWebSocketClient> ServerFixture::Connect()
{
    return std::make_unique<TTestWebSocketClient>(m_port, TestCertificates().Authority);
}

std::unique_ptr<TTestWebSocketClient> ServerFixture::OpenClient(const std::string& origin)
{
    auto client = Connect();
    EXPECT_EQ(client->Open(origin), 101);
    // The greeting is read here, so the next message a test reads is the answer to its own
    // request.
    EXPECT_EQ(client->ReadText(), TSiteCheck::Greeting());
    return client;
}

std::vector<std::string> ServerFixture::Logged()
{
    // The copy is made under the lock because entries may still arrive from other threads.
    std::lock_guard lock(m_logMutex);
    return m_logged;
}

std::vector<std::string> ServerFixture::Errors()
{
    std::lock_guard lock(m_logMutex);
    return m_errors;
}

std::vector<fs::path> ServerFixture::TemporaryFiles() const
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(m_tempFolder))
        files.push_back(entry.path());
    return files;
}

} // namespace vlpt::test
