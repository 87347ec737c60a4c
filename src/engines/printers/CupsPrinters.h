// TCupsPrinter: the Linux back end of the printer device layer, on CUPS and cairo.
#pragma once

#include "engines/printers/ArboPrinters.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vlpt {

class TCupsCanvasDocument;
class TCupsRawDocument;

// Main thread only, like TPrinter. Talks to the server of CUPS_SERVER (else the local default).
// Each printer keeps its working options (copies, orientation, paper, tray, sides), filled from the
// queue's defaults when it is opened and changed by the setters; documents carry them as job options.
class TCupsPrinter : public TPrinter {
public:
    TCupsPrinter();
    ~TCupsPrinter() override;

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
    bool GetCanRenderCopies() override;
    bool GetCanPrint() override;
    int GetXDPI() override;
    int GetYDPI() override;
    bool DoWrite(const void* data, std::size_t count, std::size_t& written) override;
    std::uint32_t DoSubmitFile(const std::string& path, const std::string& format) override;

private:
    struct TDevice;

    TDevice* SelectedDevice();
    TDevice* FindDevice(const std::string& name);
    void LoadDevice(TDevice& device);
    std::uint32_t SubmitCanvasDocument(TDevice& device, int fd);
    std::uint32_t SubmitDocument(TDevice& device, int fd, const char* format, int copies);

    std::vector<std::unique_ptr<TDevice>> m_devices;
    // The open document, of one kind or the other.
    std::unique_ptr<TCupsRawDocument> m_raw;
    std::unique_ptr<TCupsCanvasDocument> m_canvas;
};

} // namespace vlpt
