// The job status watcher following real jobs of the private cupsd.
#include "watch/PrintJobsWatcher.h"

#include "engines/printers/CupsPrinters.h"
#include "engines/CupsTestSupport.h"
#include "support/PrivateTestEnv.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>

namespace vlpt {
namespace {

using namespace vlpt::test;

// Collects the updates of one registration; callbacks arrive on the watcher's thread.
class TUpdates {
public:
    TPrintJobUpdateEvent Callback()
    {
        return [this](std::uint32_t id, const TPrintJobStatusPtr& status, bool last) {
            std::lock_guard lock(m_mutex);
            m_updates.push_back({id, status, last});
        };
    }
    struct TUpdate {
        std::uint32_t Id;
        TPrintJobStatusPtr Status;
        bool Last;
    };
    std::vector<TUpdate> Snapshot() const
    {
        std::lock_guard lock(m_mutex);
        return m_updates;
    }
    bool HasLast() const
    {
        const auto updates = Snapshot();
        return !updates.empty() && updates.back().Last;
    }
    bool HasState(std::uint32_t state) const
    {
        for (const auto& update : Snapshot())
            if (update.Status->State.HasValue() && update.Status->State.Value() == state)
                return true;
        return false;
    }
    bool HasLost() const
    {
        for (const auto& update : Snapshot())
            if (update.Status->Lost)
                return true;
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<TUpdate> m_updates;
};

class JobWatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        IsolateFromUserDefaults(env);
        watcher.Start();
        ASSERT_TRUE(WaitUntil([this] { return watcher.Subscribed(); }));
    }

    std::uint32_t PrintRaw(const std::string& queue, const std::string& title, const std::string& data)
    {
        printer.SelectPrinter(queue);
        printer.SetRawMode(true);
        printer.SetTitle(title);
        printer.BeginDoc();
        std::size_t written = 0;
        EXPECT_TRUE(printer.Write(data.data(), data.size(), written));
        return printer.EndDoc();
    }

