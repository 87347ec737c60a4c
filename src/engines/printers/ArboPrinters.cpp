// The printer device layer: state rules, selection, papers and document sequence of every back end.
#include "engines/printers/ArboPrinters.h"

#include <array>
#include <cstdio>
#include <iostream>

namespace vlpt {

namespace {

// Used only when the printer reports no papers; sizes in points, which are the device pixels at 72 dpi.
struct TBuiltInPaper {
    const char* Name;
    int Width;
    int Height;
};
// Index 0 doubles as the default paper, and SupportedPapers() lists the names in this order, so a
// position in that list is also an index here. Letter is 612 / 72 = 8.5 by 792 / 72 = 11 inches.
constexpr std::array<TBuiltInPaper, 3> kBuiltInPapers = {{{"Letter", 612, 792}, {"A4", 595, 842}, {"Legal", 612, 1008}}};

// Replaces each "%s" with the name and copies the rest as it is. The name is never read as a
// format, so a percent sign in a printer or paper name does no harm.
std::string Quoted(const char* format, const std::string& name)
{
    std::string text;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            text += name;
            ++p;
        } else {
            text += *p;
        }
    }
    return text;
}

} // namespace

// ---- TPrinterCanvas

cairo_t* TPrinterCanvas::Handle() const
{
    // Raw mode is tested first, so an open raw document reports the mode and not a missing page.
    if (m_printer.RawMode())
        throw EPrinter("Printer is in Raw Mode");
    if (!m_printer.Printing() || !m_handle)
        throw EPrinter("Printer is not printing");
    return m_handle;
}

// ---- TPaperSize

bool TPaperSize::UsesBuiltIn()
{
    // Called for its effect: m_builtIn describes the current selection only after the list has
    // been brought up to date.
    SupportedPapers();
    return m_builtIn;
}

const std::vector<std::string>& TPaperSize::SupportedPapers()
{
    const int index = m_owner.PrinterIndex();
    const std::string printer = m_owner.PrinterName();
    // Both index and name form the key, since a list read anew can put another printer at the same
    // index. The starting index of -2 matches no selection, so the first call builds the list.
    if (index != m_papersPrinterIndex || printer != m_papersPrinterName) {
        m_papers.clear();
        m_builtIn = false;
        if (index >= 0)
            m_owner.DoEnumPapers(m_papers);
        if (m_papers.empty()) {
            m_builtIn = true;
            for (const auto& paper : kBuiltInPapers)
                m_papers.emplace_back(paper.Name);
        }
        // The key is stored last: if the enumeration throws, the next call for this printer tries
        // again.
        m_papersPrinterIndex = index;
        m_papersPrinterName = printer;
    }
    return m_papers;
}

std::string TPaperSize::PaperName()
{
    // m_builtInIndex needs no range check, as it starts at 0 and is only set from a position found
    // in the built-in list.
    if (UsesBuiltIn())
        return kBuiltInPapers[static_cast<std::size_t>(m_builtInIndex)].Name;
    return m_owner.DoGetPaperName();
}

// The match is exact, including case. The search also brings m_builtIn up to date, which the
// choice of branch below relies on.
void TPaperSize::SetPaperName(const std::string& name)
{
    const auto& papers = SupportedPapers();
    std::size_t position = 0;
    while (position < papers.size() && papers[position] != name)
        ++position;
    if (position == papers.size())
        throw EPrinter(Quoted("Paper \"%s\" not supported!", name));
    // Choosing the current paper again does not reach the back end.
    if (name == PaperName())
        return;
    // With the built-in list the position is the table index: "A4" is found at 1 and stored as 1.
    if (m_builtIn)
        m_builtInIndex = static_cast<int>(position);
    else
        m_owner.DoSetPaperName(name);
}

TPaperItem TPaperSize::PaperRect(const std::string& name)
{
    const auto& papers = SupportedPapers();
    std::size_t position = 0;
    while (position < papers.size() && papers[position] != name)
        ++position;
    if (position == papers.size())
        throw EPrinter(Quoted("Paper \"%s\" not supported!", name));

    TPaperItem item;
    item.PaperName = name;
    if (m_builtIn) {
        const auto& paper = kBuiltInPapers[position];
        // The whole sheet is printable; a landscape page is the sheet turned.
        const bool turned = m_owner.Orientation() == 1;
        // A4 upright gives 0, 0, 595, 842; with orientation 1 it gives 0, 0, 842, 595.
        item.PhysicalRect = {0, 0, turned ? paper.Height : paper.Width, turned ? paper.Width : paper.Height};
        item.WorkRect = item.PhysicalRect;
        return item;
    }
    // The base DoGetPaperRect returns -1, so a back end that lists papers must also override it or
    // end up here.
    if (m_owner.DoGetPaperRect(name, item) < 0)
        throw EPrinter(Quoted("The paper \"%s\" has no defined rectangle!", name));
    // Set again because the back end was handed the whole item and may have changed the name.
    item.PaperName = name;
    return item;
}

