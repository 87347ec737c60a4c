// The printer device layer: TPrinter, its paper sizes, canvas and the process-wide `Printer`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace vlpt {

// Every failure of the device layer and its back ends.
class EPrinter : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The spooler refused a document because none of the printer's filters prints its type.
class EPrinterFormat : public EPrinter {
public:
    using EPrinter::EPrinter;
};

enum class TDuplexOption { doDefault = 0, doSimplex = 1, doDuplexLongEdge = 2, doDuplexShortEdge = 3 };
enum class TPrinterKind { pkLocal = 0, pkNetwork = 1 };
enum class TPrinterStatus { stUndefined = 0, stReady = 1, stPrinting = 2, stStopped = 3 };

// A rectangle in device pixels.
struct TPaperRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;

    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    friend bool operator==(const TPaperRect&, const TPaperRect&) = default;
};

// A paper: the whole sheet (origin 0,0) and the printable area in sheet coordinates, in device pixels.
struct TPaperItem {
    std::string PaperName;
    TPaperRect PhysicalRect;
    TPaperRect WorkRect;
};

class TPrinter;

// The drawing surface of a canvas document. Main thread only.
class TPrinterCanvas {
public:
    explicit TPrinterCanvas(TPrinter& printer) : m_printer(printer) {}
    virtual ~TPrinterCanvas() = default;
    TPrinterCanvas(const TPrinterCanvas&) = delete;
    TPrinterCanvas& operator=(const TPrinterCanvas&) = delete;

    // The cairo context of the current page: one unit is one device pixel of the selected printer
    // (x with XDPI, y with YDPI), the origin is the printable area's top-left corner. Owned by the
    // back end and valid until the page ends; each page starts with a fresh state. Throws EPrinter
    // "Printer is not printing" outside a document (or between pages), "Printer is in Raw Mode" in raw mode.
    cairo_t* Handle() const;

    // Pixels per inch for font sizes in points: the printer's YDPI from each document start.
    int FontPixelsPerInch() const { return m_fontPixelsPerInch; }
    void SetFontPixelsPerInch(int value) { m_fontPixelsPerInch = value; }

    // Notifications from the printer object.
    virtual void Refresh() {}
    virtual void BeginDoc() {}
    virtual void BeginPage() {}
    virtual void NewPage() {}
    virtual void EndPage() {}
    virtual void EndDoc() {}

    // Called by the back end when a page's context is created or released.
    void SetHandle(cairo_t* handle) { m_handle = handle; }

private:
    TPrinter& m_printer;
    cairo_t* m_handle = nullptr;
    int m_fontPixelsPerInch = 72;
};

// The papers of the selected printer; the built-in table when the printer reports none. Main thread only.
class TPaperSize {
public:
    explicit TPaperSize(TPrinter& owner) : m_owner(owner) {}

    // Names of the selected printer's papers, rebuilt when the selection changed.
    const std::vector<std::string>& SupportedPapers();
    std::string PaperName();
    // Throws EPrinter "Paper \"%s\" not supported!" for a name not in SupportedPapers (paper unchanged).
    void SetPaperName(const std::string& name);
    // Rectangles of a paper. Throws EPrinter "Paper \"%s\" not supported!" or
    // "The paper \"%s\" has no defined rectangle!".
    TPaperItem PaperRect(const std::string& name);
    TPaperItem PaperRect() { return PaperRect(PaperName()); }
    std::string DefaultPaperName();

private:
    bool UsesBuiltIn();

    TPrinter& m_owner;
    std::vector<std::string> m_papers;
    int m_papersPrinterIndex = -2;
    std::string m_papersPrinterName;
    bool m_builtIn = false;
    int m_builtInIndex = 0;
};

// The printer device: lists the printers, selects one, keeps its job options and produces raw or
// canvas documents. Raw and canvas modes are exclusive. Main thread only; no lock of its own.
// A back end overrides the protected Do... operations; its destructor calls BeginDestroy() first.
class TPrinter {
public:
    TPrinter();
    virtual ~TPrinter();
    TPrinter(const TPrinter&) = delete;
    TPrinter& operator=(const TPrinter&) = delete;

