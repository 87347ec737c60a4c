// Child processes of the tests: input, output, exit status, environment and timeouts.
#include "support/Process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace vlpt::test {
namespace {

using namespace std::chrono_literals;

TEST(TProcessTest, PassesInputThroughAndCollectsBothOutputs)
{
    // All 256 byte values, doubled twelve times: 256 * 4096 = 1,048,576 bytes.
    std::string input;
    for (int value = 0; value < 256; ++value)
        input.push_back(static_cast<char>(value));
    // More than a pipe holds, so writing and reading must interleave.
    for (int i = 0; i < 12; ++i)
        input += input;
    // cat ends only at the end of its input, so RunProcess must close the child's input once
    // everything is written, or "done" would not appear.
    TProcessResult result = RunProcess({"sh", "-c", "cat; echo done >&2"}, input);
    EXPECT_TRUE(result.Exit.Succeeded());
    EXPECT_EQ(result.Output.size(), input.size());
    // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of binary data.
    EXPECT_TRUE(result.Output == input);
    EXPECT_EQ(result.Errors, "done\n");
}

TEST(TProcessTest, ReportsExitCodesAndSignals)
{
    // Exactly one of the two tells the story: a normal exit leaves Signal at 0, and death by a
    // signal leaves Code at -1.
    struct TCase {
        const char* Script;
        int Code;
        int Signal;
    };
    // $$ is the shell's own process id, so the script ends itself by the signal. Code 200 shows
    // that values above 127 are neither made negative nor taken for signals.
    const TCase cases[] = {
        {"exit 0", 0, 0},
        {"exit 3", 3, 0},
        {"exit 200", 200, 0},
        {"kill -TERM $$", -1, SIGTERM},
        {"kill -KILL $$", -1, SIGKILL},
    };
    for (const TCase& expected : cases) {
        SCOPED_TRACE(expected.Script);
        TExitStatus exit = RunProcess({"sh", "-c", expected.Script}).Exit;
        EXPECT_EQ(exit.Code, expected.Code);
        EXPECT_EQ(exit.Signal, expected.Signal);
    }
}

TEST(TProcessTest, AppliesEnvironmentAndWorkingDirectory)
{
    // Set in the test process itself, so the child would inherit both: one must be overridden by
    // the options, the other removed.
    setenv("VLPT_PROCESS_TEST_KEEP", "kept", 1);
    setenv("VLPT_PROCESS_TEST_GONE", "gone", 1);
    TProcessOptions options;
    options.Environment = {"VLPT_PROCESS_TEST_NEW=new", "VLPT_PROCESS_TEST_KEEP=replaced"};
    options.Unset = {"VLPT_PROCESS_TEST_GONE"};
    options.WorkingDirectory = "/";
    // ${NAME-unset} falls back only when the variable does not exist. A variable merely set to
    // nothing would print as empty and fail the comparison.
    TProcessResult result = RunProcess(
        {"sh", "-c",
         "echo \"$VLPT_PROCESS_TEST_NEW $VLPT_PROCESS_TEST_KEEP ${VLPT_PROCESS_TEST_GONE-unset}\"; "
         "pwd"},
        {}, 60s, options);
    unsetenv("VLPT_PROCESS_TEST_KEEP");
    unsetenv("VLPT_PROCESS_TEST_GONE");
    EXPECT_EQ(result.Output, "new replaced unset\n/\n");
}

TEST(TProcessTest, FailsToStartAMissingProgram)
{
    // A program that cannot be started is reported by the constructor, not as an exit code of a
    // child. A bare name, a full path and an empty argument list behave alike.
    EXPECT_THROW(TProcess({"vlpt-no-such-program-anywhere"}), EProcess);
    EXPECT_THROW(TProcess({"/nonexistent/vlpt-program"}), EProcess);
    EXPECT_THROW(TProcess({}), EProcess);
}

TEST(TProcessTest, WaitTimesOutWhileTheChildRunsAndStopEndsIt)
{
    TProcess sleeper({"sleep", "600"});
    // An empty optional means the child is still running, and the wait itself leaves it untouched.
    EXPECT_EQ(sleeper.Wait(50ms), std::nullopt);
    EXPECT_TRUE(sleeper.Running());
    TExitStatus exit = sleeper.Stop();
    EXPECT_EQ(exit.Signal, SIGTERM);
    EXPECT_FALSE(sleeper.Running());
}

TEST(TProcessTest, RunProcessKillsAndThrowsWhenTheTimeoutEnds)
{
    EXPECT_THROW(RunProcess({"sleep", "600"}, {}, 100ms), EProcess);
}

TEST(TProcessTest, WritingToAChildThatStoppedReadingThrowsInsteadOfSigpipe)
{
    // The shell closes its own standard input and sleep inherits that, so no reader of the pipe
    // remains while the child lives on.
    TProcess closer({"sh", "-c", "exec 0<&-; sleep 600"});
    // More than a pipe holds, so the write cannot complete from the buffer even if it begins
    // before the shell has closed its end.
    std::string big(4 * 1024 * 1024, 'x');
    EXPECT_THROW(closer.Write(big, 30s), EProcess);
    EXPECT_TRUE(closer.Running());
}

TEST(TProcessTest, WaitsForOutputThatMatches)
{
    // exec makes sleep take the shell's place, so ending the child leaves no separate sleep
    // process behind.
    TProcess talker({"sh", "-c", "echo starting; sleep 0.1; echo ready >&2; exec sleep 600"});
    EXPECT_TRUE(talker.WaitForOutput(
        [](const std::string&, const std::string& errors) { return errors == "ready\n"; }, 30s));
    EXPECT_EQ(talker.Output(), "starting\n");
    // Output that never comes: the child's end is reported as false, not a hang.
    TProcess quitter({"sh", "-c", "echo bye"});
    EXPECT_FALSE(quitter.WaitForOutput(
        [](const std::string& output, const std::string&) { return output == "never"; }, 30s));
    EXPECT_EQ(quitter.Output(), "bye\n");
}

TEST(TProcessTest, ChildDiesWithTheThreadThatStartedIt)
{
    // What happens to the children of a test that crashes: nothing ends them but the kernel.
    std::unique_ptr<TProcess> child;
    // The pointer lives outside the thread, so no destructor ends the child when the thread does.
    std::thread([&child] {
        child = std::make_unique<TProcess>(
            std::vector<std::string>{"sh", "-c", "echo started; exec sleep 600"});
        // Past the setup of the parent-death signal, which precedes running the program.
        child->WaitForOutput([](const std::string& output, const std::string&) {
            return output == "started\n";
        }, 30s);
    }).join();
    std::optional<TExitStatus> exit = child->Wait(30s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->Signal, SIGKILL);
}

} // namespace
} // namespace vlpt::test
