// The printer lists and the printer event subscriptions of a page, over the real TLS server, against
// the private cupsd and queues made for the test.
#include "watch/InfoPrintersHandler.h"

#include "ServerFixture.h"
#include "engines/CupsTestSupport.h"
#include "engines/printers/ArboPrinters.h"
#include "messaging/JsonReader.h"
#include "messaging/JsonWriter.h"
#include "support/Process.h"
#include "support/TestEnv.h"
#include "watch/PrintersWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>

namespace vlpt::test {
namespace {

// Drives the printer requests of a page through WebSocket clients and compares the replies with
// real CUPS queues. A request carries its data as JSON text inside the outer JSON; a one-shot
// request is answered by one message and an end message, while a subscription answers OK and then
// sends events until it is closed. The fixture connects the server's handlers to its own printers
// watcher, and the tests refresh the device layer themselves. Queues of other tests can appear at
// the same time, so the helpers filter events by printer name and repeat whole lists that failed.
std::string Request(const std::string& id, const std::string& type, const TJson& data = TJson::object())
{
    return WriteJson(TJson{{"id", id}, {"type", type}, {"data", WriteJson(data)}});
}

// Compared as text with what the client reads, so the order of the members counts as well as their
// values.
std::string Last(const std::string& id)
{
    return WriteJson(TJson{{"id", id}, {"type", "message"}, {"last", true}});
}

TJson Parse(const std::string& text)
{
    return TJson::parse(text);
}

// Gives the names in the order the object holds them; the tests compare this order too, so sorting
// here would hide a change in it.
std::vector<std::string> Keys(const TJson& object)
{
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes on
// to its next line.
void RunLpadmin(const TTestEnv& env, const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = {"lpadmin", "-h", env.CupsSocket().string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const TProcessResult result = RunProcess(command, {}, std::chrono::seconds(30));
    ASSERT_TRUE(result.Exit.Succeeded()) << result.Errors;
}

// Owns the watcher that the server's context points to, so the server side has to be taken down
// before the watcher goes.
class InfoPrintersIntegrationTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        IsolateFromUserDefaults(m_env);
        m_watcher.Start();
        // The context gets the address of a member of this fixture, and the handler is registered
        // in the same step on the main loop.
        m_main.RunSync([this] {
            m_context.PrintersWatcher = &m_watcher;
            RegisterInfoPrintersHandler(m_handlers);
        });
    }
    void TearDown() override
    {
        // The reverse order of SetUp: the server ends first, while the watcher its context points
        // to is still running. One test has already stopped the watcher by then, so Stop has to
        // bear a second call.
        ServerFixture::TearDown();
        m_watcher.Stop();
    }

    // The device layer reads the queues anew (the service does it on the watchers' events).
    void RefreshDeviceLayer()
    {
        m_main.RunSync([] { Printer().Refresh(); });
    }

    // The "result" of a one-shot request, after checking that the end message follows it.
    TJson Ask(TTestWebSocketClient& client, const std::string& id, const std::string& type, const TJson& data = TJson::object())
    {
        // Reads exactly two messages, so the client must have no open subscription whose events
        // could come in between.
        client.SendText(Request(id, type, data));
        const TJson reply = Parse(client.ReadText());
        EXPECT_EQ(client.ReadText(), Last(id));
        EXPECT_EQ(reply.value("id", ""), id);
        EXPECT_EQ(reply.value("type", ""), "message") << reply.dump();
        // A reply without a result gives null instead of throwing here, and the caller's own type
        // check then fails with the dump.
        return reply.contains("data") && reply["data"].is_object() ? reply["data"].value("result", TJson()) : TJson();
    }

    // A whole basic list: other tests' queues come and go meanwhile, and a list that met one of
    // them going (its error names it) is asked again once the device layer has read the queues
    // anew, as the service does on the printers watcher's events.
    TJson AskWholeList(TTestWebSocketClient& client, const std::string& id)
    {
        // Makes at most ten attempts. The first uses the list as the device layer has it; each
        // later one refreshes it first.
        for (int attempt = 1;; ++attempt) {
            if (attempt > 1)
                RefreshDeviceLayer();
            // Each attempt has an id of its own, such as b2-1 and then b2-2, so the end message
            // checked below can only belong to this attempt.
            const std::string attemptId = id + "-" + std::to_string(attempt);
            client.SendText(Request(attemptId, "printers_complete_list", TJson::object()));
            const TJson reply = Parse(client.ReadText());
            EXPECT_EQ(client.ReadText(), Last(attemptId));
            // An error on attempts 1 to 9 leads to another round. On the tenth it falls through to
            // the check below, which records the failure, and the function returns instead of
            // looping for ever.
            if (reply.value("type", "") != "error" || attempt == 10) {
                EXPECT_EQ(reply.value("type", ""), "message") << reply.dump();
                return reply.contains("data") && reply["data"].is_object() ? reply["data"].value("result", TJson()) : TJson();
            }
        }
    }

    // Reads the events of subscription `id` until one about `printer` satisfies `wanted`; every
    // event of `id` about `printer` read on the way is kept in `seen`.
    TJson ReadEventFor(TTestWebSocketClient& client, const std::string& id, const std::string& printer,
                       const std::function<bool(const TJson&)>& wanted, std::vector<TJson>& seen)
    {
        // The loop has no limit of its own: it ends when an event satisfies the predicate, so a
        // predicate that never holds keeps it reading.
        for (;;) {
            const TJson message = Parse(client.ReadText());
            if (message.value("id", "") != id || !message.contains("data"))
                continue;
            const TJson& data = message["data"];
            // A message without an update yields null for Name, which differs from the printer's
            // name, so it is skipped like the events of other tests' queues.
            if (data.value("update", TJson::object()).value("Name", TJson()) != printer)
                continue;
            // Kept before the predicate is asked, so the event that is returned is counted in
            // `seen` too.
            seen.push_back(data);
            if (wanted(data))
                return data;
        }
    }

    // Sends "close" and collects the subscription's remaining events about `printer` up to its end message.
    void CloseAndCollect(TTestWebSocketClient& client, const std::string& id, const std::string& printer, std::vector<TJson>& seen)
    {
        // The type sent is on_printer_creation whichever kind of subscription is being closed; the
        // tests close modification and deletion subscriptions with it as well. The data is already
        // JSON text, the form Request gives it.
        client.SendText(WriteJson(TJson{{"id", id}, {"type", "on_printer_creation"}, {"data", R"({"close":true})"}}));
        for (;;) {
            // Events sent before the end message are still read and kept, so a count taken after
            // this call covers the whole life of the subscription.
            const std::string text = client.ReadText();
            if (text == Last(id))
                return;
            const TJson message = Parse(text);
            if (message.value("id", "") == id && message.contains("data")
                && message["data"].value("update", TJson::object()).value("Name", TJson()) == printer)
                seen.push_back(message["data"]);
        }
    }

    // Declared before the watcher, so it is built first and destroyed last.
    TTestEnv m_env = TTestEnv::Running();
    TPrintersWatcher m_watcher;
};

TEST_F(InfoPrintersIntegrationTest, BasicListOfAQueueHoldsTheMembersInOrderWithTheDriversValues)
{
    TTestQueue queue(m_env, "info-basic", TTestQueueOptions{{}, kTestPpd});
    RefreshDeviceLayer();
    auto client = OpenClient();

    const TJson one = Ask(*client, "b1", "printers_complete_list", {{"printer_name", queue.Name()}});
    ASSERT_TRUE(one.is_object()) << one.dump();
    // These 13 names, in this order, are the basic record; DetailLevelAndPrinterNameCases checks
    // the same number, so a new member has to be added in both places.
    EXPECT_EQ(Keys(one), (std::vector<std::string>{"name", "default", "XDPI", "YDPI", "isLocal", "isNetwork", "isShared",
                             "connected", "BIDIEnabled", "trays", "papers", "port", "duplex"}));
    EXPECT_EQ(one["name"], queue.Name());
    EXPECT_EQ(one["default"], false);
    EXPECT_EQ(one["XDPI"], 300);
    EXPECT_EQ(one["YDPI"], 300);
    EXPECT_EQ(one["isLocal"], true);
    EXPECT_EQ(one["isNetwork"], false);
    EXPECT_EQ(one["isShared"], false);
    EXPECT_EQ(one["connected"], true);
    EXPECT_EQ(one["BIDIEnabled"], false);
    EXPECT_EQ(one["trays"], TJson::parse(R"(["tray-1","manual"])")) << "the driver's InputSlot choices as CUPS names them";
    ASSERT_TRUE(one["papers"].is_array());
    for (const char* paper : {"A4", "Letter"})
        EXPECT_NE(std::find(one["papers"].begin(), one["papers"].end(), paper), one["papers"].end()) << paper;
    EXPECT_EQ(one["port"], "socket://127.0.0.1:" + std::to_string(queue.Port()));
    EXPECT_EQ(one["duplex"], true);

    // The whole list holds it too, and the server's default as the default.
    const TJson all = AskWholeList(*client, "b2");
    ASSERT_TRUE(all.is_array());
    bool listed = false;
    for (const auto& printer : all) {
        listed = listed || printer["name"] == queue.Name();
        // Checked on every row, so a second printer marked as default fails as surely as a missing
        // mark on the raw queue.
        EXPECT_EQ(printer["default"], printer["name"] == std::string(kRawQueue)) << printer.dump();
    }
    EXPECT_TRUE(listed);

    // The cups-pdf driver's queue: its papers come from its driver, its trays are none.
    const TJson pdf = Ask(*client, "b3", "printers_complete_list", {{"printer_name", std::string(kDriverQueue)}});
    ASSERT_TRUE(pdf.is_object()) << pdf.dump();
    EXPECT_EQ(pdf["trays"], TJson::array());
    EXPECT_GE(pdf["papers"].size(), 10u);
    // Its sizes come back from CUPS under their dimensions (A4, Letter).
    for (const char* paper : {"210x297mm", "8.5x11"})
        EXPECT_NE(std::find(pdf["papers"].begin(), pdf["papers"].end(), paper), pdf["papers"].end()) << pdf["papers"].dump();
    EXPECT_EQ(pdf["XDPI"], 300);
    EXPECT_EQ(pdf["duplex"], false);
}

TEST_F(InfoPrintersIntegrationTest, CompleteListGivesTheWholeRecordWithStatusLeftEmpty)
{
    TTestQueue queue(m_env, "info-complete");
    RefreshDeviceLayer();
    auto client = OpenClient();
    const TJson one = Ask(*client, "c1", "printers_complete_list", {{"detail_level", 1}, {"printer_name", queue.Name()}});
    ASSERT_TRUE(one.is_object()) << one.dump();
    TExtendedInfoPrinter empty;
    // An empty record still writes all its members, so it serves as the reference for names and
    // order: a value that is not known must appear as null or [], not be left out.
    EXPECT_EQ(Keys(one), Keys(ToJSON(empty)));
    // The number 85 is repeated in the case table's checks and in the creation event's check; a
    // change to the record has to reach them all.
    EXPECT_EQ(one.size(), 85u);
    EXPECT_EQ(one["Name"], queue.Name());
    EXPECT_EQ(one["Caption"], queue.Name());
    EXPECT_EQ(one["DriverName"], "Local Raw Printer");
    EXPECT_EQ(one["PortName"], "socket://127.0.0.1:" + std::to_string(queue.Port()));
    // Null here, although the update of a creation event carries a text under the same name.
    EXPECT_EQ(one["Status"], nullptr);
    EXPECT_EQ(one["CharSetsSupported"], TJson::array()) << "arrays the query reports null are []";
    EXPECT_EQ(one["RawOnly"], true);
    EXPECT_EQ(one["IsDefault"], false);
}

// What each shape of request gives: an array or one object, basic or complete, {} for no match.
TEST_F(InfoPrintersIntegrationTest, DetailLevelAndPrinterNameCases)
{
    RefreshDeviceLayer();
    const std::string raw(kRawQueue);
    enum class TShape { BasicArray, CompleteArray, BasicObject, CompleteObject, Empty };
    // Only the number 1 selects the complete record: 0, 2, -1 and the text "1" all give the basic
    // one. A printer_name that is not a text counts as absent, so 7 gives the whole list, while a
    // text that matches nothing gives {}.
    const struct {
        const char* Name;
        TJson Data;
        TShape Shape;
    } kCases[] = {
        {"no data", TJson::object(), TShape::BasicArray},
        {"level 0", {{"detail_level", 0}}, TShape::BasicArray},
        {"level 2", {{"detail_level", 2}}, TShape::BasicArray},
        {"level -1", {{"detail_level", -1}}, TShape::BasicArray},
        {"level as text", {{"detail_level", "1"}}, TShape::BasicArray},
        {"level 1", {{"detail_level", 1}}, TShape::CompleteArray},
        {"named, basic", {{"printer_name", raw}}, TShape::BasicObject},
        {"named, complete", {{"detail_level", 1}, {"printer_name", raw}}, TShape::CompleteObject},
        {"name not a text", {{"printer_name", 7}}, TShape::BasicArray},
        {"no such printer, basic", {{"printer_name", "vlpt-no-such"}}, TShape::Empty},
        {"no such printer, complete", {{"detail_level", 1}, {"printer_name", "vlpt-no-such"}}, TShape::Empty},
        // Names that would widen the query if they were not quoted.
        {"double quote", {{"printer_name", raw + "\" OR Caption <> \""}}, TShape::Empty},
        {"single quote", {{"printer_name", raw + "' OR Caption <> '"}}, TShape::Empty},
        {"backslash", {{"printer_name", raw + "\\"}}, TShape::Empty},
        {"backslash and quote", {{"printer_name", "\\\" OR Caption LIKE \"%"}}, TShape::Empty},
        {"complete, double quote", {{"detail_level", 1}, {"printer_name", "x\" OR Name <> \"x"}}, TShape::Empty},
    };
    auto client = OpenClient();
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Name);
        // Other tests' queues come and go meanwhile: a whole basic list that met one of them going
        // (its error names it) is asked again.
        TJson result;
        // After five failed attempts the result is still null, so the array check below fails and
        // the test cannot pass by running out of tries.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // The counter runs on over cases and attempts, so no id is used twice on this
            // connection.
            const std::string id = "d" + std::to_string(++n);
            client->SendText(Request(id, "printers_complete_list", c.Data));
            const TJson reply = Parse(client->ReadText());
            ASSERT_EQ(client->ReadText(), Last(id));
            // Only the whole basic list may be asked again; for any other shape an error reply
            // fails at once.
            const bool wholeList = c.Shape == TShape::BasicArray;
            if (wholeList && reply.value("type", "") == "error") {
                std::cerr << "asked again after: " << reply.dump() << '\n';
                RefreshDeviceLayer();
                continue;
            }
            ASSERT_EQ(reply.value("type", ""), "message") << reply.dump();
            result = reply["data"]["result"];
            break;
        }
        switch (c.Shape) {
        case TShape::BasicArray:
        case TShape::CompleteArray:
            ASSERT_TRUE(result.is_array()) << result.dump();
            ASSERT_FALSE(result.empty());
            // Only the first row is measured, which is why the list must be known not to be empty
            // before this.
            EXPECT_EQ(result[0].size(), c.Shape == TShape::BasicArray ? 13u : 85u);
            break;
        case TShape::BasicObject:
            ASSERT_TRUE(result.is_object()) << result.dump();
            EXPECT_EQ(result.value("name", ""), raw);
            EXPECT_EQ(result.size(), 13u);
            break;
        case TShape::CompleteObject:
            ASSERT_TRUE(result.is_object()) << result.dump();
            EXPECT_EQ(result.value("Name", ""), raw);
            EXPECT_EQ(result.size(), 85u);
            break;
        // No match is an empty object even though the request succeeded: neither null, nor an
        // empty array, nor an error.
        case TShape::Empty:
            EXPECT_EQ(result, TJson::object());
            break;
        }
    }
}

