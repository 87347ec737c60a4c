// The dispatcher on its own: operation codes, ReportError modes, handler lifetimes, sends and
// file passwords, against a connection that records what it is given.
#include "messaging/HandlerTable.h"
#include "messaging/MiscHandler.h"
#include "messaging/Subscriber.h"
#include "messaging/SubscriberManager.h"
#include "server/FileStream.h"
#include "server/CertificateAuthority.h"
#include "support/HeldIssuing.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vlpt {
namespace {

// The connection as the dispatcher sees it; work for the main thread is kept for the test to run.
// Its sends are not serialised by it: the dispatcher must never enter them from two threads at
// once. Each send stays inside for a moment, so that a second thread coming in meanwhile is seen
// and counted as an overlap (the list of sent messages has a lock only for the test's reads).
class TRecordingConnection final : public IConnection {
public:
    void SendText(std::string text) override { Record(std::move(text)); }
    // The prefix lets one list hold both kinds of message in the order they were sent.
    void SendBinary(std::string bytes) override { Record("binary:" + bytes); }
    void RunOnMainThreadLater(std::function<void()> work) override
    {
        // Work is only stored here, so a test can look at the state between a hand-over and its
        // execution.
        std::lock_guard lock(m_workMutex);
        m_work.push_back(std::move(work));
    }
    std::vector<std::string> TakeSent()
    {
        std::lock_guard lock(m_sentMutex);
        std::vector<std::string> sent;
        // Swapping empties the list, so each call returns only what was sent since the one before.
        // Tests rely on this to check one step at a time.
        sent.swap(m_sent);
        return sent;
    }
    // Sends that began while another was still inside.
    int Overlaps() const { return m_overlaps; }
    void RunQueuedWork()
    {
        std::deque<std::function<void()>> work;
        {
            // The queue is emptied under the lock but run without it. A piece that queues more
            // work would otherwise wait for a mutex its own thread holds; what it adds stays for
            // the next call.
            std::lock_guard lock(m_workMutex);
            work.swap(m_work);
        }
        for (auto& piece : work)
            piece();
    }

private:
    void Record(std::string message)
    {
        // fetch_add returns the count from before, so anything but 0 means that another send has
        // not left yet.
        if (m_inside.fetch_add(1) != 0)
            ++m_overlaps;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        {
            std::lock_guard lock(m_sentMutex);
            m_sent.push_back(std::move(message));
        }
        m_inside.fetch_sub(1);
    }

    std::atomic<int> m_inside{0};
    std::atomic<int> m_overlaps{0};
    std::mutex m_sentMutex;
    std::vector<std::string> m_sent;
    std::mutex m_workMutex;
    std::deque<std::function<void()>> m_work;
};

// Answers at once in place of a user and keeps the texts. It also requires each box to be an error
// with nothing but an Ok button.
class TRecordingBoxes final : public IMessageBoxes {
public:
    TMessageResult ShowMessage(const std::string& text, TMessageKind kind, TMessageButtons buttons) override
    {
        Shown.push_back(text);
        EXPECT_EQ(kind, TMessageKind::Error);
        EXPECT_EQ(buttons, TMessageButtons::Ok);
        return TMessageResult::Ok;
    }
    std::vector<std::string> Shown;
};

// A handler whose behaviour the test picks through the request's "data".
class TScriptedHandler final : public TSubscriber {
public:
    // `workerMayFinish`: a worker thread waits for it before it finishes its handler.
    TScriptedHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id, const TJson& data, int& alive,
                     const std::atomic<bool>& workerMayFinish)
        : TSubscriber(dispatcher, kind, id)
        , m_alive(alive)
    {
        // Data without an action, such as {}, matches none of the branches below. The handler then
        // stays alive and silent, which the tests use for a request in progress.
        const std::string action = data.value("action", "");
        // Thrown before m_alive is raised, because the destructor that lowers it does not run when
        // the constructor fails.
        if (action == "throw")
            throw std::runtime_error("Parameter \"port\" is missing");
        ++m_alive;
        if (action == "finish")
            SendMessage(TJson{{"done", true}}, TMessageEnd::Last);
        if (action == "report")
            ReportError("Bad thing", static_cast<TReportMode>(data.value("mode", 0)));
        // The flag is captured by reference and belongs to the fixture, which outlives the
        // handler. The thread also uses this, so the destructor has to wait for it.
        if (action == "worker")
            m_worker = std::thread([this, &workerMayFinish] {
                while (!workerMayFinish)
                    std::this_thread::yield();
                SendMessage(TJson{{"from", "worker"}}, TMessageEnd::Last);
            });
    }
    ~TScriptedHandler() override
    {
        // Destroying a std::thread that is still joinable terminates the program. Joining before
        // m_alive is lowered also means that a count of 0 proves the worker has returned.
        if (m_worker.joinable())
            m_worker.join();
        --m_alive;
    }

private:
    int& m_alive;
    std::thread m_worker;
};

class SubscriberManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Requests of type serial reach the scripted handler, so the tests need no serial port and
        // steer the handler through the request's data.
        m_handlers.Register(TOperation::Serial, [this](TSubscriberManager& dispatcher, TOperation kind, const std::string& id,
                                                       const TJson& data) -> std::unique_ptr<TSubscriber> {
            return std::make_unique<TScriptedHandler>(dispatcher, kind, id, data, m_alive, m_workerMayFinish);
        });
        RegisterMiscHandlers(m_handlers);
        m_context.Handlers = &m_handlers;
        m_context.MessageBoxes = &m_boxes;
        m_context.LogError = [this](const std::string& entry) { m_logged.push_back(entry); };
        // Tests change m_context.Limits after this point and count on the dispatcher following the
        // change.
        m_dispatcher = std::make_unique<TSubscriberManager>(m_context, m_connection);
    }
    void TearDown() override
    {
        // The dispatcher goes first, so that sends made while its handlers end are still counted
        // as overlaps.
        m_dispatcher.reset();
        EXPECT_EQ(m_connection.Overlaps(), 0) << "the connection was entered by two threads at once";
    }

    void Request(const std::string& id, const std::string& dataText)
    {
        // The data member is a string that itself holds JSON, so there are two texts to parse.
        // When only the inner one is bad, the id is already known and the refusal can be sent
        // under it.
        m_dispatcher->OnTextMessage(WriteJson(TJson{{"id", id}, {"type", "serial"}, {"data", dataText}}));
    }
    // Sends a ping and returns what it got (nothing when the id is taken).
    std::vector<std::string> Ping(const std::string& id)
    {
        m_dispatcher->OnTextMessage(WriteJson(TJson{{"id", id}, {"type", "ping"}}));
        return m_connection.TakeSent();
    }
    // A ping is answered by two messages, the data and then the end message that closes the id.
    static std::vector<std::string> Pong(const std::string& id)
    {
        return {WriteJson(TJson{{"id", id}, {"type", "message"}, {"data", TJson{{"pong", nullptr}}}}),
                WriteJson(TJson{{"id", id}, {"type", "message"}, {"last", true}})};
    }
    static std::string Error(const std::string& id, const std::string& text)
    {
        return WriteJson(TJson{{"id", id}, {"type", "error"}, {"data", text}});
    }
    // Takes what was sent until `count` messages have come (waiting up to 10 s for other threads).
    std::vector<std::string> WaitForSent(std::size_t count)
    {
        std::vector<std::string> sent;
        // When the time runs out the messages received so far are returned, so the caller's
        // comparison fails and shows what was missing.
        for (int wait = 0; wait < 2000 && sent.size() < count; ++wait) {
            for (std::string& text : m_connection.TakeSent())
                sent.push_back(std::move(text));
            if (sent.size() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return sent;
    }

    int m_alive = 0;
    // True by default, so a worker finishes without waiting unless a test holds it back first.
    std::atomic<bool> m_workerMayFinish{true};
    THandlerTable m_handlers;
    TRecordingBoxes m_boxes;
    std::vector<std::string> m_logged;
    TMessagingContext m_context;
    TRecordingConnection m_connection;
    // Declared last and therefore destroyed first, while the connection and the context it was
    // built from still exist.
    std::unique_ptr<TSubscriberManager> m_dispatcher;
};

TEST(SubscriberManagerOperations, NamesMapToTheirCodesExactly)
{
    struct TCase {
        const char* request;
        int code;
    };
    // The type has to match exactly: another case, a trailing space, an empty name, a value that
    // is not a string and a missing type all give -1.
    static const TCase kCases[] = {
        {R"({"type":"scan_job"})", 2},
        {R"({"type":"about"})", 3},
        {R"({"type":"update"})", 4},
        {R"({"type":"printers_list"})", 5},
        {R"({"type":"printers_complete_list"})", 6},
        {R"({"type":"ping"})", 8},
        {R"({"type":"fonts_list"})", 9},
        {R"({"type":"serial"})", 10},
        {R"({"type":"serial_ports_list"})", 11},
        {R"({"type":"scanner_list"})", 12},
        {R"({"type":"on_printer_creation"})", 13},
        {R"({"type":"on_printer_modification"})", 14},
        {R"({"type":"on_printer_deletion"})", 15},
        {R"({"type":"session_certificate"})", 16},
        {R"({"type":"PING"})", -1},
        {R"({"type":"ping "})", -1},
        {R"({"type":""})", -1},
        {R"({"type":8})", -1},
        {R"({"type":null})", -1},
        {R"({})", -1},
    };
    for (const TCase& c : kCases)
        EXPECT_EQ(static_cast<int>(TSubscriberManager::GetOperationType(TJson::parse(c.request))), c.code) << c.request;
}

TEST(SubscriberManagerOperations, BinaryKindComesFromTheMagicOfMessagesOfAtLeast15Bytes)
{
    struct TCase {
        std::string message;
        int code;
    };
    // Eleven bytes bring a four-byte magic to exactly 15. The last case drops one of them, and at
    // 14 bytes the same magic is no longer accepted.
    const std::string padding(11, '.');
    const TCase cases[] = {
        {std::string("\x63\x70\x6a\x02", 4) + padding, 0},
        {std::string("\x63\x70\x6a\x67\x02", 5) + padding, 1},
        {std::string("\x63\x70\x6a\x67\x03", 5) + padding, -1},
        {std::string("\x63\x70\x6a\x03", 4) + padding, -1},
        {std::string("\x43\x50\x4a\x02", 4) + padding, -1},
        {std::string("\x63\x70\x6a\x02", 4) + padding.substr(1), -1},
    };
    for (const TCase& c : cases) {
        TFileStream file = TFileStream::CreateTemporary();
        file.Write(c.message.data(), c.message.size());
        // Writing has left the stream at its end, so the function has to find the start of the
        // message itself.
        EXPECT_EQ(static_cast<int>(TSubscriberManager::GetBinaryOperationType(file)), c.code) << c.message.size();
    }
}

TEST_F(SubscriberManagerTest, ReportErrorTellsThePageTheUserBothOrNobody)
{
    struct TCase {
        int mode;
        bool page;
        bool user;
    };
    static const TCase kCases[] = {{0, false, true}, {1, true, false}, {2, true, true}, {3, false, false}};
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.mode);
        m_boxes.Shown.clear();
        // A handler that only reports does not finish, so it keeps its id in use; each mode needs
        // a new one.
        const std::string id = "r" + std::to_string(c.mode);
        Request(id, WriteJson(TJson{{"action", "report"}, {"mode", c.mode}}));
        const std::vector<std::string> sent = m_connection.TakeSent();
        if (c.page)
            EXPECT_EQ(sent, (std::vector<std::string>{
                                R"({ "id" : ")" + id + R"(", "type" : "error", "data" : "Bad thing" })"}));
        else
            EXPECT_TRUE(sent.empty());
        EXPECT_EQ(m_boxes.Shown, c.user ? std::vector<std::string>{"Bad thing"} : std::vector<std::string>{});
    }
}

