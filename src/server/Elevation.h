// Administrator rights: whether the process has them, and running a copy of the program with them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vlpt {

// True when the effective user is root.
bool IsAdministrator();

// Starts `executable` as root through pkexec (VLPT_PKEXEC, else /usr/bin/pkexec) with the
// arguments "/params", `parameters`..., "/endparams" (none of these when `parameters` is empty),
// and waits without time limit until it ends. Returns its exit status; empty when pkexec is
// missing, could not start, or elevation was refused or failed (pkexec's 126 and 127).
// Main thread; blocks while the user answers the authentication dialog.
std::optional<int> RunElevated(const std::filesystem::path& executable, const std::vector<std::string>& parameters);

// True when RunElevated can ask for root at all: pkexec (VLPT_PKEXEC, else /usr/bin/pkexec) is an
// executable file. Any thread.
bool ElevationAvailable();

// The absolute path of the running executable.
std::filesystem::path OwnExecutable();

// The two operations as a role, so the installation can be driven without root in tests.
class IElevation {
public:
    virtual ~IElevation() = default;
    virtual bool IsAdministrator() const = 0;
    virtual bool CanElevate() const = 0;
    virtual std::optional<int> RunElevated(const std::filesystem::path& executable,
                                           const std::vector<std::string>& parameters) = 0;
};

// The real operations above.
class TSystemElevation final : public IElevation {
public:
    bool IsAdministrator() const override { return vlpt::IsAdministrator(); }
    bool CanElevate() const override { return ElevationAvailable(); }
    std::optional<int> RunElevated(const std::filesystem::path& executable,
                                   const std::vector<std::string>& parameters) override
    {
        return vlpt::RunElevated(executable, parameters);
    }
};

} // namespace vlpt
