// TPrinter's state rules, selection, papers and document sequence against a small test back end.
#include "engines/printers/ArboPrinters.h"
#include "support/PrinterErrors.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace vlpt {
namespace {

// A back end with scripted printers; records the document calls it receives.
class TTestPrinter : public TPrinter {
public:
    // Order matters: DoSelectPrinter returns a position in this list, and the tests expect the
    // first entry to be the default printer.
    std::vector<std::string> Installed;
    std::set<std::string> Unopenable;
    std::map<std::string, std::vector<std::string>> Papers;
    std::vector<std::string> Trays;
    std::vector<std::string> Calls;
    // Handed out by DoEndDocument without being advanced, so several documents of one test end
    // with the same id.
    std::uint32_t NextJobId = 41;
    // Counts the calls of DoSelectPrinter that get past Unopenable. Comparing it before and after
    // a call shows whether the printer was opened again.
    int Opened = 0;
    int CopiesValue = 1;
    int OrientationValue = 0;
    std::string Paper;
    std::string Bin;
    // When set, receives the calls once the destructor's BeginDestroy has run.
    std::vector<std::string>* CallsAtDestruction = nullptr;

    ~TTestPrinter() override
    {
        // Has to run here, not in the base destructor: once ~TTestPrinter has ended, virtual calls
        // no longer reach these overrides and Calls is gone, so closing an open document could not
        // be recorded.
        BeginDestroy();
        if (CallsAtDestruction)
            *CallsAtDestruction = Calls;
    }

    // Replaces the list and runs DoResetPrinters. Tests that assign Installed directly leave the
    // reset out, which models a list that changed behind the device's back.
    void SetInstalled(std::vector<std::string> printers)
    {
        Installed = std::move(printers);
        DoResetPrinters();
    }

protected:
    void DoEnumPrinters(std::vector<std::string>& printers) override { printers = Installed; }
    int DoSelectPrinter(const std::string& name) override
    {
        if (Unopenable.count(name))
            return -1;
        ++Opened;
        // A newly opened printer starts with its own first paper, not with the one set on the
        // previous printer.
        Paper.clear();
        for (std::size_t i = 0; i < Installed.size(); ++i)
            if (Installed[i] == name)
                return static_cast<int>(i);
        return -1;
    }
    // `papers` stays as it came in when the printer has no entry in Papers; this is how "Third"
    // gets the built-in table.
    void DoEnumPapers(std::vector<std::string>& papers) override
    {
        const auto it = Papers.find(PrinterName());
        if (it != Papers.end())
            papers = it->second;
    }
    std::string DoGetPaperName() override { return Paper.empty() ? Papers[PrinterName()].front() : Paper; }
    void DoSetPaperName(const std::string& name) override { Paper = name; }
    int DoGetPaperRect(const std::string& name, TPaperItem& item) override
    {
        // A negative result stands for a paper that is listed but has no rectangle; the caller
        // sees it as the "has no defined rectangle" error.
        if (name == "NoRect")
            return -1;
        item.PhysicalRect = {0, 0, 2480, 3508};
        // Margins of 50 and 60 pixels leave 2430 - 50 = 2380 by 3448 - 60 = 3388, the page size
        // that PapersOfTheSelectedPrinter expects.
        item.WorkRect = {50, 60, 2430, 3448};
        return 0;
    }
    void DoEnumBins(std::vector<std::string>& bins) override { bins = Trays; }
    void DoSetBinName(const std::string& name) override
    {
        for (const auto& tray : Trays)
            if (tray == name) {
                Bin = name;
                return;
            }
        TPrinter::DoSetBinName(name);
    }
    std::string DoGetBinName() override { return Bin; }
    int DoGetCopies() override { return CopiesValue; }
    void DoSetCopies(int copies) override { CopiesValue = copies; }
    int DoGetOrientation() override { return OrientationValue; }
    // Codes 1 and 3 both become 1 and any other code becomes 0, so SetOrientation(3) reads back as
    // 1.
    void DoSetOrientation(int code) override { OrientationValue = (code == 1 || code == 3) ? 1 : 0; }
    void DoStartDocument() override { Calls.push_back("start " + PrinterName()); }
    // The number is read inside the hook, so the recorded text shows that it has already been
    // advanced: the first page gives "page 1", not "page 0".
    void DoStartPage() override { Calls.push_back("page " + std::to_string(PageNumber())); }
    void DoNextPage() override { Calls.push_back("next " + std::to_string(PageNumber())); }
    void DoEndPage() override { Calls.push_back("endpage"); }
    std::uint32_t DoEndDocument(bool aborted) override
    {
        Calls.push_back(aborted ? "end aborted" : "end");
        return NextJobId;
    }
    void DoAbortDocument() override { Calls.push_back("abort"); }
    // The hook runs before the mode changes: RawMode() still gives the old mode, so true means
    // that raw mode is being left.
    void RawModeChanging() override { Calls.push_back(RawMode() ? "leaving raw" : "entering raw"); }
    bool DoWrite(const void*, std::size_t count, std::size_t& written) override
    {
        // Takes half of the data, 3 bytes of 6, so that a test can tell the count reported here
        // from the count requested.
        written = count / 2;
        return true;
    }
    // Different values across and down show which of the two a caller uses; the canvas test gets
    // 600, the vertical one, as font pixels per inch.
    int GetXDPI() override { return Installed.empty() ? 72 : 300; }
    int GetYDPI() override { return Installed.empty() ? 72 : 600; }
};

class PrinterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        printer.SetInstalled({"Default Queue", "Second", "Third"});
        // "Third" gets no entry, and "NoRect" is listed although DoGetPaperRect refuses it. Both
        // feed the paper tests.
        printer.Papers["Default Queue"] = {"A4", "Letter", "NoRect"};
        printer.Papers["Second"] = {"Legal"};
    }
    TTestPrinter printer;
};

