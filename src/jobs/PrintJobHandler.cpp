// The print job handler.
#include "jobs/PrintJobHandler.h"

#include "engines/printers/ArboPrinters.h"
#include "jobs/ClientPrintJobParser.h"
#include "messaging/HandlerTable.h"
#include "messaging/SubscriberManager.h"
#include "watch/PrintJobsWatcher.h"

#include <filesystem>
#include <thread>

namespace vlpt {

// Carries a print request from its payload to its end message. The constructor parses the payload,
// acknowledges it and prints the files one after another through PrintJobFile. Job ids that come
// back go into a map shared with the watcher's callbacks, which report statuses and take finished
// jobs out. Either the printing thread or a callback may find the work complete, and
// TakeDoneNoLock picks the one that sends the end message.
std::string DefaultDuplexMessage()
{
    return "First half of the print job has been printed.\r\n"
           "Please flip over the printed papers for the second side printing and then click [OK];";
}

TPrintJobHandler::TPrintJobHandler(TSubscriberManager& dispatcher, TOperation kind, std::string id, TStream& payload,
                                   const TPrintJobRoles& roles)
    : TSubscriber(dispatcher, kind, std::move(id))
    , m_watcher(dispatcher.Context().PrintJobsWatcher)
{
    // On a parse failure the constructor still returns normally: the error reply and Finish end
    // the request, and PrintFiles, which needs m_parser, is not reached.
    try {
        m_parser = std::make_unique<TClientPrintJobParser>(
            payload, TPrintTargetRoles{roles.PrintDialog, dispatcher.Context().MainThread, roles.Engines},
            dispatcher.Context().Limits);
    } catch (const std::exception& error) {
        ReportError(error.what(), TReportMode::Both);
        Finish();
        return;
    }
    // Sent ahead of PrintFiles, so the page gets it before any status or error of a file.
    SendMessage(TJson{{"result", kParsingOk}});
    PrintFiles(roles.Printer ? *roles.Printer : Printer());
}

TPrintJobHandler::~TPrintJobHandler()
{
    // Cleared in the body, while the mutex and the map still exist for a callback in progress,
    // whatever order the members are declared in.
    m_watching.clear();
}

void TPrintJobHandler::PrintFiles(TPrinter& printer)
{
    // The device is shared and process-wide; the bound is the same for every request.
    printer.SetSpoolerTimeout(Context().Limits.CupsTimeout);
    try {
        for (const auto& file : m_parser->Files()) {
            const std::uint32_t jobId = PrintJobFile(*this, *m_parser, *file, printer, m_watcher);
            const std::string path = file->Folder() + file->FileName();
            // A file without a job id or a watcher stays out of m_jobs, so it cannot hold back the
            // done message; the page gets id -1 for it instead.
            if (jobId > 0 && m_watcher) {
                {
                    // The entry must be there before RegisterJob, which may replay a finished
                    // job's history at once: added later, it would never be erased and the map
                    // would never become empty.
                    std::lock_guard lock(m_jobsMutex);
                    m_jobs[jobId] = path;
                    m_watchedAny = true;
                }
                // Not under m_jobsMutex: the watcher takes its callbacks lock, then calls back.
                m_watching.push_back(m_watcher->RegisterJob(jobId, this,
                    [this](std::uint32_t job, const TPrintJobStatusPtr& status, bool last) { JobStatusChanged(job, status, last); }));
            } else {
                SendMessage(TJson{{"file", path}, {"id", -1}, {"description", kNotWatched}});
            }
        }
        m_parser->ClosePayload();
    } catch (const std::exception& error) {
        m_parser->ClosePayload();
        {
            // m_ended is set before the error goes out, so jobs already in the spooler can no
            // longer send a status or a done message after it.
            std::lock_guard lock(m_jobsMutex);
            m_printing = false;
            m_ended = true;
        }
        ReportError(std::string("Job cancelled: ") + error.what(), TReportMode::Both);
        Finish();
        return;
    }

    bool done = false;
    {
        // Clearing m_printing and testing for the end share one lock. If jobs 7 and 8 both finish
        // before the loop does, their callbacks empty the map but still see m_printing set, and
        // the done message is left to this check.
        std::lock_guard lock(m_jobsMutex);
        m_printing = false;
        done = TakeDoneNoLock();
    }
    // Can be sent without the lock: m_ended is already set, so a status arriving now is dropped.
    if (done)
        SendMessage(TJson{{"result", kDone}}, TMessageEnd::Last);
}


bool TPrintJobHandler::TakeDoneNoLock()
{
    // Once, after every file has been printed and every watched job has left the spooler.
    if (m_ended || m_printing || !m_watchedAny || !m_jobs.empty())
        return false;
    m_ended = true;
    return true;
}

void TPrintJobHandler::JobStatusChanged(std::uint32_t jobId, const TPrintJobStatusPtr& status, bool last)
{
    std::string finishedFile;
    bool done = false;
    {
        // Statuses are sent under the lock so that none can follow the end message.
        std::lock_guard lock(m_jobsMutex);
        if (m_ended)
            return;
        if (status)
            SendMessage(ToJSON(*status));
        if (status && status->Lost && !m_reportedLoss) {
            // The job ended without the spooler saying how: the page is told why before the end.
            // Only the page: a message box here would hold the watcher's thread.
            m_reportedLoss = true;
            ReportError(status->StateDescription.HasValue() ? status->StateDescription.Value() : std::string(),
                TReportMode::Page);
        }
        // The path is copied out so that the file is removed after the lock is released, and only
        // once the spooler has finished with the job.
        if (last) {
            const auto found = m_jobs.find(jobId);
            if (found != m_jobs.end()) {
                finishedFile = found->second;
                m_jobs.erase(found);
            }
            done = TakeDoneNoLock();
        }
    }
    if (!finishedFile.empty()) {
        // With an error code the removal does not throw for a file system failure, which would
        // otherwise escape into the watcher's thread.
        std::error_code ignored;
        std::filesystem::remove(finishedFile, ignored);
    }
    if (done)
        SendMessage(TJson{{"result", kDone}}, TMessageEnd::Last);
}

void TPrintJobHandler::ManualDuplexPrompt(const std::string& duplexMessage)
{
    ShowManualDuplexPrompt(*this, duplexMessage);
}

void ShowManualDuplexPrompt(TSubscriber& handler, const std::string& duplexMessage)
{
    handler.AskUser(duplexMessage.empty() ? DefaultDuplexMessage() : duplexMessage, TMessageKind::Information,
                    TMessageButtons::Ok);
}

namespace {

// A file's waiter: the main thread serves other connections while it waits; a connection that is
// gone ends the wait.
TJobWaitEnd WaitServing(TSubscriber& handler, const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline)
{
    constexpr std::chrono::milliseconds kPause{20};
    bool gone = false;
    const auto finished = [&] {
        // Readiness is tested first, so a file that completes just as the connection goes still
        // counts as ready.
        if (ready())
            return true;
        gone = handler.Dispatcher().ConnectionGone();
        return gone;
    };
    bool ended = false;
    if (IMainThread* mainThread = handler.Context().MainThread) {
        ended = mainThread->WaitFor(finished, deadline, kPause);
    } else {
        // The condition is tested before the clock, so it is checked at least once even when the
        // deadline has already passed.
        while (!(ended = finished()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kPause);
    }
    // Tested before `ended`, which is also true when the lost connection stopped the wait.
    if (gone)
        return TJobWaitEnd::Abandoned;
    return ended ? TJobWaitEnd::Ready : TJobWaitEnd::TimedOut;
}

} // namespace

std::uint32_t PrintJobFile(TSubscriber& handler, TClientPrintJobParser& parser, TJobFileInfo& file, TPrinter& printer,
                           TPrintJobsWatcher* watcher)
{
    TClientPrintPrinterParser& target = parser.Printer();
    // This callback and the two below hold `handler` by reference, so it must outlive their use by
    // the file.
    file.SetPasswordDecryptor([&handler](const std::string& encrypted) { return handler.DecryptFilePassword(encrypted); });
    file.SetManualDuplexPrompt([&handler](const std::string& message) { ShowManualDuplexPrompt(handler, message); });
    file.SetWaiter([&handler](const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline) {
        return WaitServing(handler, ready, deadline);
    });
    file.SetFolder(parser.ExtractFile(file.FileName()));
    target.SetCopies(file.Copies());
    // Set to true or false for each file that uses the device, so that raw mode from an earlier
    // job does not carry over on the shared printer.
    if (target.UsesPrinterDevice())
        printer.SetRawMode(parser.Kind() == TJobKind::Raw);

    std::uint32_t jobId = target.Print(file, printer);
    // Raw channels make no spooler job: a job found by name would be another one.
    if (jobId == 0 && watcher && target.UsesPrinterDevice())
        jobId = watcher->JobIdByDocumentName(file.FileName());
    return jobId;
}

void RegisterPrintJobHandler(THandlerTable& table, const TPrintJobRoles& roles)
{
    // The lambda keeps its own copy of the roles, so the caller's structure may go; what its
    // pointers refer to may not.
    table.RegisterBinary(TOperation::PrintJob, [roles](TSubscriberManager& dispatcher, TOperation kind,
                                                       const std::string& id, TStream& payload) {
        return std::make_unique<TPrintJobHandler>(dispatcher, kind, id, payload, roles);
    });
}

} // namespace vlpt
