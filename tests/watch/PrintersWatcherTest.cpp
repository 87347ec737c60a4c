// The printers watcher's subscriptions: which masks an event reaches, in which order, and when.
#include "watch/PrintersWatcher.h"

#include "watch/InfoPrintersHandler.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vlpt {
namespace {

// The masks the service and the pages subscribe with, in that order.
constexpr std::uint32_t kMasks[] = {5, 1, 0xFFFFFFFA, 4};

// Holds a running watcher with one subscriber per entry of kMasks. Each callback records its own
// mask with the change it was given, so m_calls shows both who was called and in which order. The
// test bodies call Dispatch directly, without needing a server event.
class PrintersWatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Started only to count as running: no server is there to answer.
        setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
        // Must come before the loop: Subscribe answers false on a watcher that has not been
        // started.
        m_watcher.Start();
        // The address of m_owners[i] is the key Unsubscribe takes later, and i is captured by
        // value because the callbacks outlive the loop.
        for (std::size_t i = 0; i < std::size(kMasks); ++i)
            ASSERT_TRUE(m_watcher.Subscribe(kMasks[i], &m_owners[i], [this, i](std::uint32_t change, const TExtendedInfoPrinterPtr&, bool last) {
                m_calls.emplace_back(kMasks[i], change);
                EXPECT_FALSE(last);
            }));
    }
    TPrintersWatcher m_watcher;
    // The values are never read; the elements just provide a distinct address per subscriber.
    int m_owners[std::size(kMasks)] = {};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_calls;
};

TEST_F(PrintersWatcherTest, AnEventReachesTheMasksThatShareAFlagInSubscriptionOrder)
{
    // Sharing a bit is needed but not enough. 0x3 shares 0x1 with masks 5 and 1 and 0x2 with
    // 0xFFFFFFFA, but nothing with 4. 0x202 and 0x100 also overlap 0xFFFFFFFA, yet must reach
    // nobody.
    const struct {
        std::uint32_t Change;
        std::vector<std::uint32_t> Masks;
    } kCases[] = {
        {0x1, {5, 1}},            // added
        {0x2, {0xFFFFFFFA}},      // set
        {0x4, {5, 4}},            // deleted
        {0x8, {0xFFFFFFFA}},      // connection failed
        {0x202, {}},              // a job change with it: no printer subscriber
        {0x100, {}},
        {0x3, {5, 1, 0xFFFFFFFA}},
    };
    const auto info = std::make_shared<TExtendedInfoPrinter>();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Change);
        // The list grows across dispatches, so each case starts from an empty one.
        m_calls.clear();
        m_watcher.Dispatch(c.Change, info);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
        for (std::uint32_t mask : c.Masks)
            expected.emplace_back(mask, c.Change);
        EXPECT_EQ(m_calls, expected);
    }
}

TEST_F(PrintersWatcherTest, UnsubscribedOwnersGetNothingAlsoWhenRemovedByACallback)
{
    m_watcher.Unsubscribe(&m_owners[1]);
    // A callback of mask 1 removes the deletion subscriber, whose turn would come later in the same event.
    int remover = 0;
    // The remover subscribes last but must run before the mask 4 owner: had that owner been called
    // first, {4, 5} would be in the list below.
    m_watcher.Subscribe(1, &remover, [this](std::uint32_t, const TExtendedInfoPrinterPtr&, bool) { m_watcher.Unsubscribe(&m_owners[3]); });
    m_watcher.Dispatch(0x1 | 0x4, std::make_shared<TExtendedInfoPrinter>());
    // Mask 5 matches both bits of 0x1 | 0x4 and is still called once, with the undivided change 5.
    EXPECT_EQ(m_calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 5}}));
    m_calls.clear();
    m_watcher.Dispatch(0x4, std::make_shared<TExtendedInfoPrinter>());
    EXPECT_EQ(m_calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 4}}));
    // Four from SetUp, less owners 1 and 3, plus the remover.
    EXPECT_EQ(m_watcher.SubscriptionCount(), 3u);
}

TEST(PrintersWatcherStartTest, SubscribingBeforeTheStartOrAfterTheStopFails)
{
    setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
    TPrintersWatcher watcher;
    const auto ignore = [](std::uint32_t, const TExtendedInfoPrinterPtr&, bool) {};
    EXPECT_FALSE(watcher.Subscribe(1, &watcher, ignore));
    watcher.Start();
    EXPECT_TRUE(watcher.Subscribe(1, &watcher, ignore)) << "running while the server is away";
    // Subscribe's true means that the callback was accepted; Subscribed() stays false as long as
    // no server has been reached.
    EXPECT_FALSE(watcher.Subscribed());
    watcher.Stop();
    EXPECT_FALSE(watcher.Subscribe(1, &watcher, ignore));
}

TEST(InfoPrintersHandlerTest, ChangeMasksAndQuotedNames)
{
    EXPECT_EQ(TInfoPrintersHandler::ChangeMask(TOperation::OnPrinterCreation), 0x1u);
    // This is the complement of 0x1 | 0x4, so a modification shares no bit with creation or
    // deletion.
    EXPECT_EQ(TInfoPrintersHandler::ChangeMask(TOperation::OnPrinterModification), 0xFFFFFFFAu);
    EXPECT_EQ(TInfoPrintersHandler::ChangeMask(TOperation::OnPrinterDeletion), 0x4u);
    EXPECT_EQ(TInfoPrintersHandler::ChangeMask(TOperation::PrintersList), 0u);
    // Quotes of both kinds and backslashes each get a backslash in front. In the fifth name \"
    // becomes \\\", so the quote cannot close the literal and the OR stays text.
    const std::pair<const char*, const char*> kNames[] = {
        {"PDF", R"("PDF")"},
        {R"(a"b)", R"("a\"b")"},
        {"a'b", R"("a\'b")"},
        {R"(a\b)", R"("a\\b")"},
        {R"(\" OR 1=1)", R"("\\\" OR 1=1")"},
        {"", R"("")"},
    };
    for (const auto& [name, literal] : kNames)
        EXPECT_EQ(TInfoPrintersHandler::WqlString(name), literal) << name;
}

} // namespace
} // namespace vlpt
