// A main thread for tests: one thread that runs handed-over work in order, as the shell's does.
#pragma once

#include "shell/ShellRoles.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vlpt::test {

// Thrown to callers waiting when the thread has stopped, as the shell's main thread does.
class EMainThreadGone : public std::runtime_error {
public:
    EMainThreadGone() : std::runtime_error("The main thread has stopped") {}
};

// Thread-safe. Work runs one piece at a time on the thread; RunSync from that thread runs at once.
// The ready source is served between pieces of work and in the pauses of WaitFor, as the shell's.
class TTestMainThread final : public IMainThread {
public:
    TTestMainThread();
    ~TTestMainThread() override;

    void RunSync(std::function<void()> work) override;
    void SetReadySource(int descriptor, std::function<void()> ready) override;

    // Refuses queued and later work with EMainThreadGone and ends the thread.
    void Stop();

    bool IsCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

protected:
    // Runs queued work and the ready source until `until` (none once stopped).
    void ServeUntil(std::chrono::steady_clock::time_point until) override;

private:
    struct TTask {
        std::function<void()> Work;
        std::exception_ptr Failure;
        bool Done = false;
        bool Refused = false;
        std::condition_variable Finished;
    };
    void Run();
    // Runs what is queued; false once stopped.
    bool RunQueued();
    // Waits until `until` (or without end) for work or the source, and serves the source.
    void WaitAndServe(const std::chrono::steady_clock::time_point* until);

    std::mutex m_mutex;
    std::deque<TTask*> m_queue;
    bool m_stopped = false;
    int m_signal = -1;
    int m_sourceDescriptor = -1;
    std::function<void()> m_ready;
    std::thread m_thread;
};

} // namespace vlpt::test
