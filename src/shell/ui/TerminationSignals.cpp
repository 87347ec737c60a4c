// Termination signals through a self-pipe.
#include "shell/ui/TerminationSignals.h"

#include <QCoreApplication>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace vlpt {

namespace {

// Turns SIGINT and SIGTERM into a normal quit of the Qt event loop. A signal handler may call only
// async-signal-safe functions, so it just writes a byte to a pipe, and a notifier on the read end
// calls quit from the loop. This variable leads the handler to the pipe, so it is set before the
// handlers are installed.
int g_signalPipe = -1;

extern "C" void OnTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(g_signalPipe, &byte, 1);
}

} // namespace

TTerminationSignals::TTerminationSignals()
{
    int ends[2] = {-1, -1};
    // Non-blocking, so a full pipe can't stall the handler. On failure the signals keep their
    // previous handling.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_readEnd = TFileDescriptor(ends[0]);
    m_writeEnd = TFileDescriptor(ends[1]);
    g_signalPipe = m_writeEnd.Get();
    m_notifier = std::make_unique<QSocketNotifier>(m_readEnd.Get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

TTerminationSignals::~TTerminationSignals()
{
    // The handlers go first, so that none runs once the pipe is closed.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    g_signalPipe = -1;
    m_notifier.reset();
    // The pipe closes after the notifier has gone.
}

} // namespace vlpt