TEST_F(SubscriberManagerTest, HandlerThatFinishesInItsConstructorIsFreedButItsIdStaysTaken)
{
    Request("once", R"({"action":"finish"})");
    // Both messages are sent while the constructor is still running, before the dispatcher has a
    // finished object to register.
    EXPECT_EQ(m_connection.TakeSent(), (std::vector<std::string>{R"({ "id" : "once", "type" : "message", "data" : { "done" : true } })",
                                                                 R"({ "id" : "once", "type" : "message", "last" : true })"}));
    EXPECT_EQ(m_alive, 0);
    EXPECT_EQ(m_dispatcher->LiveHandlerCount(), 0u);
    Request("once", R"({"action":"finish"})");
    // A taken id gets no answer at all, not even an error.
    EXPECT_TRUE(m_connection.TakeSent().empty());
    EXPECT_EQ(m_alive, 0);
}

TEST_F(SubscriberManagerTest, FailingConstructorGivesAnErrorAndTheEndAndTheDispatcherCarriesOn)
{
    Request("bad", R"({"action":"throw"})");
    // The page gets the exception's text first and then an end message, so it does not go on
    // waiting for a request that never got a handler.
    EXPECT_EQ(m_connection.TakeSent(),
              (std::vector<std::string>{R"({ "id" : "bad", "type" : "error", "data" : "Parameter \"port\" is missing" })",
                                        R"({ "id" : "bad", "type" : "message", "last" : true })"}));
    // The same failure is logged with its id, on two lines separated by CR LF.
    EXPECT_EQ(m_logged, (std::vector<std::string>{"Job ID bad\r\nAdditional info: Parameter \"port\" is missing"}));
    EXPECT_EQ(m_alive, 0);
    m_dispatcher->OnTextMessage(R"({"id":"next","type":"ping"})");
    EXPECT_EQ(m_connection.TakeSent().size(), 2u);
}