TEST_F(InfoPrintersIntegrationTest, PrintersListIsTheDeviceLayersListDefaultFirst)
{
    RefreshDeviceLayer();
    auto client = OpenClient();
    const TJson names = Ask(*client, "l1", "printers_list");
    ASSERT_TRUE(names.is_array());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], std::string(kRawQueue));
    std::vector<std::string> expected;
    // Printer() is read on the main loop, where the refreshes run too. The comparison that follows
    // covers the order as well as the names.
    m_main.RunSync([&] { expected = Printer().Printers(); });
    EXPECT_EQ(names.get<std::vector<std::string>>(), expected);
}

TEST_F(InfoPrintersIntegrationTest, AQueueAddedSinceTheDeviceLayerReadItsListIsListedAndSelected)
{
    // The order is the point here: refreshing after the queue is made, as the other tests do,
    // would put it in the device layer's list and leave the case untested.
    RefreshDeviceLayer();
    TTestQueue queue(m_env, "info-unlisted"); // made after the device layer read its list
    auto client = OpenClient();
    const TJson one = Ask(*client, "u1", "printers_complete_list", {{"printer_name", queue.Name()}});
    EXPECT_EQ(one.value("name", ""), queue.Name()) << one.dump();
    // Shows a side effect of the request: asking for one printer by name leaves it selected in the
    // device layer.
    std::string selected;
    m_main.RunSync([&] { selected = Printer().PrinterName(); });
    EXPECT_EQ(selected, queue.Name()) << "the last listed printer stays selected";
}