    // The printers' names, the default printer first; built on first use and kept until Refresh
    // or the next selection of the default printer, which read the list anew.
    const std::vector<std::string>& Printers();
    // The selected index; 0 when none is selected and printers exist, else -1.
    int PrinterIndex();
    // -1 selects the default printer. Throws EPrinter "Printer is printing", "No printers defined!",
    // "Printer index out of range!", or what SelectPrinter throws.
    void SetPrinterIndex(int index);
    // Empty name: the default printer ("Unable to set default printer!" when it cannot be opened, the
    // previous selection restored). Other names: "Printer \"%s\" doesn't exist." when not listed.
    void SelectPrinter(const std::string& name);
    std::string PrinterName();
    // Rebuilds the printer and font lists and reselects the printer selected before (the default
    // printer when it is gone). Throws EPrinter "Printer is printing".
    void Refresh();

    int Copies();
    // Values below 1 become 1. Throws EPrinter "Printer is printing", "No printers found.".
    void SetCopies(int copies);
    // 0 portrait, 1 landscape.
    int Orientation();
    // Codes 0 and 2 portrait, 1 and 3 landscape; allowed while a document is open (from the next page).
    void SetOrientation(int code);
    TDuplexOption Duplex();
    void SetDuplex(TDuplexOption duplex);
    TDuplexOption GetDefaultDuplex() { return DoGetDefaultDuplex(); }
    // Whether the selected printer can print on both sides; false when none is selected.
    bool DuplexSupported() { return DoGetDuplexSupported(); }
    TPaperSize& PaperSize();
    std::string BinName();
    // Throws EPrinter "Printer is printing".
    void SetBinName(const std::string& name);
    // The trays of the selected printer, read anew on every call.
    const std::vector<std::string>& Bins();
    void RestoreDefaultBin() { DoSetBinName(DoGetDefaultBinName()); }

    bool RawMode() const { return m_rawMode; }
    // Throws EPrinter "Printer is printing" when the mode would change during a document.
    void SetRawMode(bool rawMode);
    bool Printing() const { return m_printing; }
    bool Aborted() const { return m_aborted; }
    int PageNumber() const { return m_pageNumber; }
    // Throws EPrinter "Canvas not allowed in Raw Mode".
    TPrinterCanvas& Canvas();
    const std::vector<std::string>& Fonts();

    int XDPI() { return GetXDPI(); }
    int YDPI() { return GetYDPI(); }
    // Size of the current paper's printable area in device pixels; 0 without printers.
    int PageWidth();
    int PageHeight();
    TPrinterKind PrinterType() { return GetPrinterType(); }
    TPrinterStatus PrinterState() { return GetPrinterState(); }
    bool CanPrint() { return GetCanPrint(); }
    bool CanRenderCopies() { return GetCanRenderCopies(); }

    // The longest the spooler may keep any one request waiting (an answer, or room for the next
    // part of a document); past it the request fails with the back end's time-out error.
    std::chrono::milliseconds SpoolerTimeout() const { return m_spoolerTimeout; }
    void SetSpoolerTimeout(std::chrono::milliseconds timeout) { m_spoolerTimeout = timeout; }

    // The document name shown in the spooler.
    const std::string& Title() const { return m_title; }
    void SetTitle(std::string title) { m_title = std::move(title); }
    // Non-empty: the document is written to this file instead of the spooler.
    const std::string& OutputFileName() const { return m_outputFileName; }
    void SetOutputFileName(std::string fileName) { m_outputFileName = std::move(fileName); }

