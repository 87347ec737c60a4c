// Which handler class serves which operation: filled at start-up by each subsystem that has one.
#pragma once

#include "messaging/JsonWriter.h"
#include "messaging/Operation.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vlpt {

class TStream;
class TSubscriber;
class TSubscriberManager;

// Builds the handler of a text request: (dispatcher, operation, request id, parsed "data").
using TTextHandlerFactory = std::function<std::unique_ptr<TSubscriber>(
    TSubscriberManager& dispatcher, TOperation operation, const std::string& id, const TJson& data)>;
// Builds the handler of a binary request: (dispatcher, operation, request id, payload window,
// valid only during the call).
using TBinaryHandlerFactory = std::function<std::unique_ptr<TSubscriber>(
    TSubscriberManager& dispatcher, TOperation operation, const std::string& id, TStream& payload)>;

// Filled on the main thread before the server starts, read-only afterwards (then safe from any
// thread). An operation without a handler is answered as unsupported.
class THandlerTable {
public:
    void Register(TOperation operation, TTextHandlerFactory factory);
    void RegisterBinary(TOperation operation, TBinaryHandlerFactory factory);

    // The factory registered for `operation`, or null.
    const TTextHandlerFactory* FindText(TOperation operation) const;
    const TBinaryHandlerFactory* FindBinary(TOperation operation) const;

private:
    std::map<TOperation, TTextHandlerFactory> m_text;
    std::map<TOperation, TBinaryHandlerFactory> m_binary;
};

} // namespace vlpt