// One subscription per kind, on connections of their own, while a queue is added, changed twice
// and deleted: each sees exactly its kind of event for the queue.
TEST_F(InfoPrintersIntegrationTest, EachSubscriptionReceivesExactlyItsEvents)
{
    auto creation = OpenClient();
    auto modification = OpenClient();
    auto deletion = OpenClient();
    // All three use the id "s", which works because each has its own connection and ids need to
    // differ only within one.
    const std::pair<TTestWebSocketClient*, const char*> kSubscriptions[] = {
        {creation.get(), "on_printer_creation"}, {modification.get(), "on_printer_modification"},
        {deletion.get(), "on_printer_deletion"}};
    for (const auto& [client, type] : kSubscriptions) {
        client->SendText(Request("s", type));
        ASSERT_EQ(client->ReadText(), WriteJson(TJson{{"id", "s"}, {"type", "message"}, {"data", {{"result", "OK"}}}}));
    }
    // The queue must not be made before the watcher is subscribed, or its creation could pass
    // unseen and the read below would wait for an event that never comes.
    ASSERT_TRUE(WaitUntil([this] { return m_watcher.Subscribed(); }));

    std::vector<TJson> created, modified, deleted;
    // Kept outside the block because the deletion event is matched by name after the queue object
    // is gone.
    std::string name;
    {
        // The end of this block destroys the queue object, and that is what brings the deletion
        // event read below.
        TTestQueue queue(m_env, "info-events");
        name = queue.Name();
        const TJson added = ReadEventFor(*creation, "s", name, [](const TJson&) { return true; }, created);
        EXPECT_EQ(added["event"], 1);
        ASSERT_EQ(added["update"].size(), 85u);
        EXPECT_EQ(added["update"]["PortName"], "socket://127.0.0.1:" + std::to_string(queue.Port()));
        // lpadmin makes the queue stopped and then enables it: the first event may say either.
        EXPECT_TRUE(added["update"]["StatusInfo"].is_number()) << added.dump();
        EXPECT_TRUE(added["update"]["Status"].is_string()) << added.dump();
        EXPECT_EQ(added["update"]["Shared"], false);
        EXPECT_EQ(added["update"]["Caption"], nullptr) << "only what the event carries";

        RunLpadmin(m_env, {"-p", name, "-D", "a new description"});
        // Waits for the comment itself, since changes from the making of the queue, such as its
        // enabling, may be reported first.
        const TJson described = ReadEventFor(*modification, "s", name,
            [](const TJson& e) { return e["update"]["Comment"] == "a new description"; }, modified);
        EXPECT_EQ(described["event"], 2);

        ASSERT_EQ(RunCupsTool(m_env, "cupsdisable", name), 0);
        const TJson paused = ReadEventFor(*modification, "s", name,
            [](const TJson& e) { return e["update"]["Status"] == "PAUSED"; }, modified);
        EXPECT_EQ(paused["event"], 2);
        EXPECT_EQ(paused["update"]["StatusInfo"], 1);
    }
    const TJson gone = ReadEventFor(*deletion, "s", name, [](const TJson&) { return true; }, deleted);
    EXPECT_EQ(gone["event"], 4);

    // Closing reads up to each end message, so a surplus event still on its way is counted;
    // checking the sizes before this could miss it.
    CloseAndCollect(*creation, "s", name, created);
    CloseAndCollect(*modification, "s", name, modified);
    CloseAndCollect(*deletion, "s", name, deleted);
    EXPECT_EQ(created.size(), 1u) << "one creation, nothing else";
    EXPECT_EQ(deleted.size(), 1u) << "one deletion, nothing else";
    // The number of modifications is not fixed, because making and enabling the queue may add
    // some, so only their kind is checked.
    for (const auto& event : modified)
        EXPECT_EQ(event["event"], 2) << event.dump();
}

