// Ends the event loop cleanly on SIGINT and SIGTERM.
#pragma once

#include "shell/Owned.h"

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace vlpt {

// Main thread only; one instance while the event loop runs. The signal handler only writes to a
// pipe; the event loop reads it and quits.
class TTerminationSignals final : public QObject {
    Q_OBJECT
public:
    TTerminationSignals();
    ~TTerminationSignals() override;

private:
    // The pipe's ends; the handler writes to the second.
    TFileDescriptor m_readEnd;
    TFileDescriptor m_writeEnd;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace vlpt
