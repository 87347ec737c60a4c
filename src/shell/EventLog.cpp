// syslog writer for the event log.
#include "shell/EventLog.h"

#include <syslog.h>

namespace vlpt {

TEventLog::TEventLog(std::string ident)
    : m_ident(std::move(ident))
{
}

TEventLog::~TEventLog()
{
    if (m_active)
        closelog();
}

void TEventLog::Activate()
{
    std::lock_guard lock(m_mutex);
    if (m_active)
        return;
    // openlog keeps the pointer: m_ident lives as long as the log.
    openlog(m_ident.c_str(), LOG_PID, LOG_USER);
    m_active = true;
}

bool TEventLog::Active() const
{
    std::lock_guard lock(m_mutex);
    return m_active;
}

void TEventLog::Write(TEventKind kind, std::string_view text)
{
    Activate();
    int priority = LOG_INFO;
    if (kind == TEventKind::Warning)
        priority = LOG_WARNING;
    else if (kind == TEventKind::Error)
        priority = LOG_ERR;
    std::lock_guard lock(m_mutex);
    syslog(priority, "%.*s", static_cast<int>(text.size()), text.data());
}

} // namespace vlpt
