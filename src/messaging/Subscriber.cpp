// The handler base: everything goes through the dispatcher.
#include "messaging/Subscriber.h"

#include "messaging/SubscriberManager.h"

namespace vlpt {

// Forwards a request handler's replies, errors and questions to its connection's dispatcher, under
// the request id fixed at construction. The sending methods share one pattern: hand the data over
// first, then call Finish if it was the last message, so the end message follows the data. After
// Finish the handler may be gone, so no field is read past that point. AskUser takes another path,
// through the message boxes and the main thread found in the shared context.
TSubscriber::TSubscriber(TSubscriberManager& dispatcher, TOperation kind, std::string id)
    : m_dispatcher(dispatcher)
    , m_kind(kind)
    , m_id(std::move(id))
{
}

TSubscriber::~TSubscriber() = default;

const TMessagingContext& TSubscriber::Context() const
{
    return m_dispatcher.Context();
}

void TSubscriber::Finish()
{
    // Copied first: the dispatcher may free this handler before EndSubscription returns.
    TSubscriberManager& dispatcher = m_dispatcher;
    const std::string id = m_id;
    dispatcher.EndSubscription(id);
}

TMessageResult TSubscriber::AskUser(const std::string& text, TMessageKind kind, TMessageButtons buttons)
{
    const TMessagingContext& context = Context();
    // With nobody to ask, the answer is the declining one, so a caller never takes silence for
    // consent: No for a YesNo box, Cancel where neither Ok nor YesNo was asked for.
    if (!context.MessageBoxes)
        return buttons == TMessageButtons::Ok ? TMessageResult::Ok
             : buttons == TMessageButtons::YesNo ? TMessageResult::No : TMessageResult::Cancel;
    TMessageResult result = TMessageResult::Cancel;
    // Writes to this frame's locals by reference, so RunSync must not return before it has run.
    auto show = [&] { result = context.MessageBoxes->ShowMessage(text, kind, buttons); };
    if (context.MainThread)
        context.MainThread->RunSync(show);
    else
        show();
    return result;
}

void TSubscriber::SendMessage(TJson data, TMessageEnd end)
{
    m_dispatcher.SendMessage(m_id, std::move(data));
    if (end == TMessageEnd::Last)
        Finish();
}

void TSubscriber::SendBinary(std::string_view bytes, TMessageEnd end)
{
    m_dispatcher.SendBinary(m_id, bytes);
    if (end == TMessageEnd::Last)
        Finish();
}

void TSubscriber::SendBinaryOwned(std::string bytes, TMessageEnd end)
{
    m_dispatcher.SendBinaryOwned(m_id, std::move(bytes));
    if (end == TMessageEnd::Last)
        Finish();
}

void TSubscriber::ReportError(const std::string& text, TReportMode mode)
{
    // The page is told first because the message box blocks until the local user answers.
    if (mode == TReportMode::Page || mode == TReportMode::Both)
        m_dispatcher.SendError(m_id, text);
    if (mode == TReportMode::LocalUser || mode == TReportMode::Both)
        AskUser(text, TMessageKind::Error, TMessageButtons::Ok);
}

void TSubscriber::Deliver(const TJson&) {}

void TSubscriber::Deliver(TStream&) {}

std::string TSubscriber::DecryptFilePassword(const std::string& encrypted)
{
    return m_dispatcher.DecryptFilePassword(encrypted);
}

} // namespace vlpt
