// TInfoPrintersHandler: the printer lists and the printer event subscriptions of a page.
#pragma once

#include "messaging/Subscriber.h"
#include "watch/PrintersWatcher.h"

#include <cstdint>
#include <string>

namespace vlpt {

class THandlerTable;

// "printers_list" and "printers_complete_list" are answered inside the constructor, which then
// finishes (the id stays taken). "on_printer_creation", "on_printer_modification" and
// "on_printer_deletion" subscribe to the printers watcher and stay registered until the page
// sends { "close" : true } or the connection ends; the subscription is removed before the handler
// is freed, so no event reaches a freed handler, and none follows the end message.
// Constructor and Deliver: main thread (they use the printer device layer); the event callback
// runs on the printers watcher's thread and only sends.
class TInfoPrintersHandler final : public TSubscriber {
public:
    // Failures of a list (the server away, a printer the device layer does not list) become an
    // error reply and the end message; nothing throws.
    TInfoPrintersHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id, const TJson& data);
    ~TInfoPrintersHandler() override;

    void Deliver(const TJson& data) override;
    void Finish() override;

    // The change mask a subscription operation registers under; 0 for other operations.
    static std::uint32_t ChangeMask(TOperation kind);
    // `name` as a WQL string literal: in double quotes, with \, " and ' escaped by a backslash.
    static std::string WqlString(const std::string& name);

private:
    void PrintersList();
    void CompleteList(const TJson& data);
    void Subscribe();
    void OnPrinterEvent(std::uint32_t evtType, const TExtendedInfoPrinterPtr& update, bool last);

    TPrintersWatcher* m_watcher = nullptr;
    bool m_subscribed = false;
};

// Registers the handler for its five operations.
void RegisterInfoPrintersHandler(THandlerTable& table);

} // namespace vlpt