    // Starts a document and its first page. Throws EPrinter "Printer is printing" and back-end failures.
    void BeginDoc();
    // Ends the current page and begins the next. Throws EPrinter "Printer is not printing".
    void NewPage();
    void BeginPage();
    void EndPage();
    // Ends the last page and the document; the spooler job id, 0 when none is known.
    // Throws EPrinter "Printer is not printing" and submission failures (the document is closed then).
    std::uint32_t EndDoc();
    // Abandons the open document; nothing is submitted. Throws EPrinter "Printer is not printing".
    void Abort();
    // Raw mode only: sends bytes into the open document; false when they were not taken.
    // Throws EPrinter "Printer is not in Raw Mode".
    bool Write(const void* data, std::size_t count, std::size_t& written);
    // Outside a document: hands the file at `path` to the selected printer as it is, one spooler
    // job of one copy with the printer's other options, typed by the spooler when `format` is
    // empty. Returns the job id. Throws EPrinter "Printer is printing", the spooler's refusal
    // (EPrinterFormat for a type its filters cannot print) and "Printer cannot print files as they are"
    // for a back end without spooler.
    std::uint32_t SubmitFile(const std::string& path, const std::string& format = {});

protected:
    // Back-end contract.
    virtual void DoStartDocument() {}
    virtual void DoNextPage() {}
    virtual void DoStartPage() {}
    virtual void DoEndPage() {}
    virtual std::uint32_t DoEndDocument(bool aborted);
    virtual void DoAbortDocument() {}
    virtual void DoResetPrinters();
    virtual void DoEnumPrinters(std::vector<std::string>& printers);
    virtual void DoEnumFonts(std::vector<std::string>& fonts);
    virtual void DoEnumPapers(std::vector<std::string>& papers);
    virtual void DoEnumBins(std::vector<std::string>& bins);
    virtual void DoInitialize() {}
    // The printer's index in the list after opening it, or -1.
    virtual int DoSelectPrinter(const std::string& name);
    virtual int DoGetCopies();
    virtual void DoSetCopies(int copies);
    virtual int DoGetOrientation();
    virtual void DoSetOrientation(int code);
    virtual std::string DoGetDefaultPaperName();
    virtual std::string DoGetPaperName();
    virtual void DoSetPaperName(const std::string& name);
    virtual std::string DoGetDefaultBinName();
    virtual std::string DoGetBinName();
    virtual TDuplexOption DoGetDefaultDuplex() { return TDuplexOption::doSimplex; }
    virtual bool DoGetDuplexSupported() { return false; }
    virtual void DoSetBinName(const std::string& name);
    // Fills the paper's rectangles; negative when it has none.
    virtual int DoGetPaperRect(const std::string& name, TPaperItem& item);
    virtual TPrinterStatus GetPrinterState() { return TPrinterStatus::stUndefined; }
    virtual void DoDestroy() {}
    virtual TDuplexOption DoGetDuplex() { return TDuplexOption::doSimplex; }
    virtual void DoSetDuplex(TDuplexOption duplex);
    virtual TPrinterKind GetPrinterType() { return TPrinterKind::pkLocal; }
    virtual bool GetCanPrint() { return true; }
    virtual bool GetCanRenderCopies() { return true; }
    virtual int GetXDPI() { return 1; }
    virtual int GetYDPI() { return 1; }
    virtual void RawModeChanging() {}
    virtual void PrinterSelected() {}
    virtual std::unique_ptr<TPrinterCanvas> CreateCanvas();
    virtual bool DoWrite(const void* data, std::size_t count, std::size_t& written);
    virtual std::uint32_t DoSubmitFile(const std::string& path, const std::string& format);

    // For back ends: the destroying flag is set and an open document aborted; call first in the destructor.
    void BeginDestroy();
    bool Destroying() const { return m_destroying; }
    // The canvas when it exists, else null.
    TPrinterCanvas* CanvasIfCreated() const { return m_canvas.get(); }
    // The selected index without building the list; -1 when none is selected.
    int SelectedIndex() const { return m_printerIndex; }
    // A debug line (written to the standard log).
    void DebugLine(const std::string& text);

private:
    friend class TPaperSize;

    void CheckPrinting(bool expected);
    void SelectDefaultPrinter();

    std::unique_ptr<TPrinterCanvas> m_canvas;
    std::string m_outputFileName;
    std::vector<std::string> m_fonts;
    int m_pageNumber = 0;
    std::vector<std::string> m_printers;
    int m_printerIndex = -1;
    std::string m_title;
    std::unique_ptr<TPaperSize> m_paperSize;
    std::vector<std::string> m_bins;
    bool m_printing = false;
    bool m_aborted = false;
    bool m_destroying = false;
    bool m_printersValid = false;
    bool m_fontsValid = false;
    bool m_rawMode = false;
    std::chrono::milliseconds m_spoolerTimeout = std::chrono::seconds(30);
};

// The process-wide printer device (the CUPS back end), created on first use and freed at exit.
// Main thread only.
TPrinter& Printer();

} // namespace vlpt
