// The base of every request handler: one live request id of one connection.
#pragma once

#include "messaging/JsonWriter.h"
#include "messaging/Operation.h"
#include "shell/ShellRoles.h"

#include <string>
#include <string_view>

namespace vlpt {

class TStream;
class TSubscriberManager;
struct TMessagingContext;

// Whether a message is the request's last one (the end message follows it).
enum class TMessageEnd { More, Last };

// Who is told about an error: the local user (a message box), the page (an error reply), or both.
// Any other value tells nobody.
enum class TReportMode : int { LocalUser = 0, Page = 1, Both = 2 };

// Created on the main thread by the dispatcher for a new request id; lives until it finishes while
// registered (a handler that finishes inside its constructor is never registered). Constructors,
// Deliver and AskUser run on the main thread; the Send operations, ReportError and Finish may also
// be called from a handler's worker thread or a watcher callback. Code that calls Finish (also
// through a Send with TMessageEnd::Last) touches none of the handler's fields afterwards.
class TSubscriber {
public:
    // The dispatcher outlives its handlers.
    TSubscriber(TSubscriberManager& dispatcher, TOperation kind, std::string id);
    virtual ~TSubscriber();
    TSubscriber(const TSubscriber&) = delete;
    TSubscriber& operator=(const TSubscriber&) = delete;

    TSubscriberManager& Dispatcher() const { return m_dispatcher; }
    const TMessagingContext& Context() const;
    const std::string& Id() const { return m_id; }
    TOperation Kind() const { return m_kind; }

    // The request is over: the page gets the end message ("last" = true) and, when this handler
    // is registered, the dispatcher frees it.
    virtual void Finish();

    // A modal message box captioned with the product name, shown on the main thread; the caller
    // waits for the answer.
    virtual TMessageResult AskUser(const std::string& text, TMessageKind kind, TMessageButtons buttons);

    // Sends `data` under this request's id; with TMessageEnd::Last, then Finish.
    virtual void SendMessage(TJson data, TMessageEnd end = TMessageEnd::More);
    // Sends `bytes` followed by this request's id; with TMessageEnd::Last, then Finish.
    virtual void SendBinary(std::string_view bytes, TMessageEnd end = TMessageEnd::More);
    // The same, taking the bytes instead of copying them (see the dispatcher's SendBinaryOwned).
    void SendBinaryOwned(std::string bytes, TMessageEnd end = TMessageEnd::More);

    // Page or Both: an error reply; LocalUser or Both: a modal error box with an OK button.
    virtual void ReportError(const std::string& text, TReportMode mode);

    // A later message from the page under this id: the parsed "data" of a text request, or the
    // payload window of a binary one (valid only during the call). Main thread. Dropped unless a
    // handler that takes further input overrides these.
    virtual void Deliver(const TJson& data);
    virtual void Deliver(TStream& payload);

    // Decrypts a file password sent for this connection's session certificate (see the
    // dispatcher); empty text after an error reply on failure.
    std::string DecryptFilePassword(const std::string& encrypted);

private:
    TSubscriberManager& m_dispatcher;
    TOperation m_kind = TOperation::Unsupported;
    std::string m_id;
};

} // namespace vlpt