TEST_F(SubscriberManagerTest, LiveHandlerGetsLaterMessagesAndIsFreedWithTheDispatcher)
{
    Request("live", "{}");
    EXPECT_EQ(m_alive, 1);
    EXPECT_EQ(m_dispatcher->LiveHandlerCount(), 1u);
    // Without a message input, later messages under its id are dropped, whatever their type.
    m_dispatcher->OnTextMessage(R"({"id":"live","type":"ping"})");
    EXPECT_TRUE(m_connection.TakeSent().empty());
    m_dispatcher.reset();
    EXPECT_EQ(m_alive, 0);
}

TEST_F(SubscriberManagerTest, HandlerFinishingOnItsOwnThreadIsFreedByTheNextMainThreadHandOver)
{
    // The worker finishes once its handler is registered: finishing while the constructor still
    // runs would count as finishing inside it (a one-shot handler, whose id stays taken).
    m_workerMayFinish = false;
    Request("w", R"({"action":"worker"})");
    m_workerMayFinish = true;
    std::vector<std::string> sent;
    for (int wait = 0; wait < 2000 && sent.size() < 2; ++wait) {
        for (std::string& text : m_connection.TakeSent())
            sent.push_back(std::move(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{R"({ "id" : "w", "type" : "message", "data" : { "from" : "worker" } })",
                                              R"({ "id" : "w", "type" : "message", "last" : true })"}));
    // By the time the end message can be seen, the dispatcher must have stopped counting the
    // handler.
    EXPECT_EQ(m_dispatcher->LiveHandlerCount(), 0u);
    EXPECT_EQ(m_alive, 1); // forgotten, not yet freed: its thread may still be returning
    // Freed by the work it queued for the main thread (queued just after the end message).
    for (int wait = 0; wait < 2000 && m_alive != 0; ++wait) {
        // The handler is destroyed inside this call, on the test's own thread. Its destructor
        // joins the worker, which a worker destroying its own handler could not do.
        m_connection.RunQueuedWork();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(m_alive, 0);
    // A registered handler that finished leaves its id free again.
    Request("w", R"({"action":"finish"})");
    // Two messages show that a new handler answered. A request under an id still in use would have
    // got none.
    EXPECT_EQ(m_connection.TakeSent().size(), 2u);
}

TEST_F(SubscriberManagerTest, SendBinaryAppendsTheIdToTheBytes)
{
    m_dispatcher->SendBinary("12345678", std::string("\x00\x01page", 6));
    // The length is 7 for the recorder's prefix, 6 for the bytes and 8 for the id. It has to be
    // given because the bytes begin with a NUL.
    EXPECT_EQ(m_connection.TakeSent(), (std::vector<std::string>{std::string("binary:\x00\x01page12345678", 21)}));
}

TEST_F(SubscriberManagerTest, MessagesSentFromManyThreadsStayWhole)
{
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        // The thread number is captured by value, as the loop variable changes while earlier
        // threads run.
        threads.emplace_back([this, thread] {
            for (int n = 0; n < 500; ++n)
                m_dispatcher->SendMessage("t" + std::to_string(thread), TJson{{"n", n}});
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(m_connection.Overlaps(), 0) << "the connection was entered by two threads at once";
    std::vector<int> next(4, 0);
    for (const std::string& text : m_connection.TakeSent()) {
        const TJson message = TJson::parse(text);
        const int thread = std::stoi(message.at("id").get<std::string>().substr(1));
        // Messages of different threads may mix in any order, but those of one thread must arrive
        // in the order it sent them. Each thread's next expected number is therefore kept apart,
        // and a lost, repeated or swapped message shows as a mismatch.
        EXPECT_EQ(message.at("data").at("n"), next[thread]++);
    }
    EXPECT_EQ(next, (std::vector<int>{500, 500, 500, 500}));
}

TEST_F(SubscriberManagerTest, SessionCertificateNeedsAnAuthority)
{
    // This fixture sets no CAStorage, so the direct call throws at once and calls neither
    // callback. Through a request the same failure becomes an error and an end message.
    EXPECT_THROW(m_dispatcher->RequestSessionCertificate([](const TCertificate&) {}, [](const std::string&) {}),
                 std::runtime_error);
    EXPECT_TRUE(m_dispatcher->SessionCertificate().Empty());
    m_dispatcher->OnTextMessage(R"({"id":"c","type":"session_certificate"})");
    const std::vector<std::string> sent = m_connection.TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], R"({ "id" : "c", "type" : "error", "data" : "There is no certificate authority" })");
    EXPECT_EQ(sent[1], R"({ "id" : "c", "type" : "message", "last" : true })");
}

// Sent under NO_ID when the envelope yields no usable id to answer to.
constexpr const char* kIdNotFound = "Error: Malformed message. ID not found";
// Sent under the request's own id, when the envelope could be read but its data could not.
constexpr const char* kNotSupported = "Error: Malformed message. Operation not supported or invalid message";

TEST_F(SubscriberManagerTest, EnvelopesTooBigToTrustGetTheNoIdErrorAndTheDispatcherCarriesOn)
{
    // The pad array alone reaches the limit with its 1000 zeros; with the object, the id, the type
    // and the array itself the text has 1004 values.
    m_context.Limits.MaxJsonValues = 1000;
    std::string manyValues = R"({"id":"v","type":"ping","pad":[)";
    for (int index = 0; index < 1000; ++index)
        manyValues += "0,";
    // Turns the comma after the last zero into the closing bracket, so the text is valid JSON and
    // only its size can be the reason for the refusal.
    manyValues.back() = ']';
    manyValues += "}";
    // With 303 values this stays below the value limit, but the array written out takes about 1500
    // characters, more than the 1024 allowed for an id.
    std::string longArrayId = R"({"id":[)";
    for (int index = 0; index < 300; ++index)
        longArrayId += "1000,";
    longArrayId.back() = ']';
    longArrayId += R"(,"type":"ping"})";
    // The object itself counts as a level: with 128 arrays inside it the second text is 129 deep
    // and refused, while the one with 127 further down is exactly 128 and passes.
    const std::string cases[] = {
        // Nesting that once exhausted the stack.
        R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"type":"ping"})",
        R"({"id":"deep","type":"ping","x":)" + std::string(128, '[') + std::string(128, ']') + "}",
        manyValues,
        R"({"id":"a","id":"b","type":"ping"})",
        R"({"id":")" + std::string(1025, 'i') + R"(","type":"ping"})",
        R"({"id":")" + std::string(1025, 'i') + R"(","type":"no_such_operation"})",
        longArrayId,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        m_dispatcher->OnTextMessage(text);
        EXPECT_EQ(m_connection.TakeSent(), (std::vector<std::string>{Error("NO_ID", kIdNotFound)}));
        // An id that was answered stays taken, so these pings need a new one each round. The
        // length of the log supplies it, which works only because each refused envelope adds an
        // entry.
        EXPECT_EQ(Ping("after" + std::to_string(m_logged.size())), Pong("after" + std::to_string(m_logged.size())));
    }
    // Exactly at the limits is fine.
    const std::string longestId(1024, 'i');
    EXPECT_EQ(Ping(longestId), Pong(longestId));
    // The longest id allowed is remembered like any other, so a second ping under it gets no
    // answer.
    EXPECT_TRUE(Ping(longestId).empty());
    m_dispatcher->OnTextMessage(R"({"id":"d127","type":"ping","x":)" + std::string(127, '[') + std::string(127, ']') + "}");
    EXPECT_EQ(m_connection.TakeSent(), Pong("d127"));
}

