// Administrator test and elevation through a stand-in pkexec that records how it was called.
#include "server/Elevation.h"

#include "shell/FileWriting.h"
#include "server/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vlpt {
namespace {

namespace fs = std::filesystem;
using test::TScopedEnvironment;
using test::TTempFolder;

TEST(Elevation, AdministratorIsTheEffectiveRootUser)
{
    EXPECT_EQ(IsAdministrator(), ::geteuid() == 0);
    EXPECT_EQ(TSystemElevation().IsAdministrator(), IsAdministrator());
}

TEST(Elevation, OwnExecutableIsThisProgram)
{
    const fs::path executable = OwnExecutable();
    EXPECT_TRUE(executable.is_absolute());
    EXPECT_TRUE(fs::equivalent(executable, "/proc/self/exe"));
}

// A pkexec that writes each argument on its own line, then exits with the given status.
fs::path FakePkexec(const TTempFolder& folder, int status)
{
    const fs::path script = folder / ("pkexec-" + std::to_string(status));
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (folder / "arguments").string() << "'\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

TEST(Elevation, ExitStatusOfTheElevatedCopyIsReturnedAndRefusalsAreEmpty)
{
    const TTempFolder folder("elevation");
    const struct {
        int PkexecStatus;
        std::optional<int> Result;
    } kCases[] = {
        {0, 0},
        {1, 1},
        {3, 3},
        {126, std::nullopt}, // the user dismissed the dialog
        {127, std::nullopt}, // not authorised, or no authentication agent
    };
    for (const auto& testCase : kCases) {
        const TScopedEnvironment pkexec("VLPT_PKEXEC", FakePkexec(folder, testCase.PkexecStatus).string());
        EXPECT_EQ(RunElevated("/opt/vlpt/vellumport", {"-c"}), testCase.Result) << testCase.PkexecStatus;
        EXPECT_EQ(TSystemElevation().RunElevated("/opt/vlpt/vellumport", {"-c"}), testCase.Result);
    }
}

TEST(Elevation, ParametersAreWrappedInTheParamsMarkers)
{
    const TTempFolder folder("elevation");
    const TScopedEnvironment pkexec("VLPT_PKEXEC", FakePkexec(folder, 0).string());
    ASSERT_EQ(RunElevated("/opt/vlpt/vellumport", {"-c", "--install-authority=AbC+/="}), 0);
    EXPECT_EQ(ReadWholeFile(folder / "arguments"),
              "/opt/vlpt/vellumport\n/params\n-c\n--install-authority=AbC+/=\n/endparams\n");
    ASSERT_EQ(RunElevated("/opt/vlpt/vellumport", {}), 0);
    EXPECT_EQ(ReadWholeFile(folder / "arguments"), "/opt/vlpt/vellumport\n");
}

TEST(Elevation, MissingOrUnusablePkexecIsARefusal)
{
    const TTempFolder folder("elevation");
    std::ofstream(folder / "not-executable") << "#!/bin/sh\nexit 0\n";
    fs::permissions(folder / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    for (const fs::path& pkexec : {folder / "missing", folder / "not-executable"}) {
        const TScopedEnvironment variable("VLPT_PKEXEC", pkexec.string());
        // Root may read any file but still needs an execute bit to run it.
        EXPECT_EQ(RunElevated("/opt/vlpt/vellumport", {"-c"}), std::nullopt) << pkexec;
    }
}

} // namespace
} // namespace vlpt
