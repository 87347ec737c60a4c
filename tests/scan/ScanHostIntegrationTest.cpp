// Scan jobs whose scanner program misbehaves: a stand-in program (written at test time) lists two
// scanners; on one the run dies in the middle of the scan, on the other it ignores every cancel.
#include "ScanJobs.h"
#include "ScanTestSupport.h"
#include "ServerFixture.h"

#include "scan/ScanJobHandler.h"
#include "scan/ScannersWatcher.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Frames as the real program writes them: kind, 8-byte length in the machine's order, payload.
constexpr const char* kStandIn = R"(#!/usr/bin/python3
import json, os, socket, struct, sys, time
channel = socket.socket(fileno=3)
def send(kind, payload=b""):
    channel.sendall(kind + struct.pack("=Q", len(payload)) + payload)
if sys.argv[1] == "list":
    send(b"S", json.dumps([["stand:dies", "Stand", "In"], ["stand:stubborn", "Stand", "In"]]).encode())
    sys.exit(0)
device = sys.argv[2]
send(b"R")
assert channel.recv(9)[:1] == b"G"
send(b"P", b"first page")
if device == "stand:dies":
    os._exit(1)
while True:  # cancels and the end of the stream go unheard
    time.sleep(1)
)";

class ScanHostTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        m_folder.emplace("scanhost");
        const fs::path program = *m_folder / "scanner";
        std::ofstream(program) << kStandIn;
        fs::permissions(program, fs::perms::owner_all);
        m_main.RunSync([&] {
            m_scanners = std::make_unique<TScannersWatcher>(program);
            m_context.Scanners = m_scanners.get();
            m_context.ScannerNames = [scanners = m_scanners.get()] { return scanners->ScannerNames(); };
            RegisterScanJobHandler(m_handlers);
        });
    }
    void TearDown() override
    {
        ServerFixture::TearDown();
        m_scanners.reset();
        m_folder.reset();
    }
    static TJson Job(const std::string& scanner) { return TJson{{"scanner_name", scanner}, {"resolution", 50}}; }

    std::optional<TTempFolder> m_folder; // made after the fixture has set TMPDIR
    std::unique_ptr<TScannersWatcher> m_scanners;
};

const std::string kDies = "Stand In (stand:dies)";
const std::string kStubborn = "Stand In (stand:stubborn)";

TEST_F(ScanHostTest, ARunThatDiesMidScanEndsTheJobWithAnErrorAndFreesTheScanner)
{
    auto client = OpenClient();
    for (const char* id : {"first", "again"}) {
        client->SendText(ScanJob(id, Job(kDies)));
        EXPECT_EQ(ReadUntilEnd(*client, id).Events,
                  (TEvents{kParsingOk, "page", "error: Could not perform scan job. The scanner program ended unexpectedly", "end"}))
            << id;
    }
}

TEST_F(ScanHostTest, ARunThatIgnoresTheCancelOfALeavingPageIsKilledAndTheScannerFreed)
{
    {
        auto leaving = OpenClient();
        leaving->SendText(ScanJob("gone", Job(kStubborn)));
        const TScanOutcome started = [&] {
            TScanOutcome outcome;
            outcome.Events.push_back(TJson::parse(leaving->ReadText())["data"]["result"]);
            return outcome;
        }();
        ASSERT_EQ(started.Events, (TEvents{kParsingOk}));
    } // the connection closes mid-scan

    // Once the stubborn run is killed, the scanner takes the next job (which hangs in its turn).
    auto next = OpenClient();
    TEvents events;
    for (int attempt = 0; attempt < 300; ++attempt) {
        const std::string id = "next" + std::to_string(attempt) + "x";
        next->SendText(ScanJob(id, Job(kStubborn)));
        const TJson reply = TJson::parse(next->ReadText());
        if (reply.value("type", "") != "error") {
            EXPECT_EQ(reply["data"]["result"], kParsingOk);
            return;
        }
        EXPECT_EQ(reply["data"], "Could not start scan job. The scanner is busy with another scan job");
        next->ReadText(); // its end
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the scanner stayed busy";
}

} // namespace
} // namespace vlpt::test