std::string TPaperSize::DefaultPaperName()
{
    if (UsesBuiltIn())
        return kBuiltInPapers[0].Name;
    return m_owner.DoGetDefaultPaperName();
}

// ---- TPrinter

TPrinter::TPrinter() = default;

TPrinter::~TPrinter()
{
    // A back end has already done this in its own destructor; the base only drops its own state.
    m_destroying = true;
}

// Has to run from the back end's own destructor: once the base destructor runs, virtual calls no
// longer reach the overrides, so Abort() and DoDestroy() would do nothing for the back end.
void TPrinter::BeginDestroy()
{
    m_destroying = true;
    if (m_printing) {
        // An exception leaving a destructor would end the program, so a failed abort is only
        // logged and DoDestroy() still runs.
        try {
            Abort();
        } catch (const std::exception& e) {
            DebugLine(std::string("Abort on destruction failed: ") + e.what());
        }
    }
    DoDestroy();
}

void TPrinter::DebugLine(const std::string& text)
{
    std::clog << text << '\n';
}

// `expected` is the state the caller needs; the message names the opposite, which is the state
// found.
void TPrinter::CheckPrinting(bool expected)
{
    if (m_printing != expected)
        throw EPrinter(expected ? "Printer is not printing" : "Printer is printing");
}

const std::vector<std::string>& TPrinter::Printers()
{
    if (!m_printersValid) {
        m_printers.clear();
        DoEnumPrinters(m_printers);
        // Set before DoInitialize(), so a back end that calls Printers() from there gets the
        // finished list instead of recursing. If the enumeration throws, the flag stays false and
        // the next call retries.
        m_printersValid = true;
        DoInitialize();
    }
    return m_printers;
}

// Reporting 0 opens nothing: m_printerIndex stays -1 until a real selection, which BeginDoc()
// makes if nobody has before.
int TPrinter::PrinterIndex()
{
    if (m_printerIndex < 0 && !Printers().empty())
        return 0;
    return m_printerIndex;
}

void TPrinter::SetPrinterIndex(int index)
{
    CheckPrinting(false);
    const auto& printers = Printers();
    if (printers.empty())
        throw EPrinter("No printers defined!");
    // Handled ahead of the range check, which would refuse -1.
    if (index == -1) {
        SelectPrinter("");
        return;
    }
    if (index < 0 || index >= static_cast<int>(printers.size()))
        throw EPrinter("Printer index out of range!");
    if (index == m_printerIndex)
        return;
    SelectPrinter(printers[static_cast<std::size_t>(index)]);
}

void TPrinter::SelectDefaultPrinter()
{
    const int previous = m_printerIndex;
    // Copied now, because the list is about to be refilled and the old index may then stand for
    // another printer.
    const std::string previousName = previous >= 0 && previous < static_cast<int>(m_printers.size())
        ? m_printers[static_cast<std::size_t>(previous)]
        : std::string();
    // The list is read anew so that index 0 is the default printer as it is now.
    m_printerIndex = -1;
    DoResetPrinters();
    const auto& printers = Printers();
    if (printers.empty())
        return;
    // The default printer is expected at index 0, so any other result, not just -1, counts as
    // failure.
    const int opened = DoSelectPrinter(printers[0]);
    if (opened != 0) {
        if (!previousName.empty()) {
            // The restored index comes from the new list and can differ from the old one. If this
            // fails too, no printer stays selected.
            const int restored = DoSelectPrinter(previousName);
            if (restored >= 0) {
                m_printerIndex = restored;
                PrinterSelected();
            }
        }
        throw EPrinter("Unable to set default printer!");
    }
    m_printerIndex = 0;
    PrinterSelected();
}

void TPrinter::SelectPrinter(const std::string& name)
{
    if (name.empty()) {
        SelectDefaultPrinter();
        return;
    }
    if (Printers().empty())
        return;
    // Selecting the current printer again neither reopens it nor calls PrinterSelected().
    if (m_printerIndex >= 0 && m_printers[static_cast<std::size_t>(m_printerIndex)] == name)
        return;
    // The result is checked before it is stored, so an unknown name leaves the selection as it
    // was.
    const int index = DoSelectPrinter(name);
    if (index < 0)
        throw EPrinter(Quoted("Printer \"%s\" doesn't exist.", name));
    m_printerIndex = index;
    PrinterSelected();
}

