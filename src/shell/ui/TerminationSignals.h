// Ends the event loop cleanly on SIGINT and SIGTERM.
#pragma once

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
    int m_pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace vlpt
