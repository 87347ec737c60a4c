// The printer information requests: lists from the printer queries and the device layer, and the
// subscriptions to the printers watcher.
#include "watch/InfoPrintersHandler.h"

#include "engines/printers/ArboPrinters.h"
#include "messaging/HandlerTable.h"
#include "messaging/SubscriberManager.h"
#include "shell/Text.h"
#include "watch/WmiQuery.h"

#include <algorithm>
#include <exception>
#include <map>

namespace vlpt {

namespace {

// Each of these is registered with the same factory, and the kind passed along tells them apart.
// An operation added here must also be known to IsList or ChangeMask: otherwise it is taken for a
// subscription with an empty mask.
constexpr TOperation kOperations[] = {TOperation::PrintersList, TOperation::PrintersCompleteList,
    TOperation::OnPrinterCreation, TOperation::OnPrinterModification, TOperation::OnPrinterDeletion};

// Splits the operations in two: a list is answered once from the constructor, anything else is a
// subscription. The constructor, Finish and Deliver all branch on it.
bool IsList(TOperation kind)
{
    return kind == TOperation::PrintersList || kind == TOperation::PrintersCompleteList;
}

// A row's "name=value" entries by name (the value is everything after the first "=").
std::map<std::string, std::string> RowValues(const std::vector<std::string>& row)
{
    std::map<std::string, std::string> values;
    for (const auto& entry : row) {
        const auto equals = entry.find('=');
        if (equals != std::string::npos)
            values[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return values;
}

// "True" in any case is true; "False" and "<null>" are false.
bool WmiTrue(const std::string& text)
{
    return EqualIgnoringAsciiCase(text, "True");
}

TJson TextArray(const std::vector<std::string>& texts)
{
    // Starts as an array, not as a default value, so that an empty list is sent as [] and not as
    // null.
    TJson array = TJson::array();
    for (const auto& text : texts)
        array.push_back(text);
    return array;
}

} // namespace

TInfoPrintersHandler::TInfoPrintersHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id,
                                           const TJson& data)
    : TSubscriber(dispatcher, kind, id)
    , m_watcher(dispatcher.Context().PrintersWatcher)
{
    if (!IsList(kind)) {
        Subscribe();
        return;
    }
    // Caught here because an exception leaving the constructor would leave no handler to report
    // it. Finish is called only after a failure: a list that succeeds marks its own message as the
    // last.
    try {
        if (kind == TOperation::PrintersList)
            PrintersList();
        else
            CompleteList(data);
    } catch (const std::exception& failure) {
        ReportError(failure.what(), TReportMode::Page);
        Finish();
    }
}

TInfoPrintersHandler::~TInfoPrintersHandler()
{
    // Waits for a callback in progress: none can reach this handler once it is gone.
    if (m_watcher && m_subscribed)
        m_watcher->Unsubscribe(this);
}

void TInfoPrintersHandler::Finish()
{
    // A list leaves its id taken and does not go through the base class; a subscription ends the
    // base class's way.
    if (IsList(Kind())) {
        Dispatcher().EndSubscription(Id(), TIdAfterEnd::Taken);
        return;
    }
    TSubscriber::Finish();
}

std::uint32_t TInfoPrintersHandler::ChangeMask(TOperation kind)
{
    switch (kind) {
    case TOperation::OnPrinterCreation:
        return PrinterChange::kAdded;
    case TOperation::OnPrinterModification:
        // Every bit except added and deleted, so a change of a kind not named here counts as a
        // modification.
        return ~(PrinterChange::kAdded | PrinterChange::kDeleted);
    case TOperation::OnPrinterDeletion:
        return PrinterChange::kDeleted;
    default:
        return 0;
    }
}

std::string TInfoPrintersHandler::WqlString(const std::string& name)
{
    std::string literal = "\"";
    for (const char c : name) {
        // Without the backslash a quote in the name would end the literal early. The name a"b\c
        // becomes "a\"b\\c", outer quotes included.
        if (c == '\\' || c == '"' || c == '\'')
            literal += '\\';
        literal += c;
    }
    return literal + "\"";
}

void TInfoPrintersHandler::PrintersList()
{
    SendMessage({{"result", TextArray(Printer().Printers())}}, TMessageEnd::Last);
}

void TInfoPrintersHandler::CompleteList(const TJson& data)
{
    bool complete = false;
    std::string name;
    if (data.is_object()) {
        const auto level = data.find("detail_level");
        // Only the integer 1 asks for the full form; "1", true or a missing member gives the short
        // one. Likewise a printer_name that is not a string is ignored, and all printers are
        // listed.
        complete = level != data.end() && level->is_number_integer() && *level == 1;
        const auto printerName = data.find("printer_name");
        if (printerName != data.end() && printerName->is_string())
            name = printerName->get<std::string>();
    }
    const std::string condition = name.empty() ? std::string() : "Caption = " + WqlString(name);
    const auto timeout = Context().Limits.CupsTimeout;
    // The reply's shape follows the request: an array for all printers, a single object for a
    // named one. A name that matches nothing therefore answers {} and not an error.
    TJson result = name.empty() ? TJson::array() : TJson::object();

    if (complete) {
        for (const auto& object : WmiQueryObjects("Win32_Printer", {"*"}, condition, timeout)) {
            TExtendedInfoPrinter info;
            // Fills each field from the first property of the same name. A field with an empty
            // property name, or one the object lacks, keeps its initial value.
            info.ForEachField([&object](const char*, const char* property, auto& field) {
                if (*property == '\0')
                    return;
                for (const auto& [key, value] : object) {
                    if (key == property) {
                        FromWmiValue(value, field);
                        return;
                    }
                }
            });
            if (name.empty())
                result.push_back(ToJSON(info));
            else
                result = ToJSON(info);
        }
    } else {
        TPrinter& printer = Printer();
        const auto rows = WmiQuery("Win32_Printer",
            {"Caption", "Default", "EnableBIDI", "WorkOffline", "PortName", "Local", "Network", "Shared"}, condition, timeout);
        // One refresh serves the whole request, however many rows are not listed yet.
        bool refreshed = false;
        for (const auto& row : rows) {
            auto values = RowValues(row);
            // The device layer's list follows the server through the watchers' events, a moment
            // late: a queue the server already has is looked for once more before it fails.
            const auto& listed = printer.Printers();
            if (!refreshed && std::find(listed.begin(), listed.end(), values["Caption"]) == listed.end()) {
                printer.Refresh();
                refreshed = true;
            }
            // Must come before the printer's name, resolution, trays, papers and duplex are read,
            // as they describe the selected printer. The remaining values come from the row.
            printer.SelectPrinter(values["Caption"]);
            TJson object;
            object["name"] = printer.PrinterName();
            object["default"] = WmiTrue(values["Default"]);
            object["XDPI"] = printer.XDPI();
            object["YDPI"] = printer.YDPI();
            object["isLocal"] = WmiTrue(values["Local"]);
            object["isNetwork"] = WmiTrue(values["Network"]);
            object["isShared"] = WmiTrue(values["Shared"]);
            // Inverted, so a missing or "<null>" WorkOffline counts as connected, while the other
            // flags read as false in that case.
            object["connected"] = !WmiTrue(values["WorkOffline"]);
            object["BIDIEnabled"] = WmiTrue(values["EnableBIDI"]);
            object["trays"] = TextArray(printer.Bins());
            object["papers"] = TextArray(printer.PaperSize().SupportedPapers());
            object["port"] = values["PortName"];
            object["duplex"] = printer.DuplexSupported();
            if (name.empty())
                result.push_back(std::move(object));
            else
                result = std::move(object);
        }
    }
    // Sent only after the loop: a failure on any row gives the error reply alone, never part of a
    // list.
    SendMessage({{"result", std::move(result)}}, TMessageEnd::Last);
}

void TInfoPrintersHandler::Subscribe()
{
    // The "OK" goes out under the watcher's lock: no event can overtake it.
    m_subscribed = m_watcher
        && m_watcher->Subscribe(
            ChangeMask(Kind()), this,
            [this](std::uint32_t evtType, const TExtendedInfoPrinterPtr& update, bool last) { OnPrinterEvent(evtType, update, last); },
            [this] { SendMessage({{"result", "OK"}}); });
    // Reached with no watcher at all or with one that refused; the page gets an error and the end
    // message instead of "OK".
    if (!m_subscribed) {
        ReportError("The watcher is not running", TReportMode::Page);
        Finish();
    }
}

void TInfoPrintersHandler::OnPrinterEvent(std::uint32_t evtType, const TExtendedInfoPrinterPtr& update, bool)
{
    // A change without printer details is sent with "update" as null, so the member is present in
    // every event.
    SendMessage({{"event", evtType}, {"update", update ? TJson(ToJSON(*update)) : TJson()}});
}

void TInfoPrintersHandler::Deliver(const TJson& data)
{
    if (IsList(Kind()) || !data.is_object())
        return;
    const auto close = data.find("close");
    // Only a boolean true closes; 1 or "true" is ignored and the subscription goes on.
    if (close == data.end() || !close->is_boolean() || !close->get<bool>())
        return;
    // Unsubscribed before Finish, so that no event follows the end message. Clearing the flag
    // keeps the destructor from doing it again.
    if (m_subscribed) {
        m_watcher->Unsubscribe(this);
        m_subscribed = false;
    }
    Finish();
}

void RegisterInfoPrintersHandler(THandlerTable& table)
{
    for (TOperation operation : kOperations) {
        table.Register(operation, [](TSubscriberManager& dispatcher, TOperation kind, const std::string& id,
                                     const TJson& data) -> std::unique_ptr<TSubscriber> {
            return std::make_unique<TInfoPrintersHandler>(dispatcher, kind, id, data);
        });
    }
}

} // namespace vlpt
