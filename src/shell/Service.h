// The service: owns the process-wide objects and runs the start-up sequence in its order.
#pragma once

#include "shell/ConfigManager.h"
#include "shell/EventLog.h"
#include "shell/ShellRoles.h"

#include <cstdint>
#include <string>

namespace vlpt {

class TCommandLine;
struct TIdentity;

enum class TStartUpResult {
    Terminate, // an option did its work; the application ends with exit code 0
    Running,   // the service is up; the caller runs the main loop
};

// Main thread only. Owned by the shell (the main window, or the headless entry) for the whole run.
class TService {
public:
    // `executableName` is the executable's file name; the event log is named after it without extension.
    TService(const TIdentity& identity, const TCommandLine& commandLine, TShellRoles roles, const std::string& executableName);
    ~TService();
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    // Runs the start-up sequence. Throws when the data folder cannot be created.
    TStartUpResult Start();

    std::uint16_t Port() const { return m_port; }
    TConfigManager& Config() { return m_config; }
    TEventLog& EventLog() { return m_eventLog; }

private:
    const TIdentity& m_identity;
    const TCommandLine& m_commandLine;
    TShellRoles m_roles;
    TEventLog m_eventLog;
    TConfigManager m_config;
    std::uint16_t m_port = 0;
};

} // namespace vlpt
