// Start-up sequence of the service.
#include "shell/Service.h"

#include "shell/CommandLine.h"
#include "shell/Identity.h"
#include "shell/Version.h"

#include <filesystem>

namespace vlpt {

namespace {

// Takes the service from its settings to a known port, or ends the run early when an option or a
// changed setting has already settled it. The event log is built before the configuration, which
// is handed its address. Start opens the configuration first, because the later steps change it
// and read from it.
std::string WithoutExtension(const std::string& fileName)
{
    return std::filesystem::path(fileName).stem().string();
}

} // namespace

TService::TService(const TIdentity& identity, const TCommandLine& commandLine, TShellRoles roles, const std::string& executableName)
    : m_identity(identity)
    , m_commandLine(commandLine)
    , m_roles(roles)
    , m_eventLog(WithoutExtension(executableName))
    , m_config(identity, &m_eventLog)
    , m_port(identity.DefaultPort())
{
}

TService::~TService() = default;

TStartUpResult TService::Start()
{
    m_config.Open();

    if (m_commandLine.HasOption('v', "version")) {
        m_roles.MessageBoxes.ShowMessage(ProgramVersion(), TMessageKind::Information, TMessageButtons::Ok);
        return TStartUpResult::Terminate;
    }
    if (m_commandLine.HasOption('c', "reinstall-certificates"))
        return TStartUpResult::Terminate;

    if (m_commandLine.HasOption('d', "debug"))
        m_eventLog.Activate();

    std::vector<std::string> changes = m_config.ApplyCommandLine(m_commandLine);
    // Any change ends the run, with or without "verbose"; that option only decides whether the
    // list of changes is shown.
    if (!changes.empty()) {
        if (m_commandLine.HasOption("verbose")) {
            std::string text = "Configurations updated: \r\n\r\n";
            for (const auto& change : changes)
                text += change + "\r\n";
            m_roles.MessageBoxes.ShowMessage(text, TMessageKind::Information, TMessageButtons::Ok);
        }
        return TStartUpResult::Terminate;
    }

    // Reached only when the command line changed nothing; replaces the identity's default that the
    // constructor put in m_port.
    m_port = m_config.Port(m_identity.DefaultPort());
    return TStartUpResult::Running;
}

} // namespace vlpt
