// Scan jobs.
#include "scan/ScanJobHandler.h"

#include "messaging/HandlerTable.h"
#include "messaging/SubscriberManager.h"
#include "scan/ScanErrors.h"
#include "scan/ScannerDevice.h"
#include "scan/ScannersWatcher.h"

namespace vlpt {

namespace {

constexpr const char* kNoScannerAccess = "Could not establish a connection with scanner. Check if TWAIN is installed";
constexpr const char* kParsingOk = "Parsing OK. Starting scanning";
constexpr const char* kCouldNotRetrieve = "Could not retreive the scanned image: ";

} // namespace

TScanJobHandler::TScanJobHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id, const TJson& data)
    : TSubscriber(dispatcher, kind, id)
    , m_parameters(data)
{
    // Declared outside the try because it is handed to the worker once opening has succeeded.
    std::unique_ptr<TScannerDevice> device;
    try {
        TScannersWatcher* scanners = Context().Scanners;
        // Thrown so that a missing watcher and a scanner that fails to open share one way of
        // reporting and finishing.
        if (!scanners)
            throw EScanJob(kNoScannerAccess);
        device = std::make_unique<TScannerDevice>(*scanners, m_parameters, Context().Limits.MaxRawScanPageSize);
    } catch (const std::exception& error) {
        ReportError(error.what(), TReportMode::Both);
        Finish();
        // The handler is still fully constructed, only without a worker; the destructor's reset
        // then does nothing.
        return;
    }
    // Sent before the worker exists, so it goes out ahead of any page.
    SendMessage(TJson{{"result", kParsingOk}});

    // From the worker only the page is told: a message box waits for the main thread, which may
    // be waiting for this worker to end.
    TScanJobHandlerThread::TCallbacks callbacks;
    callbacks.OnPage = [this](std::string page) {
        try {
            SendBinaryOwned(std::move(page));
        } catch (const std::exception& error) {
            // The worker passes on the text of an EScanJob as it stands but puts "Could not
            // perform scan job. " before that of other exceptions; the conversion keeps this
            // message to its own prefix.
            throw EScanJob(kCouldNotRetrieve + std::string(error.what()));
        }
    };
    callbacks.OnDone = [this] { SendBinary(std::string_view(), TMessageEnd::Last); };
    callbacks.OnError = [this](const std::string& text) {
        ReportError(text, TReportMode::Page);
        Finish();
    };
    // Comes last because the worker starts inside this call and may use the callbacks at once.
    m_thread = std::make_unique<TScanJobHandlerThread>(std::move(device), std::move(callbacks));
}

TScanJobHandler::~TScanJobHandler()
{
    // Joins the worker while the whole handler still exists, since the callbacks send through it.
    m_thread.reset();
}

void RegisterScanJobHandler(THandlerTable& table)
{
    table.Register(TOperation::ScanJob, [](TSubscriberManager& dispatcher, TOperation kind, const std::string& id,
                                           const TJson& data) -> std::unique_ptr<TSubscriber> {
        return std::make_unique<TScanJobHandler>(dispatcher, kind, id, data);
    });
}

} // namespace vlpt
