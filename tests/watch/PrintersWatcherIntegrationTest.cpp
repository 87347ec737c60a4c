// The printers and default-printer watchers against real cupsd servers: one of the test's own that
// is away when the watcher starts, and the shared one with lpoptions defaults of the test's own.
#include "watch/DefaultPrinterWatcher.h"
#include "watch/PrintersWatcher.h"

#include "engines/CupsTestSupport.h"
#include "support/PrivateTestEnv.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

namespace vlpt::test {
namespace {

// The events of one subscription, as they arrive on the watcher's thread.
class TEvents {
public:
    TPrintUpdateEvent Callback()
    {
        return [this](std::uint32_t change, const TExtendedInfoPrinterPtr& info, bool) {
            std::lock_guard lock(m_mutex);
            m_events.emplace_back(change, info->Name.HasValue() ? info->Name.Value() : std::string());
        };
    }
    std::size_t CountFor(const std::string& name, std::uint32_t change) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count(m_events.begin(), m_events.end(), std::make_pair(change, name)));
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::uint32_t, std::string>> m_events;
};

TEST(PrintersWatcherIntegrationTest, ASubscriptionMadeWhileCupsdIsAwayGetsItsEventsOnceItIsBack)
{
    TPrivateTestEnv env;
    env.EndCupsd(SIGTERM);
    TScopedCupsServer server(env.Env().CupsSocket());
    // Declared before the watcher, so its thread is gone before they are.
    TEvents created;
    TEvents deleted;
    TPrintersWatcher watcher;
    watcher.SetSpoolerTimeout(std::chrono::seconds(5));
    watcher.Start();
    ASSERT_TRUE(watcher.Subscribe(PrinterChange::kAdded, &created, created.Callback())) << "running, though the server is away";
    ASSERT_TRUE(watcher.Subscribe(PrinterChange::kDeleted, &deleted, deleted.Callback()));
    EXPECT_FALSE(watcher.Subscribed());

    env.StartCupsd();
    ASSERT_TRUE(WaitUntil([&] { return watcher.Subscribed(); }));
    std::string name;
    {
        TTestQueue queue(env.Env(), "away");
        name = queue.Name();
        ASSERT_TRUE(WaitUntil([&] { return created.CountFor(name, PrinterChange::kAdded) == 1; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return deleted.CountFor(name, PrinterChange::kDeleted) == 1; }));

    // Away again, and a queue added while it is: reported as added once the watcher is back.
    env.EndCupsd(SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return !watcher.Subscribed(); }));
    env.StartCupsd();
    TTestQueue later(env.Env(), "later");
    ASSERT_TRUE(WaitUntil([&] { return created.CountFor(later.Name(), PrinterChange::kAdded) == 1; }));
    EXPECT_EQ(created.CountFor(name, PrinterChange::kAdded), 1u);
}

