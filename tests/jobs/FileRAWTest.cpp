// The raw engine against a device whose spooler takes part of each write or refuses it: a
// behaviour the real spooler cannot be made to show.
#include "engines/FileRAW.h"

#include "engines/printers/ArboPrinters.h"
#include "jobs/JobFileInfoFactory.h"

#include "JobTestSupport.h"

#include <gtest/gtest.h>

namespace vlpt::test {
namespace {

// Takes at most `Take` bytes a call (0: refuses), or fails outright after `FailAfter` calls.
class TScriptedSpooler final : public TPrinter {
public:
    std::size_t Take = 7;
    // Negative means no failure by count; 0 would fail the very first call.
    int FailAfter = -1;
    std::string Document;
    int Calls = 0;
    bool Aborted = false;

    // Called here, while this class is still whole: once the base destructor runs, virtual calls
    // no longer reach the overrides below.
    ~TScriptedSpooler() override { BeginDestroy(); }

protected:
    bool DoWrite(const void* data, std::size_t count, std::size_t& written) override
    {
        // Set before the failure check, so a failed call also reports zero bytes.
        written = 0;
        if (FailAfter >= 0 && Calls >= FailAfter)
            return false;
        // Counts only calls that pass the check above: with FailAfter = 2 two calls succeed and
        // the third fails.
        ++Calls;
        // With Take = 7, an offer of ten bytes is cut to seven and the caller must offer the last
        // three again. With Take = 0 the call still returns true, so a refusal shows only in the
        // zero count.
        written = std::min(count, Take);
        Document.append(static_cast<const char*>(data), written);
        return true;
    }
    std::uint32_t DoEndDocument(bool aborted) override { return aborted ? 0 : 42; }
    void DoAbortDocument() override { Aborted = true; }
};

class FileRAWTest : public ::testing::Test {
protected:
    TJobFileRAW& File(const std::string& bytes, int copies)
    {
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before an engine can read them.
        std::ofstream(m_temp.Path() / "raw", std::ios::binary) << bytes;
        m_info.SetFileName("raw");
        m_info.SetFolder(m_temp.Path().string() + "/");
        m_info.SetCopies(copies);
        return m_info;
    }

    TScopedTempDir m_temp;
    TJobFileRAW m_info;
    TScriptedSpooler m_printer;
};

TEST_F(FileRAWTest, PartialWritesGetTheRestInOrderAndCopiesFollowEachOther)
{
    auto engine = RawEngines().Create(File("0123456789", 3), m_printer);
    EXPECT_EQ(engine->PageCount(), 1);
    EXPECT_EQ(engine->Print(), 42u);
    EXPECT_EQ(m_printer.Document, "012345678901234567890123456789");
    EXPECT_TRUE(m_printer.RawMode()) << "the device is left in raw mode";
    EXPECT_FALSE(m_printer.Printing());
}

TEST_F(FileRAWTest, LargeFileIsStreamedWholeEveryCopy)
{
    std::string data(3 * 1024 * 1024 + 5, '\0');
    // 253 shares no factor with 100000 or a power of two, so a block lost, repeated or swapped
    // changes the bytes: 100000 % 253 is 65.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 253);
    m_printer.Take = 100000;
    auto engine = RawEngines().Create(File(data, 2), m_printer);
    engine->Print();
    EXPECT_TRUE(m_printer.Document == data + data);
}

TEST_F(FileRAWTest, EmptyFileGivesAnEmptyDocumentAndItsJobId)
{
    auto engine = RawEngines().Create(File("", 2), m_printer);
    EXPECT_EQ(engine->Print(), 42u);
    EXPECT_EQ(m_printer.Calls, 0);
}

TEST_F(FileRAWTest, ASpoolerThatTakesNothingOrFailsEndsTheFileAsFailed)
{
    // The first case succeeds with zero bytes on each call. The second takes at most 4 + 4 of the
    // ten bytes before failing, so not even the first copy completes.
    for (const auto& [take, failAfter] : {std::pair<std::size_t, int>{0, -1}, std::pair<std::size_t, int>{4, 2}}) {
        SCOPED_TRACE(take);
        TScriptedSpooler printer;
        printer.Take = take;
        printer.FailAfter = failAfter;
        auto engine = RawEngines().Create(File("0123456789", 2), printer);
        try {
            engine->Print();
            ADD_FAILURE() << "printed";
        } catch (const EPrinter& error) {
            EXPECT_STREQ(error.what(), "Could not send the raw data to the printer");
        }
        EXPECT_TRUE(printer.Aborted);
        EXPECT_FALSE(printer.Printing()) << "the device is usable for the next job";
    }
}

TEST_F(FileRAWTest, AFileThatCannotBeReadFailsWithTheSystemText)
{
    m_info.SetFileName("absent");
    m_info.SetFolder(m_temp.Path().string() + "/");
    // Outside the try block: a missing file must surface from Print, not from Create.
    auto engine = RawEngines().Create(m_info, m_printer);
    try {
        engine->Print();
        ADD_FAILURE() << "printed";
    } catch (const EPrinter& error) {
        EXPECT_STREQ(error.what(), "No such file or directory");
    }
    EXPECT_FALSE(m_printer.Printing());
}

} // namespace
} // namespace vlpt::test
