// Single-instance guard.
#include "shell/ui/SingleInstanceGuard.h"

#include <QLocalSocket>

namespace vlpt {

TSingleInstanceGuard::TSingleInstanceGuard(const QString& executableFileName)
    : m_name(EndpointName(executableFileName))
{
}

QString TSingleInstanceGuard::EndpointName(const QString& executableFileName)
{
    return QStringLiteral("tuniqueinstance_") + executableFileName;
}

bool TSingleInstanceGuard::AnotherInstanceRuns()
{
    QLocalSocket probe;
    probe.connectToServer(m_name);
    if (probe.waitForConnected(1000))
        return true;
    // Nobody answers: a socket file left by a crashed instance must not block the endpoint.
    QLocalServer::removeServer(m_name);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    return !m_server.listen(m_name) && m_server.serverError() == QAbstractSocket::AddressInUseError;
}

} // namespace vlpt
