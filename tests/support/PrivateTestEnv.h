// A test environment of one test alone, for tests that stop, kill or restart its cupsd.
#pragma once

#include "support/TestEnv.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vlpt::test {

// scripts/testenv.sh in a throwaway folder: a cupsd, capture server and queues of its own, so a
// test may stop, kill and restart that cupsd while the shared environment serves the others.
// Its cupsd writes its state as it changes (DirtyCleanInterval 0), so a killed one comes back with
// its queues and jobs. Stopped and removed on destruction. One thread; the const members may also
// be called from a helper thread of the test.
class TPrivateTestEnv {
public:
    // Starts it. Throws ETestEnv when it does not come up.
    TPrivateTestEnv();
    ~TPrivateTestEnv();
    TPrivateTestEnv(const TPrivateTestEnv&) = delete;
    TPrivateTestEnv& operator=(const TPrivateTestEnv&) = delete;

    const TTestEnv& Env() const { return m_env; }
    // The current cupsd's process id.
    pid_t CupsdPid() const { return m_cupsd; }
    // Sends a signal to cupsd (SIGSTOP, SIGCONT).
    void SignalCupsd(int signal) const;
    // Ends cupsd with `signal` (SIGTERM: it saves its jobs; SIGKILL: what it has not saved is
    // lost) and waits until it is gone. Throws ETestEnv when it does not end.
    void EndCupsd(int signal);
    // Starts cupsd again on the same configuration, spool and state, and waits until it answers.
    // Throws ETestEnv when it does not come up.
    void StartCupsd();
    // The names of the files cupsd is receiving documents into (in its spool, until the document
    // is complete).
    std::vector<std::filesystem::path> IncomingDocuments() const;

private:
    // Ends every process of it and removes its folder.
    void Remove() noexcept;

    std::filesystem::path m_dir;
    TTestEnv m_env;
    pid_t m_cupsd = -1;
};

// Points libcups of threads started from now on at `socket` (libcups reads CUPS_SERVER once per
// thread), and back at what was set before on destruction.
class TScopedCupsServer {
public:
    explicit TScopedCupsServer(const std::filesystem::path& socket);
    ~TScopedCupsServer();
    TScopedCupsServer(const TScopedCupsServer&) = delete;
    TScopedCupsServer& operator=(const TScopedCupsServer&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

} // namespace vlpt::test