TEST_F(SubscriberManagerTest, DataTooBigToReadGetsTheUnsupportedErrorAndLeavesTheIdFree)
{
    const std::string cases[] = {
        std::string(129, '[') + std::string(129, ']'),
        R"({"action":"finish","action":"throw"})",
    };
    for (const std::string& dataText : cases) {
        SCOPED_TRACE(dataText.substr(0, 40));
        // The same id is used for both cases and once more after the loop. That works only if a
        // request refused for its data does not take the id.
        Request("d", dataText);
        EXPECT_EQ(m_connection.TakeSent(), (std::vector<std::string>{Error("d", kNotSupported)}));
        EXPECT_EQ(m_alive, 0);
    }
    Request("d", R"({"action":"finish"})");
    EXPECT_EQ(m_connection.TakeSent().size(), 2u);
}

TEST_F(SubscriberManagerTest, UsedIdsCostAFewBytesEachWhateverTheirLengthAndStayTaken)
{
    // Kept as text, 2000 ids of 1024 bytes would hold over 2 million bytes; the bound below allows
    // 128 each, 256000 in all.
    constexpr int kIds = 2000;
    auto id = [](int index) {
        std::string text = std::to_string(index);
        // Pads with x behind the digits, so that the ids are equally long and still differ: 7
        // becomes 7xxx and so on, 70 becomes 70xx.
        text.resize(1024, 'x');
        return text;
    };
    // glibc counts blocks inside its arenas and blocks mapped on their own separately. A large
    // table may be moved from one to the other as it grows, so both are added.
    const auto held = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
    const std::size_t before = held();
    for (int index = 0; index < kIds; ++index)
        ASSERT_EQ(Ping(id(index)).size(), 2u);
    // The amounts are unsigned, so the comparison below subtracts only when more is held than
    // before and takes 0 otherwise.
    const std::size_t after = held();
    // An id kept as text would hold more than its 1024 bytes.
    EXPECT_LT(after > before ? after - before : 0, kIds * std::size_t{128});
    for (int index = 0; index < kIds; index += 97)
        EXPECT_TRUE(Ping(id(index)).empty()) << index;
    // An id not used before must still be answered, which shows that the silence above comes from
    // the ids being taken.
    EXPECT_EQ(Ping(id(kIds)).size(), 2u);
}