    TTestEnv env = TTestEnv::Running();
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    TCupsPrinter printer;
};

TEST_F(JobWatcherTest, RealJobReportsItsStatesInOrderEndingWithLast)
{
    // The server announces the events: with nothing registered the watcher would ask it nothing.
    ASSERT_TRUE(WaitUntil([this] { return watcher.Announced(); }));
    const std::string title = UniqueTitle("watched");
    const std::uint32_t jobId = PrintRaw("vlpt-raw", title, "watched job\n");
    ASSERT_GT(jobId, 0u);
    TUpdates updates;
    handles.push_back(watcher.RegisterJob(jobId, &updates, updates.Callback()));
    ASSERT_TRUE(WaitUntil([&] { return updates.HasLast(); }));

    const auto all = updates.Snapshot();
    ASSERT_GE(all.size(), 2u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(jobId, all[i].Id);
        EXPECT_EQ(jobId, all[i].Status->Id.Value());
        EXPECT_EQ(i + 1 == all.size(), all[i].Last) << i;
        EXPECT_EQ(title, all[i].Status->Name.Value());
        EXPECT_EQ("vlpt-raw", all[i].Status->Printer.Value());
    }
    // Created while its data was arriving, then printing, then printed and complete.
    const auto& first = *all.front().Status;
    EXPECT_EQ(0x8u, first.State.Value());
    EXPECT_EQ("SPOOLING", first.StateDescription.Value());
    EXPECT_TRUE(first.DateCreation.HasValue());
    EXPECT_EQ(cupsUser(), first.User.Value());
    const auto& final = *all.back().Status;
    EXPECT_EQ(0x1080u, final.State.Value());
    EXPECT_EQ("PRINTED,COMPLETE", final.StateDescription.Value());
    EXPECT_TRUE(final.DateCompleted.HasValue());
    EXPECT_FALSE(final.DateCreation.HasValue()) << "each status holds only what its event said";
    const auto printing = std::find_if(all.begin(), all.end(), [](const auto& u) { return u.Status->State.Value() == 0x10; });
    ASSERT_NE(all.end(), printing);
    EXPECT_TRUE(printing->Status->DateProcessing.HasValue());

    // A late registration gets the whole history at once, ending with last = true, and nothing more.
    TUpdates late;
    handles.push_back(watcher.RegisterJob(jobId, &late, late.Callback()));
    const auto replay = late.Snapshot();
    ASSERT_EQ(all.size(), replay.size());
    for (std::size_t i = 0; i < replay.size(); ++i) {
        EXPECT_EQ(all[i].Status.get(), replay[i].Status.get()) << "shared, not copied";
        EXPECT_EQ(all[i].Last, replay[i].Last);
    }
}

// With nothing registered the watcher does not pull at all: a job that came and went meanwhile
// is still reported in full, ending with last, once a registration wakes it.
TEST_F(JobWatcherTest, AJobThatEndedWhileNothingWasWatchedIsReportedInFullOnceRegistered)
{
    const std::string title = UniqueTitle("unwatched");
    const auto jobId = static_cast<std::uint32_t>(env.SubmitJob(kRawQueue, "done before anyone asked\n", {}, title));
    env.WaitForJobState(static_cast<int>(jobId), {TJobState::Completed});
    TUpdates updates;
    handles.push_back(watcher.RegisterJob(jobId, &updates, updates.Callback()));
    ASSERT_TRUE(WaitUntil([&] { return updates.HasLast(); }));
    const auto all = updates.Snapshot();
    ASSERT_GE(all.size(), 2u);
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(i + 1 == all.size(), all[i].Last) << i;
    EXPECT_EQ(title, all.front().Status->Name.Value());
    EXPECT_TRUE(all.front().Status->DateCreation.HasValue()) << "from its first event on";
    EXPECT_EQ(0x1080u, all.back().Status->State.Value());
    EXPECT_TRUE(watcher.WatchedJobs().empty());
}

TEST_F(JobWatcherTest, JobIdByDocumentNameFindsTheMostRecentJob)
{
    const std::string name = UniqueTitle("report");
    const std::uint32_t older = PrintRaw("vlpt-raw", "Q3 " + name + ".pdf", "a");
    const std::uint32_t newer = PrintRaw("vlpt-raw2", "Q4 " + name + ".pdf", "b");
    ASSERT_TRUE(WaitUntil([&] { return watcher.JobIdByDocumentName("Q4 " + name) == newer; }));
    EXPECT_EQ(newer, watcher.JobIdByDocumentName(name));
    EXPECT_EQ(older, watcher.JobIdByDocumentName("Q3 " + name));
    EXPECT_EQ(0u, watcher.JobIdByDocumentName(""));
    EXPECT_EQ(0u, watcher.JobIdByDocumentName(name + "-not-printed"));
}

TEST_F(JobWatcherTest, StalledPrinterShowsPrintingBeforeTheJobCompletes)
{
    const TTestQueue queue(env, "stall");
    env.SetMode(queue.Name(), TCaptureMode::Stall);
    const std::uint32_t jobId = PrintRaw(queue.Name(), UniqueTitle("stalled"), "stalled job\n");
    ASSERT_GT(jobId, 0u);
    TUpdates updates;
    handles.push_back(watcher.RegisterJob(jobId, &updates, updates.Callback()));
    const bool printing = WaitUntil([&] { return updates.HasState(0x10); });
    EXPECT_TRUE(printing);
    EXPECT_FALSE(updates.HasLast());
    EXPECT_EQ("processing", JobAttributes(static_cast<int>(jobId)).at("job-state"));
    env.SetMode(queue.Name(), TCaptureMode::Normal);
    ASSERT_TRUE(WaitUntil([&] { return updates.HasLast(); }));
    EXPECT_EQ(0x1080u, updates.Snapshot().back().Status->State.Value());
}

TEST_F(JobWatcherTest, CancelledJobEndsDeleted)
{
    const TTestQueue queue(env, "stopped");
    ASSERT_EQ(0, RunCupsTool(env, "cupsdisable", queue.Name()));
    const std::uint32_t jobId = PrintRaw(queue.Name(), UniqueTitle("cancelled"), "never printed\n");
    ASSERT_GT(jobId, 0u);
    TUpdates updates;
    handles.push_back(watcher.RegisterJob(jobId, &updates, updates.Callback()));
    const bool paused = WaitUntil([&] { return updates.HasState(0x1); });
    ASSERT_TRUE(paused) << "pending on a stopped printer shows as paused";
    ASSERT_EQ(IPP_STATUS_OK, cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.Name().c_str(), static_cast<int>(jobId), 0)) << cupsLastErrorString();
    ASSERT_TRUE(WaitUntil([&] { return updates.HasLast(); }));
    const auto last = updates.Snapshot().back().Status;
    EXPECT_EQ(0x100u, last->State.Value());
    EXPECT_EQ("DELETED", last->StateDescription.Value());
}

// The ids of this process's subscriptions on the server.
std::vector<int> OwnSubscriptions()
{
    const std::string tag = "vellumport:" + std::to_string(::getpid());
    ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 1);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    std::vector<int> ours;
    int id = 0;
    std::string userData;
    const auto endGroup = [&]() {
        if (id > 0 && userData == tag)
            ours.push_back(id);
        id = 0;
        userData.clear();
    };
    for (ipp_attribute_t* attr = response ? ippFirstAttribute(response) : nullptr; attr; attr = ippNextAttribute(response)) {
        const char* name = ippGetName(attr);
        if (!name) {
            endGroup();
        } else if (std::string(name) == "notify-subscription-id") {
            id = ippGetInteger(attr, 0);
        } else if (std::string(name) == "notify-user-data") {
            int length = 0;
            const char* data = static_cast<const char*>(ippGetOctetString(attr, 0, &length));
            userData.assign(data ? data : "", data ? static_cast<std::size_t>(length) : 0);
        }
    }
    endGroup();
    ippDelete(response);
    return ours;
}