TEST(PrinterWithoutPrinters, ReportsTheNoPrinterRulesAndBuiltInPapers)
{
    TTestPrinter printer;
    EXPECT_TRUE(printer.Printers().empty());
    EXPECT_EQ(-1, printer.PrinterIndex());
    EXPECT_EQ("", printer.PrinterName());
    ExpectPrinterError([&] { printer.SetPrinterIndex(0); }, "No printers defined!");
    ExpectPrinterError([&] { printer.SetPrinterIndex(-1); }, "No printers defined!");
    ExpectPrinterError([&] { printer.SetCopies(2); }, "No printers found.");
    EXPECT_EQ(72, printer.XDPI());
    EXPECT_EQ(72, printer.YDPI());
    EXPECT_EQ(0, printer.PageWidth());
    EXPECT_EQ(0, printer.PageHeight());
    EXPECT_EQ((std::vector<std::string>{"Letter", "A4", "Legal"}), printer.PaperSize().SupportedPapers());
    // Selecting by name with an empty list changes nothing and reports nothing.
    EXPECT_NO_THROW(printer.SelectPrinter("Anything"));
    EXPECT_EQ(-1, printer.PrinterIndex());
}

TEST(PrinterWithoutPrinters, BuiltInPapersHaveWholeSheetRectanglesTurnedInLandscape)
{
    TTestPrinter printer;
    auto& papers = printer.PaperSize();
    EXPECT_EQ("Letter", papers.PaperName());
    EXPECT_EQ("Letter", papers.DefaultPaperName());
    papers.SetPaperName("A4");
    EXPECT_EQ("A4", papers.PaperName());
    TPaperItem a4 = papers.PaperRect();
    // Built-in sheets are measured in points at 72 dpi: A4 is 210 by 297 mm, which is 595 by 842.
    EXPECT_EQ((TPaperRect{0, 0, 595, 842}), a4.PhysicalRect);
    EXPECT_EQ(a4.PhysicalRect, a4.WorkRect);
    // Sets the back end's value directly. The rectangle is turned when it is asked for: Legal, 612
    // by 1008 upright, becomes 1008 by 612.
    printer.OrientationValue = 1;
    const TPaperItem legal = papers.PaperRect("Legal");
    EXPECT_EQ((TPaperRect{0, 0, 1008, 612}), legal.PhysicalRect);
    EXPECT_EQ(legal.PhysicalRect, legal.WorkRect);
    ExpectPrinterError([&] { papers.SetPaperName("Tabloid"); }, "Paper \"Tabloid\" not supported!");
    EXPECT_EQ("A4", papers.PaperName());
}

TEST_F(PrinterTest, IndexZeroIsReportedBeforeAnySelection)
{
    EXPECT_EQ(0, printer.PrinterIndex());
    EXPECT_EQ("Default Queue", printer.PrinterName());
    // Index 0 is a report of the default; reading the index and the name must not open a printer.
    EXPECT_EQ(0, printer.Opened);
}

TEST_F(PrinterTest, IndexRules)
{
    printer.SetPrinterIndex(2);
    EXPECT_EQ("Third", printer.PrinterName());
    const int opened = printer.Opened;
    printer.SetPrinterIndex(2);
    EXPECT_EQ(opened, printer.Opened) << "writing the current index does nothing";
    ExpectPrinterError([&] { printer.SetPrinterIndex(3); }, "Printer index out of range!");
    ExpectPrinterError([&] { printer.SetPrinterIndex(-2); }, "Printer index out of range!");
    EXPECT_EQ("Third", printer.PrinterName());
    printer.SetPrinterIndex(-1);
    EXPECT_EQ(0, printer.PrinterIndex());
    EXPECT_EQ("Default Queue", printer.PrinterName());
}