TEST_F(SubscriberManagerTest, RequestsPastTheActiveLimitAreRefusedUntilOneEnds)
{
    m_context.Limits.MaxActiveRequests = 2;
    // Data without an action keeps the handler alive, so these two requests fill the limit.
    Request("l1", "{}");
    Request("l2", "{}");
    EXPECT_TRUE(m_connection.TakeSent().empty());
    const std::string tooMany = "Error: Too many requests in progress on this connection";
    Request("l3", "{}");
    EXPECT_EQ(m_connection.TakeSent(), (std::vector<std::string>{Error("l3", tooMany)}));
    // A ping would be over at once, but it too is refused: the limit applies before it is known
    // how long a request will last.
    EXPECT_EQ(Ping("p"), (std::vector<std::string>{Error("p", tooMany)}));
    EXPECT_EQ(m_alive, 2);
    // Later messages to the live ones still arrive; once one ends, the refused ids are free.
    Request("l1", "{}");
    EXPECT_TRUE(m_connection.TakeSent().empty());
    m_dispatcher->EndSubscription("l1");
    // Drops whatever ending the subscription has sent, so that the check after the next request
    // sees only its own messages.
    m_connection.TakeSent();
    // The ended handler is freed by work queued for the main thread; until that runs m_alive would
    // still be 2.
    m_connection.RunQueuedWork();
    EXPECT_EQ(m_alive, 1);
    // The id that was refused above is accepted now, as a refusal does not take it.
    Request("l3", "{}");
    EXPECT_TRUE(m_connection.TakeSent().empty());
    EXPECT_EQ(m_alive, 2);
}