// An idle watcher pulls less and less often, up to its ceiling: a queue added after a quiet spell
// is still reported, within the ceiling plus the time the server and lpadmin take.
TEST(PrintersWatcherIdleTest, AQueueAddedAfterAQuietSpellIsReportedWithinTheIdleCeiling)
{
    const TTestEnv env = TTestEnv::Running();
    TEvents created; // outlives the watcher's thread, which other tests' queues keep busy
    TPrintersWatcher watcher;
    watcher.Start();
    ASSERT_TRUE(watcher.Subscribe(PrinterChange::kAdded, &created, created.Callback()));
    ASSERT_TRUE(WaitUntil([&] { return watcher.Subscribed(); }));
    // Long enough for the pauses, doubling from a quarter of a second, to reach the ceiling.
    std::this_thread::sleep_for(TPrintersWatcher::kIdlePollCeiling * 2);
    const auto start = std::chrono::steady_clock::now();
    TTestQueue queue(env, "quiet");
    ASSERT_TRUE(WaitUntil([&] { return created.CountFor(queue.Name(), PrinterChange::kAdded) == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, TPrintersWatcher::kIdlePollCeiling + std::chrono::seconds(10));
}

// The default printer as the user sets it with lpoptions: a home and a server root of the test's own,
// so neither the shared server's default nor other tests' lpoptions change.
class DefaultPrinterWatcherIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vlpt-default-XXXXXX";
        m_root = ::mkdtemp(pattern);
        std::filesystem::create_directories(m_root / "home");
        std::filesystem::create_directories(m_root / "serverroot");
        unsetenv("LPDEST");
        unsetenv("PRINTER");
        setenv("HOME", (m_root / "home").c_str(), 1);
        setenv("CUPS_SERVERROOT", (m_root / "serverroot").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    void SetDefault(const std::string& queue)
    {
        const TProcessResult result = RunProcess({"lpoptions", "-h", m_env.CupsSocket().string(), "-d", queue}, {},
                                                 std::chrono::seconds(30));
        ASSERT_TRUE(result.Exit.Succeeded()) << result.Errors;
    }

    std::filesystem::path m_root;
    TTestEnv m_env = TTestEnv::Running();
};

TEST_F(DefaultPrinterWatcherIntegrationTest, EachChangeIsReportedOnceAndTheSamePrinterAgainNotAtAll)
{
    TDefaultPrinterWatcher watcher;
    watcher.SetInterval(std::chrono::milliseconds(50));
    std::mutex mutex;
    std::vector<std::string> changes;
    watcher.OnDefaultPrinterChange = [&](const std::string& printer) {
        std::lock_guard lock(mutex);
        changes.push_back(printer);
    };
    const auto seen = [&] {
        std::lock_guard lock(mutex);
        return changes;
    };
    watcher.Start();
    ASSERT_TRUE(WaitUntil([&] { return watcher.Running(); }));
    // The server's default while the user has none (vlpt-raw, unless a test of its own changes it).
    std::cerr << "default at start: " << watcher.Current() << '\n';

    SetDefault(std::string(kRawQueue2));
    ASSERT_TRUE(WaitUntil([&] { return !seen().empty(); }));
    EXPECT_EQ(seen(), std::vector<std::string>{std::string(kRawQueue2)});

    // The same printer again: two whole checks later nothing more came.
    SetDefault(std::string(kRawQueue2));
    const std::uint64_t checks = watcher.Checks();
    ASSERT_TRUE(WaitUntil([&] { return watcher.Checks() >= checks + 2; }));
    EXPECT_EQ(seen().size(), 1u);

    SetDefault(std::string(kPdfQueue));
    ASSERT_TRUE(WaitUntil([&] { return seen().size() == 2; }));
    EXPECT_EQ(seen().back(), std::string(kPdfQueue));
    const std::uint64_t after = watcher.Checks();
    ASSERT_TRUE(WaitUntil([&] { return watcher.Checks() >= after + 2; }));
    EXPECT_EQ(seen().size(), 2u) << "once per change";
}

TEST(DefaultPrinterWatcherAwayTest, AServerThatIsAwayIsNoChange)
{
    TPrivateTestEnv env;
    TScopedCupsServer server(env.Env().CupsSocket());
    unsetenv("LPDEST");
    unsetenv("PRINTER");
    TDefaultPrinterWatcher watcher;
    watcher.SetInterval(std::chrono::milliseconds(50));
    watcher.SetSpoolerTimeout(std::chrono::seconds(2));
    std::atomic<int> changes{0};
    watcher.OnDefaultPrinterChange = [&](const std::string&) { ++changes; };
    watcher.Start();
    ASSERT_TRUE(WaitUntil([&] { return watcher.Running(); }));
    env.EndCupsd(SIGTERM);
    const std::uint64_t checks = watcher.Checks();
    ASSERT_TRUE(WaitUntil([&] { return watcher.Checks() >= checks + 3; }));
    env.StartCupsd();
    const std::uint64_t back = watcher.Checks();
    ASSERT_TRUE(WaitUntil([&] { return watcher.Checks() >= back + 3; }));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(watcher.Current(), std::string(kRawQueue));
}

} // namespace
} // namespace vlpt::test