std::string TPrinter::PrinterName()
{
    // PrinterIndex() also fills the list when nothing is selected, so the default printer's name
    // is returned then.
    const int index = PrinterIndex();
    if (index < 0)
        return {};
    return m_printers[static_cast<std::size_t>(index)];
}

void TPrinter::Refresh()
{
    CheckPrinting(false);
    // A copy, since the name has to outlive the refill of m_printers. It is empty when nothing was
    // selected, which leads to the default printer below.
    const std::string previous = m_printerIndex >= 0 ? m_printers[static_cast<std::size_t>(m_printerIndex)] : "";
    DoResetPrinters();
    m_fonts.clear();
    m_fontsValid = false;
    const auto& printers = Printers();
    // Without this, SelectPrinter() could find the same name at the old index and return without
    // reopening the printer.
    m_printerIndex = -1;
    if (printers.empty())
        return;
    bool stillListed = false;
    for (const auto& printer : printers)
        stillListed = stillListed || printer == previous;
    // A printer removed meanwhile gives way to the default printer instead of failing the refresh.
    SelectPrinter(stillListed ? previous : std::string());
}

int TPrinter::Copies()
{
    return DoGetCopies();
}

void TPrinter::SetCopies(int copies)
{
    CheckPrinting(false);
    if (copies < 1)
        copies = 1;
    if (Printers().empty())
        throw EPrinter("No printers found.");
    DoSetCopies(copies);
}

int TPrinter::Orientation()
{
    return DoGetOrientation();
}

void TPrinter::SetOrientation(int code)
{
    DoSetOrientation(code);
}

TDuplexOption TPrinter::Duplex()
{
    return DoGetDuplex();
}

void TPrinter::SetDuplex(TDuplexOption duplex)
{
    DoSetDuplex(duplex);
}

TPaperSize& TPrinter::PaperSize()
{
    if (!m_paperSize)
        m_paperSize = std::make_unique<TPaperSize>(*this);
    return *m_paperSize;
}

std::string TPrinter::BinName()
{
    return DoGetBinName();
}

void TPrinter::SetBinName(const std::string& name)
{
    CheckPrinting(false);
    DoSetBinName(name);
}

// The reference is to one shared member, so a list obtained earlier changes with the next call.
const std::vector<std::string>& TPrinter::Bins()
{
    m_bins.clear();
    DoEnumBins(m_bins);
    return m_bins;
}

void TPrinter::SetRawMode(bool rawMode)
{
    // Compared before the printing check, so setting the mode already in force is allowed during a
    // document.
    if (rawMode == m_rawMode)
        return;
    CheckPrinting(false);
    // Runs while m_rawMode still holds the old value; if it throws, the mode does not change.
    RawModeChanging();
    m_rawMode = rawMode;
}

TPrinterCanvas& TPrinter::Canvas()
{
    if (m_rawMode)
        throw EPrinter("Canvas not allowed in Raw Mode");
    if (!m_canvas) {
        m_canvas = CreateCanvas();
        if (!m_canvas)
            throw EPrinter("Canvas Class not defined.");
    }
    return *m_canvas;
}

// The list is kept when another printer is selected; only Refresh() drops it.
const std::vector<std::string>& TPrinter::Fonts()
{
    if (!m_fontsValid) {
        m_fonts.clear();
        DoEnumFonts(m_fonts);
        m_fontsValid = true;
    }
    return m_fonts;
}

int TPrinter::PageWidth()
{
    // Without this check the built-in Letter paper would answer with 612 although there is no
    // printer.
    if (Printers().empty())
        return 0;
    return PaperSize().PaperRect().WorkRect.Width();
}

int TPrinter::PageHeight()
{
    if (Printers().empty())
        return 0;
    return PaperSize().PaperRect().WorkRect.Height();
}

void TPrinter::BeginDoc()
{
    CheckPrinting(false);
    // Must come before m_printing is set, because SetPrinterIndex() refuses to work during a
    // document.
    if (m_printerIndex < 0 && !Printers().empty())
        SetPrinterIndex(0);
    // Set ahead of the page start, since BeginPage() requires an open document.
    m_printing = true;
    m_aborted = false;
    // BeginPage below counts the first page, so that the number is the count of pages begun.
    m_pageNumber = 0;
    if (!m_rawMode) {
        Canvas().Refresh();
        Canvas().BeginDoc();
    }
    DoStartDocument();
    BeginPage();
    // Set for each document, as the canvas is kept while the printer, and with it YDPI, can
    // change.
    if (!m_rawMode)
        Canvas().SetFontPixelsPerInch(YDPI());
}

void TPrinter::BeginPage()
{
    CheckPrinting(true);
    ++m_pageNumber;
    if (!m_rawMode)
        Canvas().BeginPage();
    DoStartPage();
}

