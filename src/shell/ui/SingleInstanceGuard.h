// Single-instance guard over a named local socket: "tuniqueinstance_" + the executable's file name.
#pragma once

#include <QLocalServer>
#include <QString>

namespace vlpt {

// Main thread only.
class TSingleInstanceGuard {
public:
    explicit TSingleInstanceGuard(const QString& executableFileName);

    // True when another instance answers on the endpoint. Otherwise this process starts the
    // endpoint itself and keeps it until it is destroyed, so the next start finds it.
    bool AnotherInstanceRuns();

    static QString EndpointName(const QString& executableFileName);

private:
    QString m_name;
    QLocalServer m_server;
};

} // namespace vlpt
