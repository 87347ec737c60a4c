// One run of the scanner program: SANE and its backends live there, never in the service, so that
// a backend that hangs, crashes, changes signal dispositions or cancels its threads at the wrong
// moment takes only that run with it.
#pragma once

#include "scan/ScanHostChannel.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vlpt {

// Owned by one thread at a time; Channel().Send may also be called from another thread while the
// owner receives. Destruction kills the run if it is still going and reaps it.
class TScanHostProcess {
public:
    // Starts `program` with `arguments`, in a process group of its own, its standard input from
    // /dev/null, its standard output on the service's standard error, the channel as descriptor
    // 3. Throws std::runtime_error when it cannot start.
    TScanHostProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    ~TScanHostProcess();
    TScanHostProcess(const TScanHostProcess&) = delete;
    TScanHostProcess& operator=(const TScanHostProcess&) = delete;

    TScanHostChannel& Channel() { return m_channel; }

    // Kills the run's process group at once; it is reaped by End or destruction.
    void Kill();
    // Waits up to `grace` for the run to end by itself, kills it past that, and reaps it.
    void End(std::chrono::milliseconds grace);

private:
    pid_t m_pid = -1;
    TScanHostChannel m_channel;
};

} // namespace vlpt
