// The page-range rules, the page lists of reverse and manual duplex printing, and the common
// printing procedure around an engine.
#include "jobs/FileBase.h"

#include "engines/printers/ArboPrinters.h"
#include "jobs/JobFileInfoFactory.h"

#include <gtest/gtest.h>

namespace vlpt::test {
namespace {

using TPages = std::vector<std::string>;

TEST(PageRange, ValidAndInvalidRanges)
{
    struct TCase {
        const char* Range;
        int PageCount;
        bool Valid;
    };
    // Blanks around numbers, dashes and commas are accepted, but each part must be a number or a
    // rising pair within 1 to PageCount. A sign is refused even where the number would fit, as in
    // "+2", and so is a value too large for an integer. The empty range is invalid here; printing
    // replaces it with all pages beforehand.
    const TCase cases[] = {
        {"1-3,5", 5, true},
        {"1 - 3 , 5", 5, true},
        {"5", 5, true},
        {"2-2", 5, true},
        {"1-5", 5, true},
        {"3-1", 5, false},
        {"0", 5, false},
        {"6", 5, false},
        {"1-6", 5, false},
        {"1,,2", 5, false},
        {"1-2-3", 5, false},
        {"a", 5, false},
        {"1-", 5, false},
        {"-2", 5, false},
        {"+2", 5, false},
        {"1,", 5, false},
        {"", 5, false},
        {"99999999999", 5, false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(IsValidPageRange(c.Range, c.PageCount), c.Valid) << c.Range;
}

TEST(PageList, OrderWithReverseAndManualDuplex)
{
    struct TCase {
        const char* Range;
        bool ManualDuplex;
        bool Reverse;
        TPages First;
        TPages Second; // used with manual duplex only
    };
    // Manual duplex prints the even pages first, from the last down, then the odd ones upwards:
    // 1-5 gives 4 2, then 1 3 5. Reverse turns both lists round. A single page 1 leaves the first
    // pass empty, and a falling range gives no pages at all.
    const TCase cases[] = {
        {"1 - 3 , 5", false, false, {"1", "2", "3", "5"}, {}},
        {"1-5", false, true, {"5", "4", "3", "2", "1"}, {}},
        {"1-5", true, false, {"4", "2"}, {"1", "3", "5"}},
        {"1-5", true, true, {"2", "4"}, {"5", "3", "1"}},
        {"1", true, false, {}, {"1"}},
        {"1-4", true, false, {"4", "2"}, {"1", "3"}},
        {"3-1", false, false, {}, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Range) + (c.ManualDuplex ? " duplex" : "") + (c.Reverse ? " reverse" : ""));
        EXPECT_EQ(PageList(c.Range, c.ManualDuplex, c.Reverse, TDuplexPass::First), c.First);
        if (c.ManualDuplex) {
            EXPECT_EQ(PageList(c.Range, c.ManualDuplex, c.Reverse, TDuplexPass::Second), c.Second);
        }
    }
}

TEST(JobNameCondition, EscapesQuotesAndBackslashes)
{
    EXPECT_EQ(JobNameCondition("raw"), "Document LIKE '%raw%'");
    // A quote and a backslash each get a backslash in front, so it's\x becomes it\'s\\x inside the
    // quoted pattern.
    EXPECT_EQ(JobNameCondition("it's\\x"), "Document LIKE '%it\\'s\\\\x%'");
}

// An engine that records what the procedure asks of it, with a fixed page count and job ids.
class TRecordingEngine final : public TFileBase {
public:
    // The path names no real file, which does no harm because both the page count and the printing
    // are overridden. The log is held by reference and must outlive the engine.
    TRecordingEngine(TPrinter& printer, TJobFileInfo& info, int pages, std::vector<std::string>& log)
        : TFileBase("/nowhere/" + info.FileName(), printer, info), m_pages(pages), m_log(log)
    {
    }
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override
    {
        std::string line = "pages";
        for (const auto& page : pages)
            line += " " + page;
        m_log.push_back(line);
        return NextJobId();
    }
    int PageCount() override { return m_pages; }

    std::vector<std::uint32_t> JobIds; // returned in turn; 0 when used up

protected:
    std::uint32_t FindJobId() override
    {
        m_log.push_back("lookup");
        // Differs from every id the tests put in JobIds, so the value returned by Print tells
        // whether the lookup was used.
        return 77;
    }

private:
    std::uint32_t NextJobId()
    {
        // An id of 0 means that the job is not known, which makes Print call FindJobId.
        if (JobIds.empty())
            return 0;
        const std::uint32_t id = JobIds.front();
        JobIds.erase(JobIds.begin());
        return id;
    }
    int m_pages = 0;
    std::vector<std::string>& m_log;
};

class CommonPrintingTest : public ::testing::Test {
protected:
    std::unique_ptr<TJobFileInfo> Descriptor(const std::string& json)
    {
        auto info = TJobFileInfoFactory::Create(nlohmann::json::parse(json));
        // The prompt writes to the same log as the engine, so a single comparison checks its place
        // between the two passes.
        info->SetManualDuplexPrompt([this](const std::string& message) { m_log.push_back("prompt " + message); });
        return info;
    }

    TPrinter m_printer;
    std::vector<std::string> m_log;
};

TEST_F(CommonPrintingTest, EmptyRangeBecomesAllPages)
{
    auto info = Descriptor(R"({"file_name":"a.pdf","copies":1,"file_type":5})");
    TRecordingEngine engine(m_printer, *info, 3, m_log);
    engine.JobIds = {12};
    EXPECT_EQ(engine.Print(), 12u);
    EXPECT_EQ(m_log, (TPages{"pages 1 2 3"}));
    // Print stores the completed range in the descriptor, so an empty range reads "1-3"
    // afterwards. The cast relies on file_type 5 being a duplexable kind.
    EXPECT_EQ(static_cast<TJobFileInfoDuplexable&>(*info).Range(), "1-3");
}

TEST_F(CommonPrintingTest, ManualDuplexPrintsTwoPassesWithThePromptBetweenAndReturnsTheSecondJob)
{
    auto info = Descriptor(R"({"file_name":"a.pdf","copies":1,"file_type":5,"range":"1-5","manual_duplex":true,
        "duplex_message":"Turn now"})");
    TRecordingEngine engine(m_printer, *info, 5, m_log);
    engine.JobIds = {5, 6};
    // Each pass takes an id in turn, 5 and then 6, and the caller gets the one of the second pass.
    EXPECT_EQ(engine.Print(), 6u);
    EXPECT_EQ(m_log, (TPages{"pages 4 2", "prompt Turn now", "pages 1 3 5"}));
}

TEST_F(CommonPrintingTest, ManualDuplexOfOnePagePrintsNothingFirst)
{
    auto info = Descriptor(R"({"file_name":"a.pdf","copies":1,"file_type":5,"range":"1","manual_duplex":true})");
    TRecordingEngine engine(m_printer, *info, 3, m_log);
    // Two ids are needed although the first pass has no pages, because PrintPages is still called
    // with an empty list.
    engine.JobIds = {1, 2};
    engine.Print();
    EXPECT_EQ(m_log, (TPages{"pages", "prompt ", "pages 1"}));
}

TEST_F(CommonPrintingTest, InvalidRangeFailsWithTheFileName)
{
    auto info = Descriptor(R"({"file_name":"b.pdf","copies":1,"file_type":5,"range":"2-9"})");
    TRecordingEngine engine(m_printer, *info, 5, m_log);
    try {
        engine.Print();
        ADD_FAILURE() << "printed";
    } catch (const EJobInvalid& error) {
        EXPECT_STREQ(error.what(), "b.pdf: Invalid Page Range");
    }
    // The range is checked before the engine is asked for anything, so neither pages nor a lookup
    // appear.
    EXPECT_TRUE(m_log.empty());
}

TEST_F(CommonPrintingTest, NonDuplexableKindsPrintAllAndAnUnknownJobIsLookedUp)
{
    // File type 0 is no duplexable kind, so the range and manual_duplex given here have no effect
    // and both pages print in one pass. No ids are set, which brings in the lookup.
    auto info = Descriptor(R"({"file_name":"a.png","copies":1,"file_type":0,"range":"1","manual_duplex":true})");
    TRecordingEngine engine(m_printer, *info, 2, m_log);
    EXPECT_EQ(engine.Print(), 77u);
    EXPECT_EQ(m_log, (TPages{"pages 1 2", "lookup"}));
}

} // namespace
} // namespace vlpt::test
