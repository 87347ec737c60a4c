// The watcher's cache, registrations, replay and document-name lookup, fed statuses directly.
#include "watch/PrintJobsWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace vlpt {
namespace {

TPrintJobStatusPtr Status(std::uint32_t id, std::uint32_t state, const char* name = nullptr)
{
    auto status = std::make_shared<TPrintJobStatus>();
    status->Id = id;
    status->State = state;
    if (name)
        status->Name = name;
    return status;
}

struct TCall {
    std::uint32_t JobId;
    std::uint32_t State;
    bool Last;
    const TPrintJobStatus* Record;
};

// Records every callback it receives.
struct TRecorder {
    std::vector<TCall> Calls;
    TPrintJobUpdateEvent Callback()
    {
        return [this](std::uint32_t id, const TPrintJobStatusPtr& status, bool last) {
            Calls.push_back({id, status->State.Value(), last, status.get()});
        };
    }
};

TEST(PrintJobsWatcher, LiveUpdatesReachRegisteredCallbacksInOrderUntilDeleted)
{
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    TRecorder first;
    TRecorder second;
    handles.push_back(watcher.RegisterJob(5, &first, first.Callback()));
    handles.push_back(watcher.RegisterJob(5, &second, second.Callback()));
    watcher.ProcessUpdate(Status(5, 0x8), JobChange::kAdded);
    watcher.ProcessUpdate(Status(6, 0x8), JobChange::kAdded);
    watcher.ProcessUpdate(Status(5, 0x10), JobChange::kSet);
    watcher.ProcessUpdate(Status(5, 0x1080), JobChange::kSet | JobChange::kDeleted);
    watcher.ProcessUpdate(Status(5, 0x100), JobChange::kSet | JobChange::kDeleted);

    for (const TRecorder* recorder : {&first, &second}) {
        ASSERT_EQ(3u, recorder->Calls.size());
        EXPECT_EQ(0x8u, recorder->Calls[0].State);
        EXPECT_EQ(0x10u, recorder->Calls[1].State);
        EXPECT_EQ(0x1080u, recorder->Calls[2].State);
        EXPECT_FALSE(recorder->Calls[0].Last);
        EXPECT_FALSE(recorder->Calls[1].Last);
        EXPECT_TRUE(recorder->Calls[2].Last);
    }
    // The record is shared, not copied, between callbacks.
    EXPECT_EQ(first.Calls[1].Record, second.Calls[1].Record);
}

TEST(PrintJobsWatcher, LateRegistrationReplaysHistoryThenContinuesLive)
{
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    watcher.ProcessUpdate(Status(9, 0x8), JobChange::kAdded);
    watcher.ProcessUpdate(Status(9, 0x10), JobChange::kSet);
    watcher.ProcessUpdate(Status(9, 0x10), JobChange::kSet | JobChange::kWritten);
    TRecorder recorder;
    handles.push_back(watcher.RegisterJob(9, &recorder, recorder.Callback()));
    ASSERT_EQ(3u, recorder.Calls.size());
    for (const auto& call : recorder.Calls)
        EXPECT_FALSE(call.Last);
    watcher.ProcessUpdate(Status(9, 0x1080), JobChange::kDeleted);
    ASSERT_EQ(4u, recorder.Calls.size());
    EXPECT_TRUE(recorder.Calls[3].Last);
}

TEST(PrintJobsWatcher, RegistrationAfterDeletionReplaysWithLastOnTheFinalOnly)
{
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    watcher.ProcessUpdate(Status(3, 0x8), JobChange::kAdded);
    watcher.ProcessUpdate(Status(3, 0x10), JobChange::kSet);
    watcher.ProcessUpdate(Status(3, 0x1080), JobChange::kSet | JobChange::kDeleted);
    TRecorder recorder;
    handles.push_back(watcher.RegisterJob(3, &recorder, recorder.Callback()));
    ASSERT_EQ(3u, recorder.Calls.size());
    EXPECT_FALSE(recorder.Calls[0].Last);
    EXPECT_FALSE(recorder.Calls[1].Last);
    EXPECT_TRUE(recorder.Calls[2].Last);
    // Nothing more reaches it: the registration ended with last = true.
    watcher.ProcessUpdate(Status(3, 0x100), JobChange::kSet);
    EXPECT_EQ(3u, recorder.Calls.size());
}

TEST(PrintJobsWatcher, The201stJobEvictsTheFirst)
{
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    for (std::uint32_t id = 1; id <= 201; ++id)
        watcher.ProcessUpdate(Status(id, 0x8, ("doc-" + std::to_string(id) + ".pdf").c_str()), JobChange::kAdded);
    // More statuses of a cached job do not count as new jobs.
    watcher.ProcessUpdate(Status(2, 0x10), JobChange::kSet);

    TRecorder evicted;
    handles.push_back(watcher.RegisterJob(1, &evicted, evicted.Callback()));
    EXPECT_TRUE(evicted.Calls.empty());
    EXPECT_EQ(0u, watcher.JobIdByDocumentName("doc-1.pdf"));

    TRecorder kept;
    handles.push_back(watcher.RegisterJob(2, &kept, kept.Callback()));
    EXPECT_EQ(2u, kept.Calls.size());
    EXPECT_EQ(201u, watcher.JobIdByDocumentName("doc-201.pdf"));
}

TEST(PrintJobsWatcher, JobIdByDocumentNameFindsTheMostRecentContainingJob)
{
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    EXPECT_EQ(0u, watcher.JobIdByDocumentName("report"));
    watcher.ProcessUpdate(Status(10, 0x8, "Q3 report.pdf"), JobChange::kAdded);
    EXPECT_EQ(10u, watcher.JobIdByDocumentName("report"));
    watcher.ProcessUpdate(Status(11, 0x8, "Q4 report.pdf"), JobChange::kAdded);
    watcher.ProcessUpdate(Status(12, 0x8), JobChange::kAdded); // no name: skipped
    watcher.ProcessUpdate(Status(10, 0x10), JobChange::kSet);  // a later status of an older job
    EXPECT_EQ(11u, watcher.JobIdByDocumentName("report"));
    EXPECT_EQ(10u, watcher.JobIdByDocumentName("Q3"));
    EXPECT_EQ(0u, watcher.JobIdByDocumentName("Report")) << "case-sensitive";
    EXPECT_EQ(0u, watcher.JobIdByDocumentName(""));
}

TEST(PrintJobsWatcher, FirstNamedStatusOfAJobIsTheOneCompared)
{
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    watcher.ProcessUpdate(Status(20, 0x8), JobChange::kAdded);
    watcher.ProcessUpdate(Status(20, 0x10, "first.txt"), JobChange::kSet);
    watcher.ProcessUpdate(Status(20, 0x10, "second.txt"), JobChange::kSet);
    EXPECT_EQ(20u, watcher.JobIdByDocumentName("first"));
    EXPECT_EQ(0u, watcher.JobIdByDocumentName("second"));
}

TEST(PrintJobsWatcher, UnregisteredCallbacksGetNothingMore)
{
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    TRecorder gone;
    TRecorder staying;
    handles.push_back(watcher.RegisterJob(4, &gone, gone.Callback()));
    handles.push_back(watcher.RegisterJob(4, &staying, staying.Callback()));
    handles.push_back(watcher.RegisterJob(5, &gone, gone.Callback()));
    watcher.ProcessUpdate(Status(4, 0x8), JobChange::kAdded);
    watcher.UnregisterJob(4, &gone);
    watcher.ProcessUpdate(Status(4, 0x10), JobChange::kSet);
    watcher.UnregisterAll(&gone);
    watcher.ProcessUpdate(Status(5, 0x10), JobChange::kSet);
    EXPECT_EQ(1u, gone.Calls.size());
    EXPECT_EQ(2u, staying.Calls.size());
}

TEST(PrintJobsWatcher, CallbacksMayUnregisterAndRegisterFromInsideACallback)
{
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    int selfCalls = 0;
    int otherCalls = 0;
    TRecorder late;
    const int owner = 0;
    const int other = 0;
    handles.push_back(watcher.RegisterJob(8, &owner, [&](std::uint32_t id, const TPrintJobStatusPtr&, bool) {
        ++selfCalls;
        watcher.UnregisterJob(id, &other);
        watcher.UnregisterJob(id, &owner);
        handles.push_back(watcher.RegisterJob(id, &late, late.Callback()));
    }));
    handles.push_back(watcher.RegisterJob(8, &other, [&](std::uint32_t, const TPrintJobStatusPtr&, bool) { ++otherCalls; }));
    watcher.ProcessUpdate(Status(8, 0x8), JobChange::kAdded);
    EXPECT_EQ(1, selfCalls);
    EXPECT_EQ(0, otherCalls) << "removed by the first callback before its turn";
    // The registration made inside the callback replayed the status already cached: none yet.
    EXPECT_EQ(0u, late.Calls.size());
    watcher.ProcessUpdate(Status(8, 0x10), JobChange::kSet);
    EXPECT_EQ(1, selfCalls);
    EXPECT_EQ(1u, late.Calls.size());
}

TEST(PrintJobsWatcher, DeletedTogetherWithSetIsLast)
{
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    TRecorder recorder;
    handles.push_back(watcher.RegisterJob(30, &recorder, recorder.Callback()));
    watcher.ProcessUpdate(Status(30, 0x100), JobChange::kSet | JobChange::kDeleted);
    ASSERT_EQ(1u, recorder.Calls.size());
    EXPECT_TRUE(recorder.Calls[0].Last);
}

TEST(PrintJobsWatcher, RegistrationsFromAnotherThreadDuringUpdatesAreSafe)
{
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    std::atomic<int> calls{0};
    std::thread producer([&watcher] {
        for (std::uint32_t i = 0; i < 2000; ++i)
            watcher.ProcessUpdate(Status(1 + i % 50, 0x10), (i % 7 == 6) ? JobChange::kDeleted : JobChange::kSet);
    });
    const int owners[50] = {};
    for (int round = 0; round < 200; ++round) {
        const std::uint32_t id = 1 + static_cast<std::uint32_t>(round % 50);
        handles.push_back(watcher.RegisterJob(id, &owners[id - 1], [&calls](std::uint32_t, const TPrintJobStatusPtr&, bool) { ++calls; }));
        (void)watcher.JobIdByDocumentName("x");
        if (round % 3 == 0)
            watcher.UnregisterJob(id, &owners[id - 1]);
    }
    producer.join();
    EXPECT_GT(calls.load(), 0);
}

// A registration made while updates arrive on another thread gets the job's history and then the
// live statuses: every status exactly once, in order, and never while another callback runs (all
// of them run under the callbacks lock).
TEST(PrintJobsWatcher, ARegistrationDuringUpdatesSeesEveryStatusOnceInOrder)
{
    constexpr std::uint32_t kJob = 7;
    constexpr std::uint32_t kStatuses = 200;
    constexpr std::uint32_t kRegistrations = 20;
    constexpr std::uint32_t kStatusesPerRegistration = kStatuses / (2 * kRegistrations);
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    // The two threads keep pace, so that each registration comes while statuses arrive.
    std::atomic<std::uint32_t> produced{0};
    std::atomic<std::uint32_t> registered{0};
    std::thread producer([&] {
        for (std::uint32_t n = 0; n < kStatuses; ++n) {
            while (registered < std::min(n / kStatusesPerRegistration, kRegistrations))
                std::this_thread::yield();
            watcher.ProcessUpdate(Status(kJob, n), n == 0 ? JobChange::kAdded : JobChange::kSet);
            produced = n + 1;
        }
    });

    // A callback stays inside for a moment, so that one running at the same time on the other
    // thread is seen; the lists have a lock of their own only for this test's bookkeeping.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::mutex seenMutex;
    std::vector<std::vector<std::uint32_t>> seen(kRegistrations);
    for (std::uint32_t r = 0; r < kRegistrations; ++r) {
        // Spread over the producer's run: some history to replay, more statuses to come.
        while (produced < r * kStatusesPerRegistration + 1)
            std::this_thread::yield();
        handles.push_back(watcher.RegisterJob(kJob, &seen[r], [&, r](std::uint32_t, const TPrintJobStatusPtr& status, bool) {
            if (inside.fetch_add(1) != 0)
                ++overlaps;
            std::this_thread::sleep_for(std::chrono::microseconds(10));
            {
                std::lock_guard lock(seenMutex);
                seen[r].push_back(status->State.Value());
            }
            inside.fetch_sub(1);
        }));
        registered = r + 1;
    }
    producer.join();

    EXPECT_EQ(overlaps.load(), 0) << "a replay ran at the same time as a live update";
    std::vector<std::uint32_t> every(kStatuses);
    for (std::uint32_t n = 0; n < kStatuses; ++n)
        every[n] = n;
    for (std::uint32_t r = 0; r < kRegistrations; ++r)
        EXPECT_EQ(seen[r], every) << "registration " << r;
}

TEST(PrintJobsWatcher, StartsAndStopsWithoutAServer)
{
    // CUPS_SERVER points nowhere: the thread keeps retrying, registrations keep working.
    setenv("CUPS_SERVER", "/nonexistent/vlpt/cups.sock", 1);
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    watcher.Start();
    EXPECT_TRUE(watcher.Running());
    TRecorder recorder;
    handles.push_back(watcher.RegisterJob(1, &recorder, recorder.Callback()));
    watcher.ProcessUpdate(Status(1, 0x8), JobChange::kAdded);
    EXPECT_EQ(1u, recorder.Calls.size());
    watcher.Stop();
    EXPECT_FALSE(watcher.Running());
    EXPECT_FALSE(watcher.Subscribed());
}

TEST(PrintJobsWatcher, LostJobsEndForTheirRegistrationsAndStayEndedForLaterOnes)
{
    TPrintJobsWatcher watcher;
    std::vector<TWatchSubscription> handles; // the registrations last as long as the test
    TRecorder printing;
    TRecorder queued;
    watcher.ProcessUpdate(Status(21, 0x10), JobChange::kAdded);
    handles.push_back(watcher.RegisterJob(21, &printing, printing.Callback()));
    handles.push_back(watcher.RegisterJob(22, &queued, queued.Callback()));
    EXPECT_EQ((std::vector<std::uint32_t>{21, 22}), watcher.WatchedJobs());

    watcher.EndLostJobs({21, 22});
    EXPECT_TRUE(watcher.WatchedJobs().empty()) << "a final status removes the registrations";
    ASSERT_EQ(2u, printing.Calls.size());
    ASSERT_EQ(1u, queued.Calls.size());
    for (const TCall& call : {printing.Calls.back(), queued.Calls.back()}) {
        EXPECT_TRUE(call.Last);
        EXPECT_TRUE(call.Record->Lost);
        EXPECT_EQ(0x102u, call.State) << "error, deleted";
        EXPECT_EQ(TPrintJobsWatcher::kServerGone, call.Record->StateDescription.Value());
        EXPECT_TRUE(call.Record->DateCompleted.HasValue());
    }
    // The page sees an ordinary status: the flag is not part of the record's JSON.
    EXPECT_EQ(ToJSON(*Status(21, 0x102)).size(), ToJSON(*queued.Calls.back().Record).size());

    // A handler that registers a lost job later learns its end at once, and nothing else follows.
    TRecorder late;
    handles.push_back(watcher.RegisterJob(22, &late, late.Callback()));
    ASSERT_EQ(1u, late.Calls.size());
    EXPECT_TRUE(late.Calls[0].Last);
    EXPECT_TRUE(late.Calls[0].Record->Lost);
    EXPECT_TRUE(watcher.WatchedJobs().empty());
}

// The registration handle: whichever way a handle goes, its registration ends then and only then,
// and it ends that one registration alone (another of the same owner for the same job stays).
TEST(PrintJobsWatcher, ASubscriptionHandleEndsItsOwnRegistrationExactlyWhenItGoes)
{
    enum class TEnd { Destroyed, Reset, AssignedOver, MovedAwayAndDestroyed };
    struct TCase {
        const char* Name;
        TEnd End;
        bool KeptAfterwards; // the registration still gets statuses after the handle's step
    };
    static const TCase kCases[] = {
        {"destroyed", TEnd::Destroyed, false},
        {"reset", TEnd::Reset, false},
        {"assigned over", TEnd::AssignedOver, false},
        {"moved into another handle that goes later", TEnd::MovedAwayAndDestroyed, true},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        TPrintJobsWatcher watcher;
        TRecorder ending;
        TRecorder sameOwnerToo;
        const int owner = 0;
        TWatchSubscription staying = watcher.RegisterJob(6, &owner, sameOwnerToo.Callback());
        TWatchSubscription target;
        {
            TWatchSubscription handle = watcher.RegisterJob(6, &owner, ending.Callback());
            EXPECT_TRUE(handle.Active());
            watcher.ProcessUpdate(Status(6, 0x8), JobChange::kAdded);
            switch (c.End) {
            case TEnd::Destroyed:
                break;
            case TEnd::Reset:
                handle.Reset();
                EXPECT_FALSE(handle.Active());
                handle.Reset(); // a second time: nothing
                break;
            case TEnd::AssignedOver:
                handle = TWatchSubscription();
                EXPECT_FALSE(handle.Active());
                break;
            case TEnd::MovedAwayAndDestroyed:
                target = std::move(handle);
                EXPECT_FALSE(handle.Active()); // a moved-from handle is empty
                EXPECT_TRUE(target.Active());
                break;
            }
        }
        watcher.ProcessUpdate(Status(6, 0x10), JobChange::kSet);
        EXPECT_EQ(c.KeptAfterwards ? 2u : 1u, ending.Calls.size());
        EXPECT_EQ(2u, sameOwnerToo.Calls.size()) << "another registration of the same owner stays";
        target.Reset();
        watcher.ProcessUpdate(Status(6, 0x10), JobChange::kSet);
        EXPECT_EQ(c.KeptAfterwards ? 2u : 1u, ending.Calls.size());
        EXPECT_EQ(3u, sameOwnerToo.Calls.size());
        EXPECT_EQ((std::vector<std::uint32_t>{6}), watcher.WatchedJobs());
    }
}

// A handle that outlives its registration (the job ended, or the owner unregistered everything)
// ends nothing when it goes, not even a later registration for the same job and owner.
TEST(PrintJobsWatcher, AHandleWhoseRegistrationAlreadyEndedLeavesLaterOnesAlone)
{
    TPrintJobsWatcher watcher;
    const int owner = 0;
    TRecorder first;
    TRecorder second;
    TWatchSubscription ended = watcher.RegisterJob(3, &owner, first.Callback());
    watcher.UnregisterAll(&owner);
    TWatchSubscription live = watcher.RegisterJob(3, &owner, second.Callback());
    ended.Reset();
    watcher.ProcessUpdate(Status(3, 0x10), JobChange::kSet | JobChange::kDeleted);
    EXPECT_TRUE(first.Calls.empty());
    ASSERT_EQ(1u, second.Calls.size());
    EXPECT_TRUE(second.Calls[0].Last);
    EXPECT_TRUE(watcher.WatchedJobs().empty()) << "the final status removed it";
    live.Reset(); // after the final status: nothing left to remove, nothing breaks
    EXPECT_TRUE(watcher.WatchedJobs().empty());
}

} // namespace
} // namespace vlpt