TEST_F(InfoPrintersIntegrationTest, CloseEndsTheSubscriptionAndNoEventFollowsIt)
{
    auto client = OpenClient();
    client->SendText(Request("old", "on_printer_creation"));
    ASSERT_EQ(client->ReadText(), WriteJson(TJson{{"id", "old"}, {"type", "message"}, {"data", {{"result", "OK"}}}}));
    // Other messages of the request are ignored.
    client->SendText(WriteJson(TJson{{"id", "old"}, {"type", "on_printer_creation"}, {"data", R"({"close":false})"}}));
    client->SendText(WriteJson(TJson{{"id", "old"}, {"type", "on_printer_creation"}, {"data", R"({"other":1})"}}));
    client->SendText(WriteJson(TJson{{"id", "old"}, {"type", "on_printer_creation"}, {"data", R"({"close":true})"}}));
    // Creations of other tests' queues may still arrive before the end message, and they have to
    // carry the old id.
    for (std::string text = client->ReadText(); text != Last("old"); text = client->ReadText())
        EXPECT_EQ(Parse(text).value("id", ""), "old");
    ASSERT_TRUE(WaitUntil([this] { return m_watcher.SubscriptionCount() == 0; }));

    // A new subscription tells when the watcher has reported the next queue: nothing under the old id came.
    client->SendText(Request("new", "on_printer_creation"));
    ASSERT_EQ(client->ReadText(), WriteJson(TJson{{"id", "new"}, {"type", "message"}, {"data", {{"result", "OK"}}}}));
    TTestQueue queue(m_env, "info-closed");
    // A message under the old id fails the check at once. Creations of other tests' queues come
    // under the new id and are passed over until this queue's own arrives.
    for (;;) {
        const TJson message = Parse(client->ReadText());
        ASSERT_EQ(message.value("id", ""), "new") << message.dump();
        if (message["data"]["update"]["Name"] == queue.Name())
            break;
    }
}

