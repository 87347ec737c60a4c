// The handler of one ClientPrintJobGroup request: every job of the group printed in order, each
// status reported with the index of its job.
#pragma once

#include "jobs/ClientPrintJobGroupParser.h"
#include "jobs/PrintJobHandler.h"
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

// A watched spooler job of a group: the job of the group it belongs to and its printed file.
struct TPrintJobIDData {
    std::int32_t ClientJobIndex = 0;
    std::string FilePath;
};

// Created by the dispatcher on the main thread for a binary job-group message; prints every job in
// its constructor. A job that fails is reported ("Job <index> cancelled: ...", the index counted
// from 0) and the group goes on with the next; a job whose container is bad stops the group there.
// The request ends with "ClientPrintJobGroup done" and the end message once every job has printed
// or failed and no spooler job of the group is left to watch, also when none was watched at all.
// Status callbacks arrive on the watcher's thread (or on the main thread while a registration
// replays history); the job map has its own mutex. Lock order as in TPrintJobHandler: the
// watcher's callbacks lock, the job map's, then the dispatcher's send lock.
class TPrintJobGroupHandler final : public TSubscriber {
public:
    static constexpr const char* kDone = "ClientPrintJobGroup done";

    // `payload` is valid only during the call. Never throws: failures become error replies.
    TPrintJobGroupHandler(TSubscriberManager& dispatcher, TOperation kind, std::string id, TStream& payload,
                          const TPrintJobRoles& roles);
    // Unregisters from the watcher first: no callback runs once it has returned. The jobs' folders
    // go with their parsers.
    ~TPrintJobGroupHandler() override;

    // One status of a watched job, sent with "client_job_index" at its end. Any thread, under the
    // watcher's callbacks lock. A job the watcher gave up (the spooler went away) also gets an
    // error reply with the status's description, once per request, before the done message.
    void JobStatusChanged(std::uint32_t jobId, const TPrintJobStatusPtr& status, bool last);

private:
    void PrintJob(std::int32_t index, TClientPrintJobParser& parser, TPrinter& printer);
    // Whether this call is the one that sends the done message; under m_jobsMutex.
    bool TakeDoneNoLock();

    std::unique_ptr<TClientPrintJobGroupParser> m_parser;
    std::vector<TClientPrintGroupJob> m_printedJobs; // kept for their job folders
    TPrintJobsWatcher* m_watcher = nullptr;

    std::mutex m_jobsMutex;
    std::map<std::uint32_t, TPrintJobIDData> m_jobs;
    bool m_printing = true;
    bool m_ended = false;        // the end message has been sent (or is being sent)
    bool m_reportedLoss = false; // a job was lost with the spooler and the page was told
    // The watcher's registrations of this request's jobs; main thread only. Ended first when the
    // handler goes, so that no status reaches a handler being freed.
    std::vector<TWatchSubscription> m_watching;
};

// Registers the job-group handler for operation code 1 in `table`.
void RegisterPrintJobGroupHandler(THandlerTable& table, const TPrintJobRoles& roles);

} // namespace vlpt
