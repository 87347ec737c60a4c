// The handler of one ClientPrintJob request: parse, print every file, follow its spooler jobs.
#pragma once

#include "jobs/ClientPrintPrinterParser.h"
#include "jobs/JobFileInfo.h"
#include "messaging/Subscriber.h"
#include "watch/ArboTypes.h"
#include "watch/WatchSubscription.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vlpt {

class THandlerTable;
class TClientPrintJobParser;
class TPrinter;
class TPrintJobsWatcher;

// What print-job handlers reach beyond their dispatcher; not owned, outliving every handler.
struct TPrintJobRoles {
    IPrintDialog* PrintDialog = nullptr;
    // The printer device; null: the process-wide Printer().
    TPrinter* Printer = nullptr;
    // The engines files print with (not owned; outlives the handlers).
    const TEngineTable* Engines = nullptr;
};

// Created by the dispatcher on the main thread for a binary print-job message; does all printing
// in its constructor. Afterwards the job status callbacks arrive on the watcher's thread (or on the
// main thread while a registration replays history); the job map is guarded by its own mutex.
// Lock order: the watcher's callbacks lock, then the job map's, then the dispatcher's send lock;
// the job map's is never held while calling into the watcher.
class TPrintJobHandler final : public TSubscriber {
public:
    static constexpr const char* kParsingOk = "Parsing OK. Starting printing";
    static constexpr const char* kDone = "ClientPrintJob done";
    static constexpr const char* kNotWatched = "Print job of this file could not be watched";

    // `payload` is valid only during the call. Never throws: failures become error replies.
    TPrintJobHandler(TSubscriberManager& dispatcher, TOperation kind, std::string id, TStream& payload,
                     const TPrintJobRoles& roles);
    // Unregisters from the watcher first: no callback runs once it has returned.
    ~TPrintJobHandler() override;

    // Shows the duplex message (or the default sentences when it is empty) and returns when the
    // user has closed the box. Main thread.
    void ManualDuplexPrompt(const std::string& duplexMessage);
    // One status of a watched job. Any thread, under the watcher's callbacks lock. A job the watcher
    // gave up (the spooler went away) also gets an error reply with the status's description,
    // once per request, before the done message.
    void JobStatusChanged(std::uint32_t jobId, const TPrintJobStatusPtr& status, bool last);

private:
    void PrintFiles(TPrinter& printer);
    // Whether this call is the one that sends the done message; under m_jobsMutex.
    bool TakeDoneNoLock();

    std::unique_ptr<TClientPrintJobParser> m_parser;
    TPrintJobsWatcher* m_watcher = nullptr;

    std::mutex m_jobsMutex;
    std::map<std::uint32_t, std::string> m_jobs; // job id → full path of its printed file
    bool m_printing = true;
    bool m_watchedAny = false;
    bool m_ended = false; // the end message has been sent (or is being sent)
    bool m_reportedLoss = false; // a job was lost with the spooler and the page was told
    // The watcher's registrations of this request's jobs; main thread only. Ended first when the
    // handler goes, so that no status reaches a handler being freed.
    std::vector<TWatchSubscription> m_watching;
};

// Registers the print-job handler for operation code 0 in `table`.
void RegisterPrintJobHandler(THandlerTable& table, const TPrintJobRoles& roles);

// The default text of the manual duplex box.
std::string DefaultDuplexMessage();

// Shows `handler`'s manual duplex box with the message (the default text when it is empty) and
// returns when the user has closed it. Main thread.
void ShowManualDuplexPrompt(TSubscriber& handler, const std::string& duplexMessage);

// The steps every file of a job takes, in a single job or a job of a group: the password
// decryptor, the duplex box and a waiter serving other pages of `handler`, the file written into the job folder, the target's
// copies and raw mode, the target's Print; a job id the target did not know is looked up by the
// document name on the spooler (never for the raw channels, which make no spooler job). Returns
// the job id, 0 when none is known. Main thread; throws the target's, the engine's and the
// extraction's failures.
std::uint32_t PrintJobFile(TSubscriber& handler, TClientPrintJobParser& parser, TJobFileInfo& file, TPrinter& printer,
                           TPrintJobsWatcher* watcher);

} // namespace vlpt
