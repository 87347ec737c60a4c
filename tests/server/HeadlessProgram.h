// The program itself, run headless in a test folder of its own, with the page's allow list.
#pragma once

#include "server/Certificate.h"
#include "shell/ConfigManager.h"
#include "shell/Identity.h"
#include "support/TestAuthority.h"
#include "shell/FileWriting.h"
#include "support/Process.h"
#include "support/TempFolder.h"

#include <utility> // before Asio: its awaitable.hpp needs it with g++ 12

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <stdlib.h>

namespace vlpt::test {

inline std::uint16_t FreeTcpPort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::tcp::v4(), 0});
    return acceptor.local_endpoint().port();
}

inline bool Accepts(std::uint16_t port)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

// Everything the program touches lives in one test folder; elevation is refused. The inherited
// environment (CUPS_SERVER of an integration test, say) reaches the program.
class HeadlessProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* folder : {"home", "appdata", "install", "tmp", "root/usr/local/share/ca-certificates",
                                   "root/usr/share/ca-certificates", "root/etc/ssl/certs"})
            std::filesystem::create_directories(m_root / folder);
        std::ofstream(m_root / "pkexec") << "#!/bin/sh\nexit 126\n";
        std::filesystem::permissions(m_root / "pkexec", std::filesystem::perms::owner_all);
        m_options.Environment = {"HOME=" + (m_root / "home").string(),
                                 "LOCALAPPDATA=" + (m_root / "appdata").string(),
                                 "TMPDIR=" + (m_root / "tmp").string(),
                                 "VLPT_INSTALL_DIR=" + (m_root / "install").string(),
                                 "VLPT_SYSTEM_ROOT=" + (m_root / "root").string(),
                                 "VLPT_PKEXEC=" + (m_root / "pkexec").string()};
        m_options.Unset = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                           "VLPT_VAULT_PASSWORD"};
        m_dataFolder = m_root / "appdata" / ".arbolake" / "vlpt";

        m_port = FreeTcpPort();
        const TProcessResult configured =
            RunProcess({VLPT_EXECUTABLE, "--Port=" + std::to_string(m_port)}, {}, std::chrono::seconds(120), m_options);
        ASSERT_EQ(configured.Exit.Code, 0) << configured.Errors;
        std::ofstream(m_dataFolder / "allow_list", std::ios::binary) << "localhost:8443\r\n";
    }

    // Starts the program and waits until it serves its port.
    std::unique_ptr<TProcess> StartHeadless()
    {
        auto process = std::make_unique<TProcess>(std::vector<std::string>{VLPT_EXECUTABLE, "--headless"}, m_options);
        for (int wait = 0; wait < 1200 && !Accepts(m_port) && process->Running(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return process;
    }

    // The authority the program made, as it exported it.
    TCertificate Authority() const { return CertificateFromPem(ReadWholeFile(m_dataFolder / "vlpt_ca.cer")); }

    test::TTempFolder m_temp{"headless"};
    std::filesystem::path m_root = m_temp.Path();
    std::filesystem::path m_dataFolder;
    TProcessOptions m_options;
    std::uint16_t m_port = 0;
};

} // namespace vlpt::test
