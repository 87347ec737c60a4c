// The program itself, headless, prints a page's raw job on the private cupsd's default queue and
// follows it to the end.
#include "HeadlessProgram.h"
#include "JobMessages.h"
#include "JobTestSupport.h"
#include "TestWebSocketClient.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>

namespace vlpt::test {
namespace {

using HeadlessPrintTest = HeadlessProgramTest;

// Starts the program headless, opens a WebSocket page to it and sends one raw job. The replies are
// read strictly in order: greeting, parse reply, statuses, done message, end message. The job id
// taken from the statuses then finds the bytes captured at the queue.
TEST_F(HeadlessPrintTest, RawJobIsPrintedAndFollowedUntilDone)
{
    const TTestEnv env = TTestEnv::Running();
    // The settings must be in place before the start, since the child process takes its
    // environment then.
    for (const std::string& setting : env.ChildEnvironment())
        m_options.Environment.push_back(setting);
    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    TTestWebSocketClient page(m_port, Authority());
    ASSERT_EQ(page.Open("https://localhost:8443"), 101);
    page.ReadText(); // the greeting

    page.SendBinary(JobMessage(Container("PCC=2|^XA^XZ", R"({"type":0})"), "HEADLESS"));
    EXPECT_EQ(page.ReadText(), Result("HEADLESS", "Parsing OK. Starting printing"));
    std::uint32_t jobId = 0;
    int statuses = 0;
    for (;;) {
        const std::string text = page.ReadText();
        if (text == Result("HEADLESS", "ClientPrintJob done"))
            break;
        const TJson message = TJson::parse(text);
        ASSERT_EQ(message["type"], "message") << text;
        jobId = message["data"]["id"].get<std::uint32_t>();
        ++statuses;
    }
    EXPECT_EQ(page.ReadText(), Last("HEADLESS"));
    EXPECT_GT(statuses, 0);

    // The 12 bytes of data arrive twice, each time with the PCC=2| prefix still in front.
    EXPECT_EQ(env.WaitForJobCapture("vlpt-raw", static_cast<int>(jobId)).Bytes(), "PCC=2|^XA^XZPCC=2|^XA^XZ");
    EXPECT_EQ(service->Stop().Code, 0) << service->Errors();
}

} // namespace
} // namespace vlpt::test
