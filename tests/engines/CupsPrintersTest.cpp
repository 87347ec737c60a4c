// The CUPS back end without a server: the rules for a machine with no printers.
#include "engines/printers/CupsPrinters.h"
#include "support/PrinterErrors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace vlpt {
namespace {

class CupsPrinterWithoutServer : public ::testing::Test {
protected:
    // Set before the first libcups call of the process (each test runs in its own process under
    // ctest, and libcups reads the setting once per thread).
    static void SetUpTestSuite() { setenv("CUPS_SERVER", "/nonexistent/vlpt/cups.sock", 1); }
    TCupsPrinter printer;
};

TEST_F(CupsPrinterWithoutServer, BehavesAsAMachineWithoutPrinters)
{
    EXPECT_TRUE(printer.Printers().empty());
    EXPECT_EQ(-1, printer.PrinterIndex());
    ExpectPrinterError([&] { printer.SetPrinterIndex(0); }, "No printers defined!");
    ExpectPrinterError([&] { printer.SetCopies(1); }, "No printers found.");
    EXPECT_EQ(72, printer.XDPI());
    EXPECT_EQ(72, printer.YDPI());
    EXPECT_EQ(0, printer.PageWidth());
    EXPECT_EQ(0, printer.PageHeight());
    EXPECT_EQ((std::vector<std::string>{"Letter", "A4", "Legal"}), printer.PaperSize().SupportedPapers());
    EXPECT_TRUE(printer.Bins().empty());
    EXPECT_EQ(TPrinterStatus::stUndefined, printer.PrinterState());
    ExpectPrinterError([&] { printer.SetBinName("tray-1"); }, "DoSetBinName error : unable to get current DevMode");
}

TEST_F(CupsPrinterWithoutServer, CanvasDocumentNeedsAPrinter)
{
    ExpectPrinterError([&] { printer.BeginDoc(); }, "Printer handle not defined");
    // The document stays open after the failed start, as every failure leaves it; Abort closes it.
    EXPECT_TRUE(printer.Printing());
    printer.Abort();
    EXPECT_FALSE(printer.Printing());
}

TEST_F(CupsPrinterWithoutServer, RawDocumentThatCannotStartFailsOnlyItsWrites)
{
    printer.SetRawMode(true);
    printer.BeginDoc();
    std::size_t written = 5;
    EXPECT_FALSE(printer.Write("data", 4, written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(0u, printer.EndDoc());
}

} // namespace
} // namespace vlpt
