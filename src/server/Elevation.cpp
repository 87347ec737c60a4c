// Elevation through polkit's pkexec.
#include "server/Elevation.h"

#include "server/ChildProcess.h"

#include <unistd.h>

#include <cstdlib>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

// Reruns a program with root rights by putting pkexec in front of its command line and passing
// that to RunProcess. PkexecPath reads the environment anew on each call, so the availability
// check and the launch follow the same override. An empty result means that no usable exit status
// came back.
constexpr const char* kDefaultPkexec = "/usr/bin/pkexec";
// pkexec's own failures: the dialog was dismissed (126), or not authorised or an error (127).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

std::string PkexecPath()
{
    const char* overridden = std::getenv("VLPT_PKEXEC");
    return overridden && *overridden ? overridden : kDefaultPkexec;
}

} // namespace

bool IsAdministrator()
{
    return ::geteuid() == 0;
}

bool ElevationAvailable()
{
    return ::access(PkexecPath().c_str(), X_OK) == 0;
}

std::optional<int> RunElevated(const fs::path& executable, const std::vector<std::string>& parameters)
{
    const std::string pkexec = PkexecPath();
    if (::access(pkexec.c_str(), X_OK) != 0)
        return std::nullopt;
    std::vector<std::string> arguments{pkexec, executable.string()};
    // Parameters {"a", "b"} become: pkexec, the executable, /params, a, b, /endparams.
    if (!parameters.empty()) {
        arguments.emplace_back("/params");
        arguments.insert(arguments.end(), parameters.begin(), parameters.end());
        arguments.emplace_back("/endparams");
    }
    const TProcessResult result = RunProcess(arguments, {}, TProcessStreams::Inherited);
    // pkexec passes on the program's own status, so that program must keep 126 and 127 free; a 3
    // is returned as 3.
    if (!result.ExitCode || *result.ExitCode == kPkexecDismissed || *result.ExitCode == kPkexecRefused)
        return std::nullopt;
    return result.ExitCode;
}

fs::path OwnExecutable()
{
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : executable;
}

} // namespace vlpt
