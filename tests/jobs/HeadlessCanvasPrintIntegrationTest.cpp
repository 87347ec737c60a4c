// The program itself, headless, prints a page's PDF and picture of one file group on the private
// cupsd and follows both jobs to one done message: the start-up registers the canvas engines.
#include "CanvasFixtures.h"
#include "HeadlessProgram.h"
#include "JobMessages.h"
#include "JobTestSupport.h"
#include "TestWebSocketClient.h"

#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace vlpt::test {
namespace {

using HeadlessCanvasPrintTest = HeadlessProgramTest;

TEST_F(HeadlessCanvasPrintTest, APdfAndAPictureArePrintedAndFollowedUntilDone)
{
    const TTestEnv env = TTestEnv::Running();
    for (const std::string& setting : env.ChildEnvironment())
        m_options.Environment.push_back(setting);
    auto service = StartHeadless();
    ASSERT_TRUE(Accepts(m_port)) << service->Errors();
    TTestWebSocketClient page(m_port, Authority());
    ASSERT_EQ(page.Open("https://localhost:8443"), 101);
    page.ReadText(); // the greeting

    const nlohmann::json metadata = nlohmann::json::array({
        {{"file_name", "letter.pdf"}, {"copies", 1}, {"file_type", 5}},
        {{"file_name", "logo.png"}, {"copies", 1}},
    });
    const std::string files = Zip({{"metadata.json", metadata.dump()},
                                   {"letter.pdf", MarkedPdf({{595, 842}, {595, 842}})},
                                   {"logo.png", ImageBytes(MarkedBitmap(60, 30, kDarkBlue, kRed), FIF_PNG)}});
    page.SendBinary(JobMessage(Container(files, R"({"type":1,"name":"vlpt-pdf"})"), "HEADLESS"));
    EXPECT_EQ(page.ReadText(), Result("HEADLESS", "Parsing OK. Starting printing"));
    std::set<std::uint32_t> jobs;
    for (;;) {
        const std::string text = page.ReadText();
        if (text == Result("HEADLESS", "ClientPrintJob done"))
            break;
        const TJson message = TJson::parse(text);
        ASSERT_EQ(message["type"], "message") << text;
        jobs.insert(message["data"]["id"].get<std::uint32_t>());
    }
    EXPECT_EQ(page.ReadText(), Last("HEADLESS"));
    ASSERT_EQ(jobs.size(), 2u);

    // The lower job id is the PDF's (printed first): two pages, then the picture's one.
    std::vector<int> pages;
    for (const std::uint32_t job : jobs) {
        TFixtureFolder folder;
        std::ofstream(folder / "printed.pdf", std::ios::binary) << env.WaitForJobCapture("vlpt-pdf", static_cast<int>(job)).Bytes();
        const std::string info = RunProcess({"pdfinfo", (folder / "printed.pdf").string()}).Output;
        const std::size_t found = info.find("Pages:");
        ASSERT_NE(found, std::string::npos) << info;
        pages.push_back(std::stoi(info.substr(found + 6)));
    }
    EXPECT_EQ(pages, (std::vector<int>{2, 1}));
    EXPECT_EQ(service->Stop().Code, 0) << service->Errors();
}

} // namespace
} // namespace vlpt::test
