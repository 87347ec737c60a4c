// A running server on a free port with a test data folder, its roles, and clients that talk to it.
#pragma once

#include "TestCertificates.h"
#include "TestMainThread.h"
#include "TestRoles.h"
#include "TestWebSocketClient.h"

#include "messaging/HandlerTable.h"
#include "messaging/SubscriberManager.h"
#include "server/ServerThread.h"
#include "shell/app/SiteCheck.h"
#include "shell/Limits.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vlpt::test {

class ServerFixture : public ::testing::Test {
protected:
    static constexpr const char* kAllowedOrigin = "https://localhost:8443";
    static constexpr const char* kBlockedOrigin = "https://blocked.test:8443";

    // Data folder with "localhost:8443" allowed and "blocked.test:8443" blocked; TMPDIR pointed
    // at a folder of the test; the real site check and dispatcher with the utility handlers.
    void SetUp() override;
    void TearDown() override;

    // Replaces the running server by one with `limits`, on a new port.
    void RestartWithLimits(const TLimits& limits);

    // Replaces the connection check (before any client connects).
    void SetCheck(TConnectionCheckHandler check)
    {
        m_main.RunSync([&] { m_customCheck = std::move(check); });
    }
    // Adds handlers to the table the dispatchers read (on the main thread, where they read it).
    template <class Register>
    void RegisterHandlers(Register registerHandlers)
    {
        m_main.RunSync([&] { registerHandlers(m_handlers); });
    }

    std::unique_ptr<TTestWebSocketClient> Connect();
    // A client whose WebSocket is open and whose greeting has been read.
    std::unique_ptr<TTestWebSocketClient> OpenClient(const std::string& origin = kAllowedOrigin);

    // Dispatchers made by the default connection check and not yet freed.
    int LiveDispatchers() const { return m_liveDispatchers; }

    std::vector<std::string> Logged();
    std::vector<std::string> Errors();
    // The temporary files of connections in the test's TMPDIR.
    std::vector<std::filesystem::path> TemporaryFiles() const;

    // Made by SetUp, removed at the end of TearDown (before what derived fixtures end after it).
    std::optional<TTempFolder> m_temp;
    std::filesystem::path m_root;
    std::filesystem::path m_dataFolder;
    std::filesystem::path m_tempFolder;
    std::string m_oldTmpdir;
    bool m_hadTmpdir = false;

    TTestMainThread m_main;
    TRecordingStatus m_status;
    TScriptedSitePrompt m_prompt;
    TRecordingMessageBoxes m_boxes;
    THandlerTable m_handlers;
    TMessagingContext m_context;
    std::unique_ptr<TSiteCheck> m_check;
    TConnectionCheckHandler m_customCheck;
    std::atomic<int> m_liveDispatchers{0};
    std::unique_ptr<TServerThread> m_server;
    std::uint16_t m_port = 0;

private:
    void StartServer(const TLimits& limits);

protected:
    std::mutex m_logMutex;
    std::vector<std::string> m_logged;
    std::vector<std::string> m_errors;
};

} // namespace vlpt::test