TEST_F(PrinterTest, SelectionByName)
{
    printer.SelectPrinter("Second");
    EXPECT_EQ(1, printer.PrinterIndex());
    const int opened = printer.Opened;
    printer.SelectPrinter("Second");
    EXPECT_EQ(opened, printer.Opened) << "the selected printer is not opened again";
    ExpectPrinterError([&] { printer.SelectPrinter("Missing \"one\""); }, "Printer \"Missing \"one\"\" doesn't exist.");
    EXPECT_EQ("Second", printer.PrinterName());
    printer.SelectPrinter("");
    EXPECT_EQ("Default Queue", printer.PrinterName());
}

TEST_F(PrinterTest, DefaultPrinterThatCannotBeOpenedRestoresTheSelection)
{
    printer.SelectPrinter("Third");
    // The printer is still listed, so the failure comes from opening it, and the selection has to
    // return to index 2.
    printer.Unopenable.insert("Default Queue");
    ExpectPrinterError([&] { printer.SetPrinterIndex(-1); }, "Unable to set default printer!");
    EXPECT_EQ(2, printer.PrinterIndex());
    EXPECT_EQ("Third", printer.PrinterName());
}

TEST_F(PrinterTest, DefaultSelectionReadsTheListAnew)
{
    printer.SelectPrinter("Second");
    // Assigned without SetInstalled, so only a fresh read of the list can put "Third" at index 0.
    printer.Installed = {"Third", "Default Queue", "Second"};
    printer.SelectPrinter("");
    EXPECT_EQ(0, printer.PrinterIndex());
    EXPECT_EQ("Third", printer.PrinterName());
}

TEST_F(PrinterTest, RefreshReselectsThePreviousPrinterOrTheDefaultWhenGone)
{
    printer.SelectPrinter("Third");
    // "Third" moves from index 2 to index 1: the refresh has to find it by name, not by its old
    // position.
    printer.Installed = {"New Default", "Third"};
    printer.Refresh();
    EXPECT_EQ(1, printer.PrinterIndex());
    EXPECT_EQ("Third", printer.PrinterName());
    printer.Installed = {"New Default"};
    printer.Refresh();
    EXPECT_EQ("New Default", printer.PrinterName());
}

TEST_F(PrinterTest, CopiesBelowOneBecomeOne)
{
    printer.SetCopies(0);
    EXPECT_EQ(1, printer.Copies());
    printer.SetCopies(-5);
    EXPECT_EQ(1, printer.Copies());
    printer.SetCopies(3);
    EXPECT_EQ(3, printer.Copies());
}

TEST_F(PrinterTest, PapersOfTheSelectedPrinter)
{
    auto& papers = printer.PaperSize();
    EXPECT_EQ((std::vector<std::string>{"A4", "Letter", "NoRect"}), papers.SupportedPapers());
    papers.SetPaperName("Letter");
    EXPECT_EQ("Letter", printer.Paper);
    ExpectPrinterError([&] { papers.SetPaperName("Legal"); }, "Paper \"Legal\" not supported!");
    EXPECT_EQ("Letter", papers.PaperName());
    ExpectPrinterError([&] { (void)papers.PaperRect("NoRect"); }, "The paper \"NoRect\" has no defined rectangle!");
    ExpectPrinterError([&] { (void)papers.PaperRect("B5"); }, "Paper \"B5\" not supported!");
    EXPECT_EQ(2380, printer.PageWidth());
    EXPECT_EQ(3388, printer.PageHeight());
    // Another printer: the list is rebuilt for it.
    printer.SelectPrinter("Second");
    EXPECT_EQ((std::vector<std::string>{"Legal"}), papers.SupportedPapers());
    // A printer that reports no papers gets the built-in table.
    printer.SelectPrinter("Third");
    EXPECT_EQ((std::vector<std::string>{"Letter", "A4", "Legal"}), papers.SupportedPapers());
}

TEST_F(PrinterTest, TraysAreReadAnewAndUnknownTraysAreIgnored)
{
    EXPECT_TRUE(printer.Bins().empty());
    // Changed after the first read, so a list kept from that read would still be empty.
    printer.Trays = {"tray-1", "manual"};
    EXPECT_EQ(printer.Trays, printer.Bins());
    printer.SetBinName("manual");
    EXPECT_EQ("manual", printer.BinName());
    printer.SetBinName("tray-9");
    EXPECT_EQ("manual", printer.BinName());
}