// A certificate with a small key: fast to make, and what the held issuing hands out.
TCertificate SmallCertificate()
{
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
    return TCertificate(certificate, key);
}

// Adds an authority and an issuing function that stays inside until the test releases it. Tests
// can thus look at the dispatcher while a certificate is being made, without depending on timing.
class SessionCertificateTest : public SubscriberManagerTest {
protected:
    void SetUp() override
    {
        SubscriberManagerTest::SetUp();
        m_authorities.Add(SmallCertificate());
        m_context.CAStorage = &m_authorities;
        m_context.IssueSessionCertificate = m_held.Issue();
        // Replaces the dispatcher of the base fixture with one built after the authority and the
        // issuing function were set.
        m_dispatcher = std::make_unique<TSubscriberManager>(m_context, m_connection);
    }
    void TearDown() override
    {
        // Lets an issuing that a failed test left waiting run on before the dispatcher it belongs
        // to is destroyed.
        m_held.Release();
        m_dispatcher.reset();
    }
    void Ask(const std::string& id)
    {
        m_dispatcher->OnTextMessage(WriteJson(TJson{{"id", id}, {"type", "session_certificate"}}));
    }
    std::vector<std::string> Answer(const std::string& id) const
    {
        // Expects the certificate in the form SessionCertificateAnswer gives it, followed by the
        // end message.
        return {WriteJson(TJson{{"id", id}, {"type", "message"}, {"data", TMiscHandler::SessionCertificateAnswer(m_issued)}}),
                WriteJson(TJson{{"id", id}, {"type", "message"}, {"last", true}})};
    }

    // The dispatcher belongs to the base class and would outlive these members, although its
    // context points to them. TearDown therefore destroys it while they still exist.
    TCertificateStore m_authorities;
    TCertificate m_issued = SmallCertificate();
    // Ignores the authority and the check it is given and hands out m_issued, so that tests know
    // which certificate to expect.
    test::THeldIssuing m_held{[this](const TCertificate&, const std::function<bool()>&) { return m_issued; }};
};