void TPrinter::EndPage()
{
    // m_canvas is used directly, so that ending a page does not create a canvas. It is told before
    // the back end ends the page.
    if (!m_rawMode && m_canvas)
        m_canvas->EndPage();
    DoEndPage();
}

// A single step for canvas and back end: neither EndPage() nor BeginPage() is called, so a back
// end must do both halves in DoNextPage(). BeginDoc() and two calls here give page number 3.
void TPrinter::NewPage()
{
    CheckPrinting(true);
    ++m_pageNumber;
    if (!m_rawMode)
        Canvas().NewPage();
    DoNextPage();
}

std::uint32_t TPrinter::EndDoc()
{
    EndPage();
    CheckPrinting(true);
    if (!m_rawMode && m_canvas)
        m_canvas->EndDoc();
    std::uint32_t jobId = 0;
    try {
        jobId = DoEndDocument(m_aborted);
    } catch (...) {
        // The back end has closed the document either way: the device stays usable for the next one.
        m_printing = false;
        m_aborted = false;
        m_pageNumber = 0;
        throw;
    }
    // Cleared only after the back end is done, so Printing() stays true during submission. The
    // page number is lost here and must be read earlier.
    m_printing = false;
    m_aborted = false;
    m_pageNumber = 0;
    return jobId;
}

void TPrinter::Abort()
{
    CheckPrinting(true);
    // The back end abandons the document first; the flag then makes EndDoc() pass true to
    // DoEndDocument(). EndDoc() clears the flag again, so Aborted() is false once this returns.
    DoAbortDocument();
    m_aborted = true;
    EndDoc();
}

bool TPrinter::Write(const void* data, std::size_t count, std::size_t& written)
{
    // Zeroed before the mode check, so the caller reads 0 even when this throws.
    written = 0;
    if (!m_rawMode)
        throw EPrinter("Printer is not in Raw Mode");
    return DoWrite(data, count, written);
}

// ---- base forms of the back-end operations

std::uint32_t TPrinter::DoEndDocument(bool)
{
    return 0;
}

void TPrinter::DoResetPrinters()
{
    // Only marks the list stale; the names stay until Printers() refills them. The flag is
    // private, so an override has to call this form to have the list read anew.
    m_printersValid = false;
}

// Adding nothing is a valid answer: no printers gives index -1, and no papers brings in the
// built-in table.
void TPrinter::DoEnumPrinters(std::vector<std::string>&) {}
void TPrinter::DoEnumFonts(std::vector<std::string>&) {}
void TPrinter::DoEnumPapers(std::vector<std::string>&) {}
void TPrinter::DoEnumBins(std::vector<std::string>&) {}

// Searches the list as it stands, so Printers() must have filled it. Of two equal names the first
// wins.
int TPrinter::DoSelectPrinter(const std::string& name)
{
    for (std::size_t i = 0; i < m_printers.size(); ++i)
        if (m_printers[i] == name)
            return static_cast<int>(i);
    return -1;
}

int TPrinter::DoGetCopies()
{
    return 1;
}

void TPrinter::DoSetCopies(int) {}

int TPrinter::DoGetOrientation()
{
    return 0;
}

void TPrinter::DoSetOrientation(int) {}

std::string TPrinter::DoGetDefaultPaperName()
{
    return {};
}

std::string TPrinter::DoGetPaperName()
{
    return {};
}

void TPrinter::DoSetPaperName(const std::string&) {}

std::string TPrinter::DoGetDefaultBinName()
{
    return {};
}

std::string TPrinter::DoGetBinName()
{
    return {};
}

void TPrinter::DoSetBinName(const std::string& name)
{
    // Nothing is set in this form: with trays listed the request is logged, without any it is
    // ignored.
    if (!Bins().empty())
        DebugLine(Quoted("Warning: bin %s is not allowed", name));
}

int TPrinter::DoGetPaperRect(const std::string&, TPaperItem&)
{
    return -1;
}

void TPrinter::DoSetDuplex(TDuplexOption) {}

std::unique_ptr<TPrinterCanvas> TPrinter::CreateCanvas()
{
    return std::make_unique<TPrinterCanvas>(*this);
}

bool TPrinter::DoWrite(const void*, std::size_t, std::size_t& written)
{
    written = 0;
    return false;
}

std::uint32_t TPrinter::SubmitFile(const std::string& path, const std::string& format)
{
    if (m_printing)
        throw EPrinter("Printer is printing");
    return DoSubmitFile(path, format);
}

std::uint32_t TPrinter::DoSubmitFile(const std::string&, const std::string&)
{
    // Throws rather than returning 0, so a caller cannot take an unsupported submission for a job
    // without a known id.
    throw EPrinter("Printer cannot print files as they are");
}

} // namespace vlpt
