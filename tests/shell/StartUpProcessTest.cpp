// The built executable: early-ending options, configuration options and the single-instance guard.
#include "support/Process.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vlpt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RunProcess;
using test::TProcess;
using test::TProcessOptions;

// Runs the built executable as a child process and judges it from outside, by its exit code, its
// output, the configuration file it leaves and the port it serves. The fixture gives each test its
// own folders, passed through environment variables, and a free port, written to the configuration
// before launch. Runs meant to end go through Run; services are held as a TProcess and polled with
// WaitUntilServing. A test goes on to a second process or a stop only after that wait, when
// start-up is complete.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using test::FreePort;

// Each test runs the program in folders of its own: data, home, temporary folder (where the
// single-instance endpoint lives) and installation folder.
class StartUpProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* folder : {"data", "home", "tmp", "install"})
            fs::create_directories(m_root / folder);
        // Lies under the folder that Options passes as LOCALAPPDATA; if the two differ, the
        // program does not see this configuration or its port.
        m_dataFolder = m_root / "data/.arbolake/vlpt";
        fs::create_directories(m_dataFolder);
        // A port of its own, so that a service that starts never collides with another test.
        m_port = FreePort();
        std::ofstream(m_dataFolder / "vlpt.config") << "<CONFIG Port=\"" << m_port << "\"/>";
    }

    TProcessOptions Options() const
    {
        TProcessOptions options;
        options.Environment = {
            "LOCALAPPDATA=" + (m_root / "data").string(),
            "HOME=" + (m_root / "home").string(),
            "TMPDIR=" + (m_root / "tmp").string(),
            "VLPT_INSTALL_DIR=" + (m_root / "install").string(),
            // The certificate installation's machine-wide part stays in the test folder, and
            // without root no elevation prompt appears.
            "VLPT_SYSTEM_ROOT=" + (m_root / "system").string(),
            "VLPT_PKEXEC=" + (m_root / "no-pkexec").string(),
        };
        // Removed so that a desktop session's display and data folders do not leak into the child
        // and change its behaviour.
        options.Unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
        return options;
    }

    test::TProcessResult Run(std::vector<std::string> arguments)
    {
        // The executable's path goes in front, so callers pass options alone.
        arguments.insert(arguments.begin(), VLPT_EXECUTABLE);
        return RunProcess(arguments, {}, 60s, Options());
    }

    // True once the service accepts connections on its port: its start-up has run to the end.
    bool WaitUntilServing(TProcess& service) const
    {
        // 1200 tries with 50 ms between them give about a minute; a service that dies ends the
        // wait at once.
        for (int i = 0; i < 1200 && service.Running(); ++i) {
            // A new socket for each try, because the state of a socket after a failed connect is
            // unspecified.
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(m_port);
            bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (connected)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::unique_ptr<TProcess> StartFirstInstance()
    {
        auto first = std::make_unique<TProcess>(std::vector<std::string>{VLPT_EXECUTABLE, "--headless"}, Options());
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which this function's
        // return type does not allow.
        EXPECT_TRUE(WaitUntilServing(*first)) << first->Output() << first->Errors();
        EXPECT_TRUE(fs::exists(m_root / "tmp" / "tuniqueinstance_vellumport"));
        return first;
    }

    std::string Config() const { return ReadFile(m_dataFolder / "vlpt.config"); }

    test::TTempFolder m_temp{"startup"};
    // Initialised from m_temp, so it must stay declared after it.
    fs::path m_root = m_temp.Path();
    fs::path m_dataFolder;
    std::uint16_t m_port = 0;
};

TEST_F(StartUpProcessTest, VersionPrintsTheFourPartVersionAndEnds)
{
    for (const char* option : {"--version", "-v"}) {
        auto result = Run({"--headless", option});
        EXPECT_EQ(result.Exit.Code, 0) << result.Errors;
        EXPECT_EQ(result.Output, VLPT_VERSION "\n");
    }
}

TEST_F(StartUpProcessTest, PortOptionWritesTheKeyAndEndsShowingTheChangesOnlyWhenVerbose)
{
    auto verbose = Run({"--headless", "--Port=24444", "--verbose"});
    EXPECT_EQ(verbose.Exit.Code, 0) << verbose.Errors;
    // The message keeps its own CRLF line ends, and a single line feed follows it.
    EXPECT_EQ(verbose.Output, "Configurations updated: \r\n\r\nPort=24444\r\n\n");
    EXPECT_NE(Config().find("Port=\"24444\""), std::string::npos) << Config();

    auto deleted = Run({"--headless", "--Port=DELETE"});
    EXPECT_EQ(deleted.Exit.Code, 0);
    EXPECT_EQ(deleted.Output, "");
    // DELETE removes the key itself, so neither the port from SetUp nor the 24444 written above is
    // left.
    EXPECT_EQ(Config().find("Port="), std::string::npos) << Config();
}

TEST_F(StartUpProcessTest, PortValueAsASeparateArgumentSetsNothingAndTheServiceStarts)
{
    TProcess service({VLPT_EXECUTABLE, "--headless", "--Port", "24444"}, Options());
    EXPECT_TRUE(WaitUntilServing(service)) << service.Output() << service.Errors();
    EXPECT_EQ(Config().find("24444"), std::string::npos) << Config();
    auto ended = service.Stop(30s);
    EXPECT_EQ(ended.Code, 0);
}

TEST_F(StartUpProcessTest, ASecondInstanceEndsWith200AndSpeaksOnlyWhenQuiet)
{
    // Has to stay alive through all the runs below: they share its temporary folder and so meet
    // its endpoint.
    auto first = StartFirstInstance();

    auto silent = Run({"--headless"});
    EXPECT_EQ(silent.Exit.Code, 200);
    EXPECT_EQ(silent.Output, "");

    for (const char* quiet : {"-q", "--quiet"}) {
        auto told = Run({"--headless", quiet});
        EXPECT_EQ(told.Exit.Code, 200);
        EXPECT_EQ(told.Output, "Another instance of Vellumport is already running.\n");
    }

    // Options that end the process early are not reached: the guard comes first.
    EXPECT_EQ(Run({"--headless", "--Port=1"}).Exit.Code, 200);
    // The refused run must also leave the configuration untouched.
    EXPECT_EQ(Config().find("Port=\"1\""), std::string::npos);

    EXPECT_TRUE(first->Running());
    EXPECT_EQ(first->Stop(30s).Code, 0);
}

TEST_F(StartUpProcessTest, ReinstallCertificatesRunsBesideARunningInstance)
{
    auto first = StartFirstInstance();
    for (const char* option : {"-c", "--reinstall-certificates"}) {
        auto result = Run({"--headless", option});
        // 0 and not 200: this option is not stopped by the single-instance guard.
        EXPECT_EQ(result.Exit.Code, 0) << result.Output << result.Errors;
    }
    EXPECT_TRUE(first->Running());
    first->Stop(30s);
}

TEST_F(StartUpProcessTest, AStaleEndpointFromACrashedInstanceDoesNotBlockTheNextStart)
{
    auto first = StartFirstInstance();
    // SIGKILL cannot be caught, so the process has no chance to remove its endpoint.
    first->Signal(SIGKILL);
    first->Wait(10s);
    ASSERT_TRUE(fs::exists(m_root / "tmp" / "tuniqueinstance_vellumport"));

    // Waits until the new service accepts connections, which shows that the old endpoint did not
    // stop it.
    auto second = StartFirstInstance();
    EXPECT_TRUE(second->Running()) << second->Output() << second->Errors();
    second->Stop(30s);
}

} // namespace
} // namespace vlpt