TEST_F(SessionCertificateTest, IssuingHoldsNothingAndEveryWaitingRequestGetsTheSameCertificate)
{
    Ask("c1");
    // Waits until the issuing has really begun; without this the checks below could pass before it
    // started and prove nothing.
    ASSERT_TRUE(m_held.WaitUntilEntered(1));
    EXPECT_TRUE(m_connection.TakeSent().empty());
    // The dispatcher is free while the key is being made.
    EXPECT_EQ(Ping("p"), Pong("p"));
    Ask("c2");
    EXPECT_TRUE(m_connection.TakeSent().empty());
    // While the issuing is held there is no certificate yet, but both requests count as live
    // handlers.
    EXPECT_TRUE(m_dispatcher->SessionCertificate().Empty());
    EXPECT_EQ(m_dispatcher->LiveHandlerCount(), 2u);

    m_held.Release();
    // The waiting requests are answered in the order they asked, each with its data and end
    // message before the next one's.
    std::vector<std::string> expected = Answer("c1");
    for (const std::string& text : Answer("c2"))
        expected.push_back(text);
    EXPECT_EQ(WaitForSent(4), expected);
    // Compares the X509 pointers, so the dispatcher has to hold the very same object and not an
    // equal one.
    EXPECT_EQ(m_dispatcher->SessionCertificate().Certificate(), m_issued.Certificate());
    EXPECT_EQ(m_dispatcher->LiveHandlerCount(), 0u);
    m_connection.RunQueuedWork();

    // Issued once: later requests are answered at once with it.
    Ask("c3");
    // Taken without waiting: with the certificate at hand the whole answer is sent before Ask
    // returns.
    EXPECT_EQ(m_connection.TakeSent(), Answer("c3"));
    // Three requests, but the issuing function was entered once: c2 joined the issuing under way
    // and c3 found it done.
    EXPECT_EQ(m_held.Entered(), 1);
    // Every one of their ids stays taken.
    for (const char* id : {"c1", "c2", "c3"})
        EXPECT_TRUE(Ping(id).empty()) << id;
}

TEST_F(SessionCertificateTest, FailedIssuingAnswersTheWaitingRequestsAndTheNextOneTriesAgain)
{
    // Set before the request, so that the issuing it starts is the one that fails.
    m_held.FailWith("RSA key generation failed");
    Ask("c1");
    ASSERT_TRUE(m_held.WaitUntilEntered(1));
    m_held.Release();
    EXPECT_EQ(WaitForSent(2), (std::vector<std::string>{Error("c1", "RSA key generation failed"),
                                                        WriteJson(TJson{{"id", "c1"}, {"type", "message"}, {"last", true}})}));
    EXPECT_EQ(m_logged, (std::vector<std::string>{"Job ID c1\r\nAdditional info: RSA key generation failed"}));
    m_connection.RunQueuedWork();
    // A request that failed has still been answered and ended, so its id is not given out again.
    EXPECT_TRUE(Ping("c1").empty());

    m_held.FailWith("");
    Ask("c2");
    EXPECT_EQ(WaitForSent(2), Answer("c2"));
    // The failure was not kept as a result: the second request entered the issuing function anew.
    EXPECT_EQ(m_held.Entered(), 2);
}

TEST_F(SessionCertificateTest, EndingTheConnectionAbandonsTheIssuingAndSendsNothing)
{
    Ask("c1");
    ASSERT_TRUE(m_held.WaitUntilEntered(1));
    // The issuing is still held here, so the destructor has to return without waiting for it to
    // finish.
    m_dispatcher.reset();
    EXPECT_TRUE(m_held.WaitUntilAbandoned());
    // The waiting request gets neither an error nor an end message, as its connection is ending.
    EXPECT_TRUE(m_connection.TakeSent().empty());
}

} // namespace
} // namespace vlpt
