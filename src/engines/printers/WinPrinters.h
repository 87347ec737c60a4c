// TWinPrinter: the Windows back end of the printer device layer, on winspool and GDI.
#pragma once

#include "engines/printers/ArboPrinters.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The handle types of windows.h, declared as it declares them, so this header needs no windows.h.
struct HDC__;
typedef struct HDC__* HDC;

namespace vlpt {

class TWinPrinter;

// The canvas of a GDI document: its handle is the printer's device context. Main thread only.
class TWinPrinterCanvas : public TPrinterCanvas {
public:
    explicit TWinPrinterCanvas(TWinPrinter& printer);

    // The device context of the open document. Throws EPrinter "Printer is in Raw Mode" in raw
    // mode, "Printer is not printing" outside a document.
    HDC DeviceContext() const;
    // Called by the back end when it creates or drops its device context.
    void Bind(HDC dc) { m_dc = dc; }

private:
    TWinPrinter& m_printer;
    HDC m_dc = nullptr;
};

// Main thread only, like TPrinter. One record per installed printer keeps that printer's working
// device mode, filled from the driver when the printer is selected and changed by the option
// setters; raw documents go through the spooler's printer handle, canvas documents through a
// device context made from the working device mode.
class TWinPrinter : public TPrinter {
public:
    TWinPrinter();
    ~TWinPrinter() override;

    // The spooler's job id of the open document, 0 when none is known.
    std::uint32_t JobId() const { return m_jobId; }
    // The raw bytes of the selected printer's working device mode (a DEVMODEW); empty when the
    // printer gave none. For checks of what the setters wrote.
    std::vector<unsigned char> WorkingDevMode();

protected:
    void DoStartDocument() override;
    void DoNextPage() override;
    void DoStartPage() override;
    void DoEndPage() override;
    std::uint32_t DoEndDocument(bool aborted) override;
    void DoAbortDocument() override;
    void DoResetPrinters() override;
    void DoEnumPrinters(std::vector<std::string>& printers) override;
    void DoEnumFonts(std::vector<std::string>& fonts) override;
    void DoEnumPapers(std::vector<std::string>& papers) override;
    void DoEnumBins(std::vector<std::string>& bins) override;
    int DoSelectPrinter(const std::string& name) override;
    int DoGetCopies() override;
    void DoSetCopies(int copies) override;
    int DoGetOrientation() override;
    void DoSetOrientation(int code) override;
    std::string DoGetDefaultPaperName() override;
    std::string DoGetPaperName() override;
    void DoSetPaperName(const std::string& name) override;
    std::string DoGetDefaultBinName() override;
    std::string DoGetBinName() override;
    TDuplexOption DoGetDefaultDuplex() override;
    bool DoGetDuplexSupported() override;
    void DoSetBinName(const std::string& name) override;
    int DoGetPaperRect(const std::string& name, TPaperItem& item) override;
    TPrinterStatus GetPrinterState() override;
    void DoDestroy() override;
    TDuplexOption DoGetDuplex() override;
    void DoSetDuplex(TDuplexOption duplex) override;
    TPrinterKind GetPrinterType() override;
    bool GetCanPrint() override;
    bool GetCanRenderCopies() override;
    int GetXDPI() override;
    int GetYDPI() override;
    void RawModeChanging() override;
    void PrinterSelected() override;
    std::unique_ptr<TPrinterCanvas> CreateCanvas() override;
    bool DoWrite(const void* data, std::size_t count, std::size_t& written) override;

private:
    friend class TWinPrinterCanvas;
    struct TPrinterDevice;
    // Names with their driver numbers, as DeviceCapabilitiesW lists papers and trays.
    struct TNumberedNames {
        std::string Printer;
        std::vector<std::string> Names;
        std::vector<int> Numbers;
    };
    enum class THandleKind { None, DeviceContext };

    TPrinterDevice* SelectedDevice();
    void EnsurePrinterHandle();
    HDC DeviceContext();
    void CreateDeviceContext();
    void DropDeviceContext();
    // After a device mode change: the open document's context takes it at once (ResetDCW),
    // otherwise the context is dropped so that the next use is made from the new mode.
    void ApplyDevModeChange(bool resetWhilePrinting);
    void ClosePrinterHandle();
    const TNumberedNames& Papers();
    const TNumberedNames& Trays();
    // The `count` names of capability `namesKind` (slots of `nameChars` characters) with the
    // numbers of `numbersKind`; throws EPrinter with `numbersError` when no numbers come.
    static TNumberedNames ListNumbered(const TPrinterDevice& device, int namesKind, int numbersKind,
                                       std::size_t nameChars, int count, const char* numbersError);

    std::vector<std::unique_ptr<TPrinterDevice>> m_devices;
    THandleKind m_handleKind = THandleKind::None;
    HDC m_dc = nullptr;
    void* m_printerHandle = nullptr;
    std::uint32_t m_jobId = 0;
    bool m_pageOpen = false;
    TNumberedNames m_papers;
    TNumberedNames m_trays;
};

} // namespace vlpt