// Cancels a subscription, as a server restart that forgot it would.
void CancelSubscription(int subscription)
{
    ipp_t* cancel = ippNewRequest(IPP_OP_CANCEL_SUBSCRIPTION);
    ippAddString(cancel, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(cancel, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddInteger(cancel, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscription);
    ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, cancel, "/"));
}

// Whether a subscription id is still on the server.
bool SubscriptionExists(int subscription)
{
    ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", subscription);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    const bool exists = response && ippGetStatusCode(response) == IPP_STATUS_OK;
    ippDelete(response);
    return exists;
}

TEST_F(JobWatcherTest, SubscriptionsLeftByAnEndedProcessAreCancelledAtStart)
{
    // A process that has ended: its pid is free.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string tag = "vellumport:" + std::to_string(child);

    ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr, "job-completed");
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", 600);
    ippAddOctetString(request, IPP_TAG_SUBSCRIPTION, "notify-user-data", tag.data(), static_cast<int>(tag.size()));
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    const int stale = ippGetInteger(ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER), 0);
    ippDelete(response);
    // No check that it exists now: a watcher another test starts meanwhile may already have
    // cancelled it, which is the behaviour under test too.
    ASSERT_GT(stale, 0);

    TPrintJobsWatcher second;
    second.Start();
    ASSERT_TRUE(WaitUntil([&] { return second.Subscribed(); }));
    EXPECT_FALSE(SubscriptionExists(stale));
    // A watcher that stops takes its own subscription away.
    second.Stop();
    EXPECT_EQ(1u, OwnSubscriptions().size()) << "only the fixture's watcher is left";
}

TEST_F(JobWatcherTest, LostSubscriptionIsMadeAgainAndJobsKeepBeingFollowed)
{
    const std::vector<int> before = OwnSubscriptions();
    ASSERT_EQ(1u, before.size());
    CancelSubscription(before.front());
    // The next pull finds the subscription gone and subscribes anew.
    ASSERT_TRUE(WaitUntil([&] {
        const auto now = OwnSubscriptions();
        return now.size() == 1 && now.front() != before.front();
    }));
    const std::uint32_t jobId = PrintRaw("vlpt-raw", UniqueTitle("resubscribed"), "after the loss\n");
    ASSERT_GT(jobId, 0u);
    TUpdates updates;
    handles.push_back(watcher.RegisterJob(jobId, &updates, updates.Callback()));
    ASSERT_TRUE(WaitUntil([&] { return updates.HasLast(); }));
    EXPECT_EQ(0x1080u, updates.Snapshot().back().Status->State.Value());
    EXPECT_TRUE(watcher.Subscribed());
}

// The watcher against a cupsd of the test's own, which the tests stop, kill and start again.
class JobWatcherServerLossTest : public ::testing::Test {
protected:
    // Short, for a server that is gone; long enough for a busy machine's cupsd to answer.
    static constexpr auto kShortTimeout = std::chrono::seconds(5);

    void SetUp() override { IsolateFromUserDefaults(env); }

    void StartWatcher(std::chrono::milliseconds timeout)
    {
        watcher.SetSpoolerTimeout(timeout);
        watcher.Start();
        ASSERT_TRUE(WaitUntil([this] { return watcher.Subscribed(); }));
    }

    // A registered job that stays printing: its printer accepts the data and never reads it.
    std::uint32_t PrintingJob(TUpdates& updates, const std::string& data = "held up\n")
    {
        env.SetMode(kRawQueue, TCaptureMode::Stall);
        const auto jobId = static_cast<std::uint32_t>(env.SubmitJob(kRawQueue, data, {}, UniqueTitle("held")));
        handles.push_back(watcher.RegisterJob(jobId, &updates, updates.Callback()));
        EXPECT_TRUE(WaitUntil([&] { return updates.HasState(0x10); })) << "printing";
        return jobId;
    }

    static void ExpectLostEnd(const TUpdates& updates, std::uint32_t jobId)
    {
        const auto all = updates.Snapshot();
        ASSERT_FALSE(all.empty());
        const TPrintJobStatus& last = *all.back().Status;
        EXPECT_TRUE(all.back().Last);
        EXPECT_TRUE(last.Lost);
        EXPECT_EQ(jobId, last.Id.Value());
        EXPECT_EQ(0x102u, last.State.Value()) << "error, deleted";
        EXPECT_EQ(TPrintJobsWatcher::kServerGone, last.StateDescription.Value());
        EXPECT_TRUE(last.DateCompleted.HasValue());
    }