TEST_F(PrinterTest, CanvasDocumentSequenceAndPageNumbers)
{
    printer.SetTitle("report.pdf");
    printer.BeginDoc();
    EXPECT_TRUE(printer.Printing());
    EXPECT_EQ(1, printer.PageNumber());
    EXPECT_EQ(600, printer.Canvas().FontPixelsPerInch());
    // NewPage turns the page with one "next" call, while the EndPage and BeginPage pair records
    // two; both ways advance the number by one.
    printer.NewPage();
    EXPECT_EQ(2, printer.PageNumber());
    printer.EndPage();
    printer.BeginPage();
    EXPECT_EQ(3, printer.PageNumber());
    // The third page is still open here; EndDoc ends it first, hence the "endpage" before "end".
    EXPECT_EQ(41u, printer.EndDoc());
    EXPECT_FALSE(printer.Printing());
    EXPECT_EQ(0, printer.PageNumber());
    EXPECT_EQ((std::vector<std::string>{"start Default Queue", "page 1", "next 2", "endpage", "page 3", "endpage", "end"}),
        printer.Calls);
}

TEST_F(PrinterTest, StateErrorsWhilePrintingAndNotPrinting)
{
    ExpectPrinterError([&] { printer.NewPage(); }, "Printer is not printing");
    ExpectPrinterError([&] { printer.BeginPage(); }, "Printer is not printing");
    ExpectPrinterError([&] { printer.EndDoc(); }, "Printer is not printing");
    ExpectPrinterError([&] { printer.Abort(); }, "Printer is not printing");
    ExpectPrinterError([&] { (void)printer.Canvas().Handle(); }, "Printer is not printing");

    printer.BeginDoc();
    ExpectPrinterError([&] { printer.BeginDoc(); }, "Printer is printing");
    ExpectPrinterError([&] { printer.SetPrinterIndex(1); }, "Printer is printing");
    ExpectPrinterError([&] { printer.SetCopies(2); }, "Printer is printing");
    ExpectPrinterError([&] { printer.SetBinName("x"); }, "Printer is printing");
    ExpectPrinterError([&] { printer.Refresh(); }, "Printer is printing");
    ExpectPrinterError([&] { printer.SetRawMode(true); }, "Printer is printing");
    EXPECT_NO_THROW(printer.SetRawMode(false)) << "setting the same mode is no change";
    // The engines turn the page while a document is open.
    printer.SetOrientation(3);
    EXPECT_EQ(1, printer.Orientation());
    printer.Abort();
    EXPECT_FALSE(printer.Printing());
    EXPECT_EQ("end aborted", printer.Calls.back());
    // Abort records "abort", "endpage" and "end aborted", so the first of them is third from the
    // end.
    EXPECT_EQ("abort", printer.Calls[printer.Calls.size() - 3]);
}

TEST_F(PrinterTest, RawAndCanvasModesAreExclusive)
{
    // A start value other than 0 shows that Write clears the count even when it throws.
    std::size_t written = 99;
    ExpectPrinterError([&] { printer.Write("abc", 3, written); }, "Printer is not in Raw Mode");
    EXPECT_EQ(0u, written);
    // Taken before raw mode starts, because Canvas() itself throws in that mode; the check in
    // Handle() can then be reached only through an earlier reference.
    TPrinterCanvas& canvas = printer.Canvas();
    printer.SetRawMode(true);
    EXPECT_EQ("entering raw", printer.Calls.back());
    ExpectPrinterError([&] { (void)printer.Canvas(); }, "Canvas not allowed in Raw Mode");
    ExpectPrinterError([&] { (void)canvas.Handle(); }, "Printer is in Raw Mode");
    printer.BeginDoc();
    EXPECT_TRUE(printer.Write("abcdef", 6, written));
    EXPECT_EQ(3u, written);
    EXPECT_EQ(41u, printer.EndDoc());
    printer.SetRawMode(false);
    EXPECT_EQ("leaving raw", printer.Calls.back());
}

TEST_F(PrinterTest, BeginDocSelectsTheFirstPrinterWhenNoneIsSelected)
{
    printer.BeginDoc();
    EXPECT_EQ("start Default Queue", printer.Calls.front());
    EXPECT_EQ(1, printer.Opened);
    printer.EndDoc();
}

TEST_F(PrinterTest, DestructionAbortsAnOpenDocument)
{
    // On the heap, so that the destructor runs in the middle of the test. Calls dies with the
    // object, which is why the destructor copies it to `calls`.
    auto local = std::make_unique<TTestPrinter>();
    local->SetInstalled({"Only"});
    local->Papers["Only"] = {"A4"};
    local->BeginDoc();
    ASSERT_TRUE(local->Printing());
    std::vector<std::string> calls;
    local->CallsAtDestruction = &calls;
    local.reset();
    // The open document is abandoned, not submitted: aborted, its page ended, closed as aborted.
    EXPECT_EQ(calls, (std::vector<std::string>{"start Only", "page 1", "abort", "endpage", "end aborted"}));
}

} // namespace
} // namespace vlpt