TEST_F(InfoPrintersIntegrationTest, ASubscriptionWithoutARunningWatcherGetsTheErrorAndTheEnd)
{
    // The context still points to the watcher, so this covers one that exists but is stopped, not
    // one that is absent.
    m_watcher.Stop();
    auto client = OpenClient();
    for (const char* type : {"on_printer_creation", "on_printer_modification", "on_printer_deletion"}) {
        SCOPED_TRACE(type);
        client->SendText(Request(type, type));
        EXPECT_EQ(client->ReadText(), WriteJson(TJson{{"id", type}, {"type", "error"}, {"data", "The watcher is not running"}}));
        EXPECT_EQ(client->ReadText(), Last(type));
    }
}

TEST_F(InfoPrintersIntegrationTest, AConnectionThatEndsTakesItsSubscriptionsAlong)
{
    {
        // The client lives only in this block; its end closes the connection without any "close"
        // message being sent.
        auto client = OpenClient();
        for (const char* type : {"on_printer_creation", "on_printer_modification", "on_printer_deletion"}) {
            client->SendText(Request(type, type));
            ASSERT_NE(client->ReadText().find("OK"), std::string::npos);
        }
        // Read with no waiting, so a subscription must already be counted when its OK reaches the
        // client.
        EXPECT_EQ(m_watcher.SubscriptionCount(), 3u);
    }
    // The server notices the closed connection in its own time, so both counts are waited for
    // instead of read once.
    EXPECT_TRUE(WaitUntil([this] { return LiveDispatchers() == 0 && m_watcher.SubscriptionCount() == 0; }));
}

} // namespace
} // namespace vlpt::test