    TPrivateTestEnv cupsd;
    const TTestEnv& env = cupsd.Env();
    TScopedCupsServer server{env.CupsSocket()}; // before the watcher's thread first talks to CUPS
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
};

TEST_F(JobWatcherServerLossTest, KilledServerEndsTheWatchedJobsAsLostAndIsFollowedAgainOnceBack)
{
    StartWatcher(kShortTimeout);
    TUpdates updates;
    const std::uint32_t jobId = PrintingJob(updates);
    cupsd.EndCupsd(SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return updates.HasLast(); }));
    ExpectLostEnd(updates, jobId);
    EXPECT_TRUE(watcher.Running());
    EXPECT_FALSE(watcher.Subscribed());
    EXPECT_TRUE(watcher.WatchedJobs().empty());

    // A handler that registers the lost job afterwards learns its end at once.
    TUpdates late;
    handles.push_back(watcher.RegisterJob(jobId, &late, late.Callback()));
    ASSERT_TRUE(late.HasLast());
    EXPECT_TRUE(late.Snapshot().back().Status->Lost);

    // Kept trying meanwhile: the server back, new jobs are followed again.
    cupsd.StartCupsd();
    env.SetMode(kRawQueue, TCaptureMode::Normal);
    ASSERT_TRUE(WaitUntil([this] { return watcher.Subscribed(); }));
    const auto next = static_cast<std::uint32_t>(env.SubmitJob(kRawQueue, "after the loss\n", {}, UniqueTitle("next")));
    TUpdates again;
    handles.push_back(watcher.RegisterJob(next, &again, again.Callback()));
    ASSERT_TRUE(WaitUntil([&] { return again.HasLast(); }));
    EXPECT_EQ(0x1080u, again.Snapshot().back().Status->State.Value());
    EXPECT_FALSE(again.HasLost());
}

TEST_F(JobWatcherServerLossTest, StoppedServerEndsTheWatchedJobsAsLostAndDoesNotHoldStop)
{
    StartWatcher(kShortTimeout);
    TUpdates updates;
    const std::uint32_t jobId = PrintingJob(updates);
    cupsd.SignalCupsd(SIGSTOP);
    // The server takes the watcher's requests and never answers: each gives up at the time-out.
    ASSERT_TRUE(WaitUntil([&] { return updates.HasLast(); }));
    ExpectLostEnd(updates, jobId);

    // A request to the stopped server with a deadline far away is in progress a little later
    // (the watcher tries again every 2 s); stopping the watcher does not wait for that deadline.
    watcher.SetSpoolerTimeout(std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto stopped = std::async(std::launch::async, [this] { watcher.Stop(); });
    const bool prompt = stopped.wait_for(kWaitTimeout) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "Stop waited for the request's deadline";
    if (!prompt)
        cupsd.SignalCupsd(SIGCONT); // lets the request end, so that the test does
    stopped.get();
    EXPECT_FALSE(watcher.Running());
}

TEST_F(JobWatcherServerLossTest, QuicklyRestartedServerKeepsTheWatchedJobs)
{
    StartWatcher(std::chrono::seconds(30));
    TUpdates updates;
    // More than the sockets hold, so that the stop finds it still being sent: cupsd takes such a
    // job up again, while one whose data had all gone out comes back pending without its document.
    const std::uint32_t jobId = PrintingJob(updates, std::string(16 << 20, 'r'));
    // As a restart of the service does it: the server saves its jobs and takes them up again.
    cupsd.EndCupsd(SIGTERM);
    cupsd.StartCupsd();
    env.SetMode(kRawQueue, TCaptureMode::Normal);
    ASSERT_TRUE(WaitUntil([&] { return updates.HasLast(); }));
    EXPECT_FALSE(updates.HasLost());
    const auto last = updates.Snapshot().back().Status;
    EXPECT_EQ(jobId, last->Id.Value());
    EXPECT_EQ(0x1080u, last->State.Value()) << "printed after the restart";
}

TEST_F(JobWatcherServerLossTest, JobThatAServerComingBackNoLongerKnowsIsLost)
{
    StartWatcher(std::chrono::seconds(30));
    // A job the server never had stands for one a killed server had not saved yet.
    constexpr std::uint32_t kForgotten = 999999;
    TUpdates updates;
    handles.push_back(watcher.RegisterJob(kForgotten, &updates, updates.Callback()));
    cupsd.EndCupsd(SIGKILL);
    cupsd.StartCupsd();
    ASSERT_TRUE(WaitUntil([&] { return updates.HasLast(); }));
    ExpectLostEnd(updates, kForgotten);
    EXPECT_TRUE(watcher.Subscribed());
}

} // namespace
} // namespace vlpt
