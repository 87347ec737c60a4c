// "scan_job": scans pages from a scanner and sends each to the page as a binary message.
#pragma once

#include "messaging/Subscriber.h"
#include "scan/ClientScanJobParser.h"
#include "scan/ScanJobHandlerThread.h"

#include <memory>
#include <string>

namespace vlpt {

class THandlerTable;

// One scan job. Constructor and destructor: main thread; the scan runs on the job's own worker
// thread, which sends the pages, the id-only message and the end (or the error and the end).
// The destructor cancels a scan still running and waits for its worker.
class TScanJobHandler final : public TSubscriber {
public:
    // Throws EScanJob with the text of the first failed parameter check. Without scanner access,
    // or when the scanner cannot be opened, reports the reason to the page and the local user and
    // finishes; else answers "Parsing OK. Starting scanning" and starts the scan.
    TScanJobHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id, const TJson& data);
    ~TScanJobHandler() override;

private:
    TClientScanJobParser m_parameters;
    std::unique_ptr<TScanJobHandlerThread> m_thread;
};

// Registers TScanJobHandler for "scan_job".
void RegisterScanJobHandler(THandlerTable& table);

} // namespace vlpt
