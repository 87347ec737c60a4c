// The job group handler.
#include "jobs/PrintJobGroupHandler.h"

#include "engines/printers/ArboPrinters.h"
#include "messaging/HandlerTable.h"
#include "messaging/SubscriberManager.h"
#include "watch/PrintJobsWatcher.h"

#include <filesystem>

namespace vlpt {

TPrintJobGroupHandler::TPrintJobGroupHandler(TSubscriberManager& dispatcher, TOperation kind, std::string id, TStream& payload,
                                             const TPrintJobRoles& roles)
    : TSubscriber(dispatcher, kind, std::move(id))
    , m_watcher(dispatcher.Context().PrintJobsWatcher)
{
    try {
        m_parser = std::make_unique<TClientPrintJobGroupParser>(
            payload, TPrintTargetRoles{roles.PrintDialog, dispatcher.Context().MainThread, roles.Engines},
            dispatcher.Context().Limits);
    } catch (const std::exception& error) {
        ReportError(error.what(), TReportMode::Both);
        Finish();
        return;
    }
    SendMessage(TJson{{"result", TPrintJobHandler::kParsingOk}});

    TPrinter& printer = roles.Printer ? *roles.Printer : Printer();
    printer.SetSpoolerTimeout(Context().Limits.CupsTimeout);
    for (std::int32_t index = 0; index < m_parser->JobsCount(); ++index) {
        TClientPrintGroupJob job;
        try {
            job = m_parser->Job(index);
        } catch (const std::exception& error) {
            // A container that cannot be read stops the group here; the jobs before it are still
            // followed to their end, and the request ends as it does after its last job.
            ReportError(error.what(), TReportMode::Both);
            break;
        }
        PrintJob(index, *job.Parser, printer);
        // The payload is valid only during this call.
        job.Parser->ClosePayload();
        job.Window.reset();
        m_printedJobs.push_back(std::move(job));
    }

    bool done = false;
    {
        std::lock_guard lock(m_jobsMutex);
        m_printing = false;
        done = TakeDoneNoLock();
    }
    if (done)
        SendMessage(TJson{{"result", kDone}}, TMessageEnd::Last);
}

TPrintJobGroupHandler::~TPrintJobGroupHandler()
{
    m_watching.clear();
}

void TPrintJobGroupHandler::PrintJob(std::int32_t index, TClientPrintJobParser& parser, TPrinter& printer)
{
    try {
        for (const auto& file : parser.Files()) {
            const std::uint32_t jobId = PrintJobFile(*this, parser, *file, printer, m_watcher);
            const std::string path = file->Folder() + file->FileName();
            if (jobId > 0 && m_watcher) {
                {
                    std::lock_guard lock(m_jobsMutex);
                    m_jobs[jobId] = TPrintJobIDData{index, path};
                }
                // Not under m_jobsMutex: the watcher takes its callbacks lock, then calls back.
                m_watching.push_back(m_watcher->RegisterJob(jobId, this,
                    [this](std::uint32_t job, const TPrintJobStatusPtr& status, bool last) { JobStatusChanged(job, status, last); }));
            } else {
                SendMessage(TJson{{"file", path},
                                  {"id", -1},
                                  {"client_job_index", index},
                                  {"description", TPrintJobHandler::kNotWatched}});
            }
        }
    } catch (const std::exception& error) {
        // The page numbers its jobs from 0 in the order it sent them: that is the number it can use.
        ReportError("Job " + std::to_string(index) + " cancelled: " + error.what(), TReportMode::Both);
    }
}

bool TPrintJobGroupHandler::TakeDoneNoLock()
{
    // Once, after every job has printed or failed and no watched job is left in the spooler.
    if (m_ended || m_printing || !m_jobs.empty())
        return false;
    m_ended = true;
    return true;
}

void TPrintJobGroupHandler::JobStatusChanged(std::uint32_t jobId, const TPrintJobStatusPtr& status, bool last)
{
    std::string finishedFile;
    bool done = false;
    {
        // Statuses are sent under the lock so that none can follow the end message.
        std::lock_guard lock(m_jobsMutex);
        if (m_ended)
            return;
        const auto found = m_jobs.find(jobId);
        if (status && found != m_jobs.end()) {
            TJson data = ToJSON(*status);
            data["client_job_index"] = found->second.ClientJobIndex;
            SendMessage(std::move(data));
        }
        if (status && status->Lost && !m_reportedLoss) {
            // Only the page: a message box here would hold the watcher's thread.
            m_reportedLoss = true;
            ReportError(status->StateDescription.HasValue() ? status->StateDescription.Value() : std::string(),
                        TReportMode::Page);
        }
        if (last && found != m_jobs.end()) {
            finishedFile = found->second.FilePath;
            m_jobs.erase(found);
            done = TakeDoneNoLock();
        }
    }
    if (!finishedFile.empty()) {
        std::error_code ignored;
        std::filesystem::remove(finishedFile, ignored);
    }
    if (done)
        SendMessage(TJson{{"result", kDone}}, TMessageEnd::Last);
}

void RegisterPrintJobGroupHandler(THandlerTable& table, const TPrintJobRoles& roles)
{
    table.RegisterBinary(TOperation::PrintJobGroup, [roles](TSubscriberManager& dispatcher, TOperation kind,
                                                            const std::string& id, TStream& payload) {
        return std::make_unique<TPrintJobGroupHandler>(dispatcher, kind, id, payload, roles);
    });
}

} // namespace vlpt
