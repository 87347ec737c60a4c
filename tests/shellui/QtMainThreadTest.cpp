// The hand-over to the main thread: work runs only from the top-level loop, in order, never inside
// a modal window's nested loop.
#include "ShellUiTestSupport.h"

#include "shell/CommandLine.h"
#include "shell/Identity.h"
#include "shell/Version.h"
#include "shell/ui/MainForm.h"
#include "shell/ui/QtMainThread.h"
#include "shell/ui/QtRoles.h"
#include "shell/ui/WhiteListAskForm.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vlpt {
namespace {

using test::SpinUntil;
using test::WhenModal;

// What the main thread served, in order; written on the main thread, read after the loop ends.
using TServed = std::vector<std::string>;

// One connection thread: hands each message to the main thread in turn and waits for it, as a
// connection does. Failures to hand over are recorded instead of escaping the thread.
std::jthread Connection(TQtMainThread& mainThread, TServed& served, std::vector<std::string> messages,
                        std::vector<std::string>& failures, std::mutex& failuresMutex)
{
    // Every capture but the messages is a reference, so the caller's objects must outlive the
    // thread. The callers declare their jthreads after that state: destruction runs in reverse
    // order and joins the thread first.
    return std::jthread([&mainThread, &served, &failures, &failuresMutex, messages = std::move(messages)] {
        for (const std::string& message : messages) {
            try {
                // RunSync returns after the work has run, so a connection has at most one message
                // pending: with {"B1", "B2"}, B2 is not queued until B1 has been served. The push
                // happens on the main thread, which is why served needs no lock.
                mainThread.RunSync([&served, message] { served.push_back(message); });
            } catch (const std::exception& failure) {
                // Several connections may share one failure list, and this code runs on their own
                // threads, so the append takes the lock.
                std::lock_guard lock(failuresMutex);
                failures.push_back(message + ": " + failure.what());
                // The first failure ends the connection; its remaining messages are not sent.
                return;
            }
        }
    });
}

// No loop is running here, so a queued call would block forever. On the main thread RunSync has to
// call the work directly, and an exception then leaves through the ordinary call stack.
TEST(QtMainThreadTest, RunsAtOnceOnTheMainThread)
{
    TQtMainThread mainThread;
    bool ran = false;
    mainThread.RunSync([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_THROW(mainThread.RunSync([] { throw std::logic_error("x"); }), std::logic_error);
}

// The scenario that matters: the permission prompt for connection A is open; messages of B and C
// arrive meanwhile. They must wait (no handler runs inside the prompt's loop) and be served after
// it closes, in the order they arrived.
TEST(QtMainThreadTest, OtherConnectionsWaitWhileThePromptIsOpenAndAreServedInOrderAfterIt)
{
    test::TTempFolder dataFolder{"shellui"};
    const TIdentity identity = TIdentity::BuiltIn();
    TQtMainThread mainThread;
    TQtSitePrompt prompt(identity, [&] { return dataFolder.Path(); });
    TServed served;
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    // Declared after the state the threads refer to, so that leaving the test early still joins
    // them before that state is destroyed.
    std::jthread a, b, c;
    TServed servedWhilePromptOpen;
    std::size_t pendingWhilePromptOpen = 0;

    QTimer::singleShot(0, [&] {
        a = std::jthread([&] {
            // A's work itself opens the prompt and blocks in AskSite. Its entry is therefore added
            // after the prompt closes, and until then the main thread sits in the prompt's nested
            // loop.
            mainThread.RunSync([&] {
                const TSiteAnswer answer = prompt.AskSite("a.example.test");
                served.push_back(answer.Allowed ? "A allowed" : "A refused");
            });
        });
    });
    WhenModal<TWhiteListAskForm>([&](TWhiteListAskForm* form) {
        b = Connection(mainThread, served, {"B1", "B2"}, failures, failuresMutex);
        // B1 must be in the queue before C starts; otherwise the two threads would race and the
        // expected order would not be fixed. The count is 1 because A's work is already running
        // and no longer counts as pending.
        SpinUntil([&] { return mainThread.PendingCount() == 1; });
        c = Connection(mainThread, served, {"C1"}, failures, failuresMutex);
        // Two pending, not three: B1 and C1 are queued, while B's thread is still blocked on B1
        // and has not offered B2.
        SpinUntil([&] { return mainThread.PendingCount() == 2; });
        // Deliver everything that is posted, here inside the prompt's loop.
        for (int round = 0; round < 5; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        // A copy taken while the prompt is still open. Checking served after the loop could not
        // tell work done inside the prompt from work done later.
        servedWhilePromptOpen = served;
        pendingWhilePromptOpen = mainThread.PendingCount();
        QTest::mouseClick(form->findChild<QPushButton*>("btnAllow"), Qt::LeftButton);
    });
    // The end of the test is polled on the main thread. Four entries are expected: A's answer, B1,
    // C1 and B2.
    auto* finished = new QTimer;
    QObject::connect(finished, &QTimer::timeout, [&] {
        if (served.size() == 4 || !failures.empty()) {
            finished->stop();
            QCoreApplication::quit();
        }
    });
    finished->start(5);
    mainThread.Exec();
    delete finished;
    a.join();
    b.join();
    c.join();

    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(servedWhilePromptOpen.empty());
    EXPECT_EQ(pendingWhilePromptOpen, 2u);
    // B2 comes last although B started first: it is queued once B1 has been served, and by then C1
    // is already waiting.
    EXPECT_EQ(served, (TServed{"A allowed", "B1", "C1", "B2"}));
}

// Any modal window opened from the top-level loop holds queued work back until it closes.
struct TModalCase {
    const char* Name;
    // Must block until its window has closed, because the tests record "window closed" as soon as
    // it returns.
    std::function<void()> Open;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const TModalCase& c, std::ostream* out)
{
    *out << c.Name;
}


class QtMainThreadModalTest : public ::testing::TestWithParam<TModalCase> {};

// A timer opens the window from the top-level loop, the WhenModal handler queues one message while
// it is open, and the order of the two entries shows which loop ran the message.
TEST_P(QtMainThreadModalTest, WorkWaitsUntilTheModalWindowCloses)
{
    TQtMainThread mainThread;
    TServed served;
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    std::jthread connection;
    bool ranInside = false;

    QTimer::singleShot(0, [&] {
        GetParam().Open();
        served.push_back("window closed");
    });
    // QWidget as the type lets one handler serve the message box, the prompt and the about window
    // alike.
    WhenModal<QWidget>([&](QWidget* window) {
        connection = Connection(mainThread, served, {"message"}, failures, failuresMutex);
        // Without this wait the rounds below could finish before the message was queued, and an
        // empty list would prove nothing.
        SpinUntil([&] { return mainThread.PendingCount() == 1; });
        for (int round = 0; round < 5; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        // "window closed" is added after Open returns, so any entry present at this point is work
        // that ran inside the window's loop.
        ranInside = !served.empty();
        window->close();
    });
    auto* finished = new QTimer;
    QObject::connect(finished, &QTimer::timeout, [&] {
        if (served.size() == 2 || !failures.empty()) {
            finished->stop();
            QCoreApplication::quit();
        }
    });
    finished->start(5);
    mainThread.Exec();
    delete finished;
    connection.join();

    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(ranInside);
    EXPECT_EQ(served, (TServed{"window closed", "message"}));
}

// The server's reactor is a ready source: while a modal window is open it is not served even when
// its descriptor is readable, and it is served once the window has closed.
TEST_P(QtMainThreadModalTest, ReadySourceWaitsUntilTheModalWindowCloses)
{
    TQtMainThread mainThread;
    TServed served;
    // Non-blocking, so that a read with nothing signalled fails at once instead of hanging the
    // main thread.
    const int signal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(signal, 0);
    mainThread.SetReadySource(signal, [&] {
        std::uint64_t value = 0;
        // Reading resets the eventfd counter to zero, so the descriptor stops being readable and
        // one write yields one "source" entry. A read that finds nothing returns -1 and adds no
        // entry.
        if (::read(signal, &value, sizeof value) == sizeof value)
            served.push_back("source");
    });
    bool ranInside = false;

    QTimer::singleShot(0, [&] {
        GetParam().Open();
        served.push_back("window closed");
    });
    WhenModal<QWidget>([&](QWidget* window) {
        const std::uint64_t one = 1;
        // The descriptor becomes readable before the rounds below, so each of them gives the loop
        // a chance to call the source too early.
        ASSERT_EQ(::write(signal, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        for (int round = 0; round < 5; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        ranInside = !served.empty();
        window->close();
    });
    auto* finished = new QTimer;
    QObject::connect(finished, &QTimer::timeout, [&] {
        if (served.size() == 2) {
            finished->stop();
            QCoreApplication::quit();
        }
    });
    finished->start(5);
    mainThread.Exec();
    delete finished;
    // The source is removed before the descriptor is closed, so the main thread does not keep
    // watching a closed or reused number.
    mainThread.SetReadySource(-1, {});
    ::close(signal);

    EXPECT_FALSE(ranInside);
    EXPECT_EQ(served, (TServed{"window closed", "source"}));
}

// Two tests times three windows gives six runs. The last argument uses the case's name as the
// suffix, so names must be unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(Windows, QtMainThreadModalTest,
    ::testing::Values(
        TModalCase{"MessageBox",
                   [] {
                       TQtMessageBoxes("Vellumport").ShowMessage("text", TMessageKind::Information, TMessageButtons::Ok);
                   }},
        TModalCase{"Prompt",
                   [] {
                       // Declared before the form so that the folder still exists while the form
                       // is in use.
                       test::TTempFolder folder{"shellui"};
                       TWhiteListAskForm(TIdentity::BuiltIn(), folder.Path()).Ask("x.example.test");
                   }},
        TModalCase{"AboutWindow",
                   [] {
                       const TIdentity identity = TIdentity::BuiltIn();
                       const TCommandLine commandLine(std::vector<std::string>{"vellumport"});
                       TMainForm(identity, commandLine, "vellumport").AboutClick();
                   }}),
    [](const auto& info) { return std::string(info.param.Name); });

// Work of the top-level loop that waits (a serial port that has not opened) serves the other
// connections meanwhile, in order; its own wait ends when what it waits for is there.
TEST(QtMainThreadTest, AWaitServesOtherConnectionsInOrder)
{
    TQtMainThread mainThread;
    TServed served;
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    std::jthread a, b, c;

    QTimer::singleShot(0, [&] {
        a = std::jthread([&] {
            mainThread.RunSync([&] {
                served.push_back("A waits");
                // Both connections start inside A's work, which holds the main thread until it
                // returns. Their messages can be served in time only by the wait below.
                b = Connection(mainThread, served, {"B1", "B2"}, failures, failuresMutex);
                c = Connection(mainThread, served, {"C1"}, failures, failuresMutex);
                // Four entries are "A waits", B1, B2 and C1. The minute is just a limit for the
                // failing case; the wait ends as soon as the condition holds.
                const bool ready = mainThread.WaitFor([&] { return served.size() == 4; },
                                                      std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                                      std::chrono::milliseconds(10));
                served.push_back(ready ? "A ready" : "A timed out");
            });
        });
    });
    auto* finished = new QTimer;
    QObject::connect(finished, &QTimer::timeout, [&] {
        if (served.size() == 5 || !failures.empty()) {
            finished->stop();
            QCoreApplication::quit();
        }
    });
    finished->start(5);
    mainThread.Exec();
    delete finished;
    a.join();
    b.join();
    c.join();

    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_EQ(served.size(), 5u);
    EXPECT_EQ(served.front(), "A waits");
    EXPECT_EQ(served.back(), "A ready");
    // B's two messages keep their order; C's may come between them.
    const auto b1 = std::find(served.begin(), served.end(), "B1");
    const auto b2 = std::find(served.begin(), served.end(), "B2");
    // Positions are compared, not values: in "A waits", B1, C1, B2, "A ready" they are 1 and 3.
    // The size check above has already ruled out a missing entry.
    EXPECT_LT(b1, b2);
    EXPECT_NE(std::find(served.begin(), served.end(), "C1"), served.end());
}

// A wait of top-level work serves the ready source too (another page's message meanwhile).
TEST(QtMainThreadTest, AWaitServesTheReadySource)
{
    TQtMainThread mainThread;
    TServed served;
    const int signal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(signal, 0);
    mainThread.SetReadySource(signal, [&] {
        std::uint64_t value = 0;
        if (::read(signal, &value, sizeof value) == sizeof value)
            served.push_back("source");
    });
    std::jthread writer;
    QTimer::singleShot(0, [&] {
        served.push_back("waits");
        // The write comes from another thread while the main thread is in WaitFor, so the wait
        // itself has to notice the descriptor.
        writer = std::jthread([signal] {
            const std::uint64_t one = 1;
            // The result is ignored here; a failed write would show as "timed out" in the final
            // comparison.
            [[maybe_unused]] const ssize_t written = ::write(signal, &one, sizeof one);
        });
        const bool ready = mainThread.WaitFor([&] { return served.size() == 2; },
                                              std::chrono::steady_clock::now() + std::chrono::minutes(1),
                                              std::chrono::milliseconds(10));
        served.push_back(ready ? "ready" : "timed out");
        // The whole scenario runs inside this one callback, so it can end the loop itself and
        // needs no polling timer.
        QCoreApplication::quit();
    });
    mainThread.Exec();
    writer.join();
    mainThread.SetReadySource(-1, {});
    ::close(signal);
    EXPECT_EQ(served, (TServed{"waits", "source", "ready"}));
}

// A wait inside a modal window's loop serves nothing: the window's handler is never re-entered.
TEST(QtMainThreadTest, AWaitInsideAModalWindowServesNothing)
{
    TQtMainThread mainThread;
    TServed served;
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    std::jthread connection;
    // This and servedInside start with the opposite of what is expected, so the test also fails if
    // the window's handler did not run.
    bool readyInside = true;
    TServed servedInside{"unset"};

    QTimer::singleShot(0, [&] {
        TQtMessageBoxes("Vellumport").ShowMessage("text", TMessageKind::Information, TMessageButtons::Ok);
        served.push_back("window closed");
    });
    WhenModal<QWidget>([&](QWidget* window) {
        connection = Connection(mainThread, served, {"message"}, failures, failuresMutex);
        SpinUntil([&] { return mainThread.PendingCount() == 1; });
        // The condition could come true only if the queued message were served here. It is not, so
        // the wait uses up its 200 milliseconds and returns false; the deadline is short because
        // it is meant to pass.
        readyInside = mainThread.WaitFor([&] { return !served.empty(); },
                                         std::chrono::steady_clock::now() + std::chrono::milliseconds(200),
                                         std::chrono::milliseconds(10));
        servedInside = served;
        window->close();
    });
    auto* finished = new QTimer;
    QObject::connect(finished, &QTimer::timeout, [&] {
        if (served.size() == 2 || !failures.empty()) {
            finished->stop();
            QCoreApplication::quit();
        }
    });
    finished->start(5);
    mainThread.Exec();
    delete finished;
    connection.join();

    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(readyInside);
    EXPECT_TRUE(servedInside.empty());
    EXPECT_EQ(served, (TServed{"window closed", "message"}));
}

// The failing work runs on the main thread, but its exception is rethrown from RunSync on the
// thread that asked for it. The main loop survives it.
TEST(QtMainThreadTest, ExceptionsOfTheWorkReachTheWaitingThread)
{
    TQtMainThread mainThread;
    std::string caught;
    std::jthread connection([&] {
        try {
            mainThread.RunSync([] { throw std::runtime_error("handler failed"); });
        } catch (const std::runtime_error& failure) {
            caught = failure.what();
        }
        // A second hand-over after the failure shows that the queue still works, and it is also
        // what ends Exec.
        mainThread.RunSync([] { QCoreApplication::quit(); });
    });
    mainThread.Exec();
    connection.join();
    EXPECT_EQ(caught, "handler failed");
}

TEST(QtMainThreadTest, WorkQueuedBeforeTheLoopRunsWhenItStartsAndIsRefusedBetweenRuns)
{
    TQtMainThread mainThread;
    std::atomic<bool> ran = false;
    std::jthread early([&] {
        mainThread.RunSync([&] {
            ran = true;
            QCoreApplication::quit();
        });
    });
    // Once the work is counted as pending, the check that it has not run is meaningful: it is
    // queued and no loop has started.
    SpinUntil([&] { return mainThread.PendingCount() == 1; });
    EXPECT_FALSE(ran);
    mainThread.Exec();
    early.join();
    EXPECT_TRUE(ran);

    bool refused = false;
    std::jthread late([&] {
        try {
            // After Exec has returned nothing would serve the work, so RunSync throws instead of
            // blocking; otherwise the join below would hang.
            mainThread.RunSync([] {});
        } catch (const EMainThreadStopped&) {
            refused = true;
        }
    });
    late.join();
    EXPECT_TRUE(refused);

    // A loop run again takes work again.
    bool ranAgain = false;
    std::jthread again;
    // The thread is started from inside the loop, because a call arriving before the second Exec
    // would be refused like the one above.
    QTimer::singleShot(0, [&] {
        again = std::jthread([&] {
            mainThread.RunSync([&] {
                ranAgain = true;
                QCoreApplication::quit();
            });
        });
    });
    mainThread.Exec();
    again.join();
    EXPECT_TRUE(ranAgain);
}

} // namespace
} // namespace vlpt
