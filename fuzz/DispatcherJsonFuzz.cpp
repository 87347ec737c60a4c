// The dispatcher's text messages: one connection receives the input's messages (separated by NUL
// bytes, which no JSON text holds) and answers them through the utility handlers the service
// registers, leaving out those that read the machine (fonts, serial ports).
#include "FuzzSupport.h"

#include "messaging/HandlerTable.h"
#include "messaging/MiscHandler.h"
#include "messaging/Operation.h"
#include "messaging/SubscriberManager.h"
#include "shell/ShellRoles.h"

#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>

using namespace vlpt;
using vlpt::fuzz::Check;

namespace {

constexpr std::size_t kMaxMessages = 64;

// The connection as the dispatcher sees it: what is sent is checked, work for the main thread is
// run between messages as the connection's thread hands it over.
class TRecordingConnection final : public IConnection {
public:
    void SendText(std::string text) override
    {
        std::lock_guard lock(m_mutex);
        m_sent.push_back(std::move(text));
    }
    void SendBinary(std::string bytes) override
    {
        std::lock_guard lock(m_mutex);
        m_binary.push_back(std::move(bytes));
    }
    void RunOnMainThreadLater(std::function<void()> work) override
    {
        std::lock_guard lock(m_mutex);
        m_work.push_back(std::move(work));
    }

    std::vector<std::string> TakeSent()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> sent;
        sent.swap(m_sent);
        return sent;
    }
    void RunQueuedWork()
    {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(m_mutex);
            work.swap(m_work);
        }
        for (auto& piece : work)
            piece();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_sent;
    std::vector<std::string> m_binary;
    std::deque<std::function<void()>> m_work;
};

class TSilentBoxes final : public IMessageBoxes {
public:
    TMessageResult ShowMessage(const std::string&, TMessageKind, TMessageButtons) override { return TMessageResult::Ok; }
};

// The utility handlers as RegisterMiscHandlers makes them, without the ones that read the machine.
// The session certificate stays: without an authority it fails with an error reply.
THandlerTable MakeHandlers()
{
    THandlerTable all;
    RegisterMiscHandlers(all);
    THandlerTable table;
    for (const TOperation operation : {TOperation::About, TOperation::Update, TOperation::Ping, TOperation::ScannerList,
                                       TOperation::SessionCertificate}) {
        const TTextHandlerFactory* factory = all.FindText(operation);
        Check(factory != nullptr, "every utility request has a handler");
        table.Register(operation, *factory);
    }
    return table;
}

// Every message to the page is a JSON object with an "id" and a "type" of "message" or "error".
void CheckSent(const std::vector<std::string>& sent)
{
    for (const std::string& text : sent) {
        TJson message;
        try {
            message = TJson::parse(text);
        } catch (const TJson::exception&) {
            Check(false, "what the dispatcher sends is JSON");
        }
        Check(message.is_object() && message.contains("id") && message["id"].is_string(), "every reply has a string id");
        Check(message.contains("type") && (message["type"] == "message" || message["type"] == "error"),
              "every reply is a message or an error");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const THandlerTable handlers = MakeHandlers();
    TSilentBoxes boxes;
    TMessagingContext context;
    context.Handlers = &handlers;
    context.MessageBoxes = &boxes;
    context.LogError = [](const std::string&) {};
    TRecordingConnection connection;
    {
        TSubscriberManager dispatcher(context, connection);
        std::string_view rest = fuzz::Text(data, size);
        for (std::size_t count = 0; count < kMaxMessages && !rest.empty(); ++count) {
            const auto end = rest.find('\0');
            const std::string message(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (message.empty())
                continue; // the server drops empty text frames
            try {
                dispatcher.OnTextMessage(message);
            } catch (const std::logic_error&) {
                throw; // a programming error
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception&) {
                // Reported by the server's error handler; the connection carries on.
            }
            connection.RunQueuedWork();
            CheckSent(connection.TakeSent());
        }
        Check(dispatcher.LiveHandlerCount() == 0, "the utility handlers finish at once");
    }
    connection.RunQueuedWork();
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::PrivateTempFolder();
    return 0;
}
