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

// An idle watcher asks the server nothing: it waits for the server to announce an event on its
// doorbell. A queue added after a quiet spell long enough for the server's notifier to have ended
// (it does after half a minute without events) is still reported at once, well before the
// minute after which an unannounced event would be pulled anyway. A server of the test's own, so
// that no other test's events break the quiet.
TEST(PrintersWatcherIdleTest, AQueueAddedAfterAQuietSpellIsAnnouncedAndReportedAtOnce)
{
    TPrivateTestEnv env;
    TScopedCupsServer server(env.Env().CupsSocket());
    TEvents created;
    TPrintersWatcher watcher;
    watcher.Start();
    ASSERT_TRUE(watcher.Subscribe(PrinterChange::kAdded, &created, created.Callback()));
    ASSERT_TRUE(WaitUntil([&] { return watcher.Announced(); }));
    std::this_thread::sleep_for(std::chrono::seconds(35));
    const auto start = std::chrono::steady_clock::now();
    TTestQueue queue(env.Env(), "quiet");
    ASSERT_TRUE(WaitUntil([&] { return created.CountFor(queue.Name(), PrinterChange::kAdded) == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(watcher.Announced());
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

    void SetDefault(const std::string& queue) { SetDefault(m_env, queue); }
    static void SetDefault(const TTestEnv& env, const std::string& queue)
    {
        const TProcessResult result = RunProcess({"lpoptions", "-h", env.CupsSocket().string(), "-d", queue}, {},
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

// Left to itself the watcher reads the default only when told that it may have changed: the
// lpoptions file written or removed, or the server announcing a new server default. Each change
// comes long before the minute after which it reads anyway, and nothing is read in between. The
// server default is changed on a server of the test's own.
TEST_F(DefaultPrinterWatcherIntegrationTest, ChangesAreReadWhenAnnouncedAndNothingIsReadMeanwhile)
{
    TPrivateTestEnv env;
    TScopedCupsServer server(env.Env().CupsSocket());
    std::mutex mutex;
    std::vector<std::string> changes;
    TDefaultPrinterWatcher watcher;
    watcher.OnDefaultPrinterChange = [&](const std::string& printer) {
        std::lock_guard lock(mutex);
        changes.push_back(printer);
    };
    const auto seenWithin = [&](std::size_t count, std::chrono::seconds bound) {
        const auto start = std::chrono::steady_clock::now();
        const bool seen = WaitUntil([&] {
            std::lock_guard lock(mutex);
            return changes.size() >= count;
        });
        return seen && std::chrono::steady_clock::now() - start < bound;
    };
    watcher.Start();
    ASSERT_TRUE(WaitUntil([&] { return watcher.Running() && watcher.Announced(); }));
    ASSERT_EQ(watcher.Current(), std::string(kRawQueue));
    const std::uint64_t checks = watcher.Checks();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(watcher.Checks(), checks) << "nothing read while nothing changes";

    SetDefault(env.Env(), std::string(kRawQueue2));
    ASSERT_TRUE(seenWithin(1, std::chrono::seconds(20)));
    // Root's lpoptions is the system's, everyone else's the user's: both go.
    std::filesystem::remove(m_root / "home" / ".cups" / "lpoptions");
    std::filesystem::remove(m_root / "serverroot" / "lpoptions");
    ASSERT_TRUE(seenWithin(2, std::chrono::seconds(20)));
    const TProcessResult result = RunProcess({"lpadmin", "-h", env.Env().CupsSocket().string(), "-d", std::string(kPdfQueue)},
                                             {}, std::chrono::seconds(30));
    ASSERT_TRUE(result.Exit.Succeeded()) << result.Errors;
    ASSERT_TRUE(seenWithin(3, std::chrono::seconds(20)));
    std::lock_guard lock(mutex);
    EXPECT_EQ(changes, (std::vector<std::string>{std::string(kRawQueue2), std::string(kRawQueue), std::string(kPdfQueue)}));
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
