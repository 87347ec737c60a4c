// The Windows back end: the printer list and device modes from winspool, papers and trays from the
// driver's capabilities, raw documents through the spooler, canvas documents through GDI.
#include "engines/printers/WinPrinters.h"

#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace vlpt {

namespace {

constexpr short kPortrait = DMORIENT_PORTRAIT;
constexpr short kLandscape = DMORIENT_LANDSCAPE;

// Field widths of the lists DeviceCapabilitiesW fills, in wide characters.
constexpr std::size_t kPaperNameChars = 64;
constexpr std::size_t kBinNameChars = 24;
// The name fields of DEVMODEW hold 32 characters with the terminator, so reading at most 31 stays
// inside the field even when a driver left the terminator out.
constexpr std::size_t kDeviceNameChars = 31;
constexpr std::size_t kProfileChars = 512;

// Converts UTF-8 to UTF-16 in two calls, the first to measure and the second to fill. The length
// is passed explicitly, so no terminator is counted in the result. An empty text returns early
// because the system call treats a length of 0 as an error.
std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// Converts up to the first null character or `maxChars`, whichever comes first. The limit is what
// makes it fit for the fixed-width fields of the driver lists, where a name that fills its field
// has no terminator. Null and empty texts give an empty string.
std::string Narrow(const wchar_t* text, std::size_t maxChars = std::wstring::npos, UINT codePage = CP_UTF8)
{
    if (!text)
        return {};
    std::size_t length = 0;
    while (length < maxChars && text[length])
        ++length;
    if (length == 0)
        return {};
    const int size = WideCharToMultiByte(codePage, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, text, static_cast<int>(length), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// The system's ANSI code page form of a UTF-8 text, for the calls that take ANSI texts.
std::string Ansi(const std::string& text)
{
    // The way leads through UTF-16, since Windows has no direct conversion between two code pages.
    // Characters the ANSI code page lacks are replaced, so the result may not convert back to the
    // same text.
    const std::wstring wide = Wide(text);
    return Narrow(wide.c_str(), wide.size(), CP_ACP);
}

// The system's text for an error code, without the line break it ends with.
std::string ErrorText(DWORD code)
{
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the buffer argument, hence the cast. The memory belongs to this function and is
    // released with LocalFree once copied.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? Narrow(buffer, length) : std::string();
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // A code without a system text still gives a readable message, for example "Error 1234".
    if (text.empty())
        text = "Error " + std::to_string(code);
    return text;
}

std::string LastErrorText()
{
    return ErrorText(GetLastError());
}

// "<prefix><code>, (<text>)" for the capability failures.
std::string CapabilityError(const char* prefix)
{
    // The code is read before anything else, because the calls that build the message can
    // overwrite the thread's last error.
    const DWORD code = GetLastError();
    return std::string(prefix) + std::to_string(code) + ", (" + ErrorText(code) + ")";
}

// The duplex value of the device mode for an option; "turned" is a page that is not portrait.
short DuplexValue(TDuplexOption option, bool turned)
{
    // The device mode names the flip by the sheet's axis, not by its edge: vertical binds a
    // portrait page on its long edge but a landscape page on its short one, so a turned page swaps
    // the two values. Every other option, doDefault included, gives simplex; DoSetDuplex therefore
    // resolves doDefault first.
    switch (option) {
    case TDuplexOption::doDuplexLongEdge:
        return turned ? DMDUP_HORIZONTAL : DMDUP_VERTICAL;
    case TDuplexOption::doDuplexShortEdge:
        return turned ? DMDUP_VERTICAL : DMDUP_HORIZONTAL;
    default:
        return DMDUP_SIMPLEX;
    }
}

TDuplexOption DuplexOption(int value, bool turned)
{
    // The inverse of DuplexValue for the same `turned`. An unset value of 0 reads as simplex.
    switch (value) {
    case DMDUP_VERTICAL:
        return turned ? TDuplexOption::doDuplexShortEdge : TDuplexOption::doDuplexLongEdge;
    case DMDUP_HORIZONTAL:
        return turned ? TDuplexOption::doDuplexLongEdge : TDuplexOption::doDuplexShortEdge;
    default:
        return TDuplexOption::doSimplex;
    }
}

// The system default printer's name; empty when there is none.
std::string DefaultPrinterName()
{
    // Looked up at run time: systems before it name the default only in the profile.
    using TGetDefaultPrinterW = BOOL(WINAPI*)(LPWSTR, LPDWORD);
    HMODULE winspool = LoadLibraryW(L"winspool.drv");
    auto getDefault = winspool ? reinterpret_cast<TGetDefaultPrinterW>(
                                     reinterpret_cast<void*>(GetProcAddress(winspool, "GetDefaultPrinterW")))
                               : nullptr;
    std::string name;
    if (getDefault) {
        DWORD size = 0;
        // The first call has no buffer and only reports the size needed, terminator included; a
        // size of 0 means there is no default printer.
        getDefault(nullptr, &size);
        if (size > 0) {
            std::wstring buffer(size, L'\0');
            if (getDefault(buffer.data(), &size))
                name = Narrow(buffer.c_str());
        }
    } else {
        // The profile entry has the form "name,driver,port", and only the part before the first
        // comma is kept: "Office,winspool,Ne00:" gives "Office". The buffer is first cut at its
        // terminator so that the search does not run over the padding.
        std::wstring device(kProfileChars, L'\0');
        GetProfileStringW(L"windows", L"device", L"", device.data(), static_cast<DWORD>(device.size()));
        device.resize(std::wcslen(device.c_str()));
        name = Narrow(device.substr(0, device.find(L',')).c_str());
    }
    // The library is released only after the last use of `getDefault`, whose address is not valid
    // once it is unloaded.
    if (winspool)
        FreeLibrary(winspool);
    return name;
}

// printf's "%s" and "%d" filled in order, for the back end's fixed message forms.
std::string Format(const char* format, std::initializer_list<std::string> values)
{
    std::string text;
    auto value = values.begin();
    for (const char* p = format; *p; ++p) {
        // Both placeholders take the next text as it is, so numbers must be passed as strings.
        // "DC=%d \"%s\"" with "0" and "A" gives DC=0 "A". When the values run out, the remaining
        // placeholders are copied unchanged.
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd') && value != values.end()) {
            text += *value++;
            ++p;
        } else {
            text += *p;
        }
    }
    return text;
}

} // namespace

// One entry of the printer list. The Default fields are taken when the list is read and stay 0 or
// empty when the spooler gives no device mode; the setters change only the working device mode in
// the buffer.
struct TWinPrinter::TPrinterDevice {
    std::string Name;
    std::string Driver;
    std::string Device;
    std::string Port;
    std::string DefaultPaperName;
    short DefaultPaper = 0;
    short DefaultBin = 0;
    short DefaultDuplex = 0;
    // The working DEVMODEW, as the driver sized it; empty until the printer is selected.
    std::vector<unsigned char> DevModeBuffer;

    DEVMODEW* DevMode()
    {
        // Null until a selection has filled the buffer, so callers test it. The pointer leads into
        // the vector and must not be kept across a new selection, which assigns the buffer again.
        return DevModeBuffer.empty() ? nullptr : reinterpret_cast<DEVMODEW*>(DevModeBuffer.data());
    }
};

// ---- TWinPrinterCanvas

TWinPrinterCanvas::TWinPrinterCanvas(TWinPrinter& printer) : TPrinterCanvas(printer), m_printer(printer) {}

// Gives the context only while a canvas document is being printed. The other cases throw rather
// than return null, so drawing outside a document is reported at once.
HDC TWinPrinterCanvas::DeviceContext() const
{
    if (m_printer.RawMode())
        throw EPrinter("Printer is in Raw Mode");
    if (!m_printer.Printing() || !m_dc)
        throw EPrinter("Printer is not printing");
    return m_dc;
}

// ---- TWinPrinter

TWinPrinter::TWinPrinter() = default;

TWinPrinter::~TWinPrinter()
{
    // Called here and not left to the base destructor: by then the object is no longer a
    // TWinPrinter and virtual calls would not reach overrides such as DoDestroy.
    BeginDestroy();
}

void TWinPrinter::DoDestroy()
{
    DropDeviceContext();
    m_devices.clear();
    ClosePrinterHandle();
}

std::vector<unsigned char> TWinPrinter::WorkingDevMode()
{
    TPrinterDevice* device = SelectedDevice();
    // The caller gets a copy of the bytes, so changing it does not change the printer's settings.
    // It is empty when no printer is selected.
    return device ? device->DevModeBuffer : std::vector<unsigned char>();
}

TWinPrinter::TPrinterDevice* TWinPrinter::SelectedDevice()
{
    // The first use selects a printer if none is: index 0, where DoEnumPrinters puts the default
    // one. This must not happen during a document or while the object is being destroyed.
    if (SelectedIndex() < 0 && !Printers().empty() && !Printing() && !Destroying())
        SetPrinterIndex(0);
    // The index is read again because the selection above may have failed. The pointer returned
    // belongs to m_devices and ends when the list is reset or read again.
    const int index = SelectedIndex();
    if (index < 0 || index >= static_cast<int>(m_devices.size()))
        return nullptr;
    return m_devices[static_cast<std::size_t>(index)].get();
}

void TWinPrinter::ClosePrinterHandle()
{
    if (m_printerHandle)
        ClosePrinter(static_cast<HANDLE>(m_printerHandle));
    // Clearing the handle makes a second call do nothing and tells EnsurePrinterHandle and DoWrite
    // that the printer is closed.
    m_printerHandle = nullptr;
}

// Reopens the selected printer when its handle was closed (a raw document that failed to start).
void TWinPrinter::EnsurePrinterHandle()
{
    if (m_printerHandle)
        return;
    // This may select the first printer, which opens the handle on its own. Only when a printer
    // was already selected and its handle is still missing is it opened again by name.
    SelectedDevice();
    if (!m_printerHandle && SelectedIndex() >= 0)
        DoSelectPrinter(PrinterName());
    if (!m_printerHandle)
        throw EPrinter("Printer handle not defined");
}

// ---- the list and the selection

void TWinPrinter::DoResetPrinters()
{
    DropDeviceContext();
    m_devices.clear();
    // The paper list is a cache for one printer and would otherwise outlive the list it was read
    // with.
    m_papers = {};
    TPrinter::DoResetPrinters();
}

void TWinPrinter::DoEnumPrinters(std::vector<std::string>& printers)
{
    // Fills the names and m_devices side by side. SelectedDevice uses the selected index directly
    // on m_devices, so each insertion must be made at the same place in both.
    m_devices.clear();
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    // This call fails by design and only reports the number of bytes needed; 0 means there is
    // nothing to list.
    EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
    if (needed == 0)
        return;
    std::vector<unsigned char> buffer(needed);
    if (!EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &count))
        return;
    const std::string defaultName = DefaultPrinterName();
    // The structures and the texts they point to share `buffer`, so everything kept beyond this
    // function is copied out of it.
    const auto* entries = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
        const PRINTER_INFO_2W& entry = entries[i];
        auto device = std::make_unique<TPrinterDevice>();
        device->Name = Narrow(entry.pPrinterName);
        device->Driver = Narrow(entry.pDriverName);
        device->Port = Narrow(entry.pPortName);
        // The spooler may give no device mode for a printer; its defaults then stay 0.
        if (const DEVMODEW* mode = entry.pDevMode) {
            device->Device = Narrow(mode->dmDeviceName, kDeviceNameChars);
            device->DefaultPaperName = Narrow(mode->dmFormName, kDeviceNameChars);
            device->DefaultPaper = mode->dmPaperSize;
            device->DefaultBin = mode->dmDefaultSource;
            device->DefaultDuplex = mode->dmDuplex;
        }
        // The default printer is always index 0, whatever the enumeration order.
        const bool isDefault = !defaultName.empty() && device->Name == defaultName;
        // Both lists get the entry at the front. With A, B and C enumerated and B the default,
        // both end as B, A, C.
        if (isDefault) {
            printers.insert(printers.begin(), device->Name);
            m_devices.insert(m_devices.begin(), std::move(device));
        } else {
            printers.push_back(device->Name);
            m_devices.push_back(std::move(device));
        }
    }
}

int TWinPrinter::DoSelectPrinter(const std::string& name)
{
    if (Destroying())
        return -1;
    int index = -1;
    for (std::size_t i = 0; i < m_devices.size(); ++i)
        if (m_devices[i]->Name == name)
            index = static_cast<int>(i);
    if (index < 0)
        return -1;
    TPrinterDevice& device = *m_devices[static_cast<std::size_t>(index)];

    // The old context and handle go before the new printer is opened, so when OpenPrinterW fails
    // neither of them still refers to the earlier printer.
    DropDeviceContext();
    ClosePrinterHandle();
    std::wstring wideName = Wide(name);
    HANDLE handle = nullptr;
    if (!OpenPrinterW(wideName.data(), &handle, nullptr))
        throw EPrinter("OpenPrinter exception : " + LastErrorText());
    // The handle is stored before the driver is asked for its settings, so it is owned and will be
    // closed even when the steps below fail.
    m_printerHandle = handle;
    m_papers = {};

    // Asked with mode 0, the driver returns the size of its device mode. That can exceed
    // sizeof(DEVMODEW), because private driver data follows the public part, so the buffer must be
    // sized by this answer.
    const LONG size = DocumentPropertiesW(nullptr, handle, wideName.data(), nullptr, nullptr, 0);
    device.DevModeBuffer.assign(size > 0 ? static_cast<std::size_t>(size) : 0, 0);
    // The second call fills the buffer with the driver's settings. If either call fails the buffer
    // is emptied, so DevMode answers null instead of pointing at zeroed data.
    if (size <= 0 || DocumentPropertiesW(nullptr, handle, wideName.data(), device.DevMode(), nullptr,
                                         DM_OUT_BUFFER) != IDOK) {
        device.DevModeBuffer.clear();
        return -1;
    }
    return index;
}

void TWinPrinter::PrinterSelected()
{
    // A raw printer writes through the spooler handle and needs no context.
    if (!RawMode() && !Destroying())
        CreateDeviceContext();
}

void TWinPrinter::RawModeChanging()
{
    // Leaving canvas mode: raw documents have no use for the context.
    if (!RawMode())
        DropDeviceContext();
}

// ---- the device context

void TWinPrinter::CreateDeviceContext()
{
    // Dropping the old context first also sets the handle kind to None, so an exception below
    // leaves a state that DeviceContext will try to build again.
    DropDeviceContext();
    TPrinterDevice* device = SelectedDevice();
    if (!device)
        return;
    // This can be null when the driver gave no settings; CreateDCW then uses the driver's
    // defaults.
    const DEVMODEW* mode = device->DevMode();
    const std::wstring name = Wide(device->Name);
    const std::wstring driver = Wide(device->Driver);
    HDC dc = nullptr;
    try {
        // The name the spooler knows first; some drivers answer only to their own name.
        dc = CreateDCW(nullptr, name.c_str(), nullptr, mode);
        // Each further attempt is made only while there is no context: the printer's name without
        // and with the spooler as driver, then the driver's name in the same two ways.
        if (!dc)
            dc = CreateDCW(L"WINSPOOL", name.c_str(), nullptr, mode);
        if (!dc)
            dc = CreateDCW(nullptr, driver.c_str(), nullptr, mode);
        if (!dc)
            dc = CreateDCW(L"WINSPOOL", driver.c_str(), nullptr, mode);
    } catch (const std::exception& e) {
        throw EPrinter(Format("CreateDC Exception:\"%s\" (Error:\"%s\", DC=%d Driver=\"%s\" Device=\"%s\" Port=\"%s\")",
                              {e.what(), LastErrorText(), std::to_string(reinterpret_cast<std::intptr_t>(dc)),
                               device->Driver, device->Name, device->Port}));
    }
    if (!dc)
        throw EPrinter(Format("Invalid printer (Error:%s, DC=%d Driver=\"%s\" Device=\"%s\" Port=\"%s\")",
                              {LastErrorText(), "0", device->Driver, device->Name, device->Port}));
    m_dc = dc;
    m_handleKind = THandleKind::DeviceContext;
    // A canvas that already exists must be given the new context, since the one it was bound to
    // has been deleted. The cast holds because CreateCanvas makes only TWinPrinterCanvas objects.
    if (auto* canvas = static_cast<TWinPrinterCanvas*>(CanvasIfCreated()))
        canvas->Bind(m_dc);
}

void TWinPrinter::DropDeviceContext()
{
    if (m_dc)
        DeleteDC(m_dc);
    m_dc = nullptr;
    m_handleKind = THandleKind::None;
    // The canvas is unbound too; otherwise it would go on using a handle that no longer exists.
    if (auto* canvas = static_cast<TWinPrinterCanvas*>(CanvasIfCreated()))
        canvas->Bind(nullptr);
}

HDC TWinPrinter::DeviceContext()
{
    // The context is built on demand. Setters only drop it after changing the device mode, and the
    // next call here creates one with the new settings.
    if (m_handleKind != THandleKind::DeviceContext)
        CreateDeviceContext();
    return m_dc;
}

void TWinPrinter::ApplyDevModeChange(bool resetWhilePrinting)
{
    // An open document must keep its context, because deleting it would lose the job. The change
    // is passed to it with ResetDCW when the caller asks for that; otherwise it waits in the
    // device mode.
    if (Printing()) {
        if (resetWhilePrinting && m_dc && !RawMode())
            if (TPrinterDevice* device = SelectedDevice(); device && device->DevMode())
                ResetDCW(m_dc, device->DevMode());
        return;
    }
    // Nothing is rebuilt here, so several changes in a row cost one new context at the next use.
    DropDeviceContext();
}

std::unique_ptr<TPrinterCanvas> TWinPrinter::CreateCanvas()
{
    auto canvas = std::make_unique<TWinPrinterCanvas>(*this);
    // The context may still be null at this point; CreateDeviceContext binds the canvas once there
    // is one.
    canvas->Bind(m_dc);
    return canvas;
}

// ---- options

int TWinPrinter::DoGetCopies()
{
    TPrinterDevice* device = SelectedDevice();
    const DEVMODEW* mode = device ? device->DevMode() : nullptr;
    // A missing device mode or a count left at 0 both mean one copy.
    return mode && mode->dmCopies != 0 ? mode->dmCopies : 1;
}

void TWinPrinter::DoSetCopies(int copies)
{
    TPrinterDevice* device = SelectedDevice();
    DEVMODEW* mode = device ? device->DevMode() : nullptr;
    if (!mode || copies <= 0)
        return;
    // During a document the count is only stored, and the open context is not reset to it.
    if (!Printing())
        DropDeviceContext();
    // The field is a signed 16-bit number, so the count is capped: 40000 is stored as 32767
    // instead of turning negative.
    mode->dmCopies = static_cast<short>(std::min(copies, 32767));
}

int TWinPrinter::DoGetOrientation()
{
    TPrinterDevice* device = SelectedDevice();
    const DEVMODEW* mode = device ? device->DevMode() : nullptr;
    // Only 0 and 1 come back, although the setter takes more codes: 3 is stored as landscape and
    // reads as 1, 2 is stored as portrait and reads as 0.
    return mode && mode->dmOrientation == kLandscape ? 1 : 0;
}

void TWinPrinter::DoSetOrientation(int code)
{
    TPrinterDevice* device = SelectedDevice();
    DEVMODEW* mode = device ? device->DevMode() : nullptr;
    if (!mode)
        return;
    mode->dmOrientation = code == 1 || code == 3 ? kLandscape : kPortrait;
    ApplyDevModeChange(true);
}

TWinPrinter::TNumberedNames TWinPrinter::ListNumbered(const TPrinterDevice& device, int namesKind, int numbersKind,
                                                      std::size_t nameChars, int count, const char* numbersError)
{
    const std::wstring name = Wide(device.Name);
    const std::wstring port = Wide(device.Port);
    // The driver writes `count` cells of `nameChars` characters and is told no buffer size, so
    // both must match the queried list: the count from a call for the same kind, the width fixed
    // by that kind.
    std::vector<wchar_t> names(static_cast<std::size_t>(count) * nameChars, L'\0');
    DeviceCapabilitiesW(name.c_str(), port.c_str(), static_cast<WORD>(namesKind), names.data(), nullptr);
    std::vector<WORD> numbers(static_cast<std::size_t>(count), 0);
    const int numbered = DeviceCapabilitiesW(name.c_str(), port.c_str(), static_cast<WORD>(numbersKind),
                                             reinterpret_cast<wchar_t*>(numbers.data()), nullptr);
    // Names without numbers are of no use, since the device mode stores the number; the caller's
    // prefix says which list failed.
    if (numbered < 1)
        throw EPrinter(CapabilityError(numbersError));
    TNumberedNames list;
    list.Printer = device.Name;
    for (int i = 0; i < count; ++i) {
        // Name i starts at i * nameChars, so with 64 characters a paper the third name starts at
        // 128.
        list.Names.push_back(Narrow(names.data() + static_cast<std::size_t>(i) * nameChars, nameChars));
        // When the driver gives fewer numbers than names the rest become 0, which keeps the two
        // lists equally long and lets callers use one index for both.
        list.Numbers.push_back(i < numbered ? numbers[static_cast<std::size_t>(i)] : 0);
    }
    return list;
}

const TWinPrinter::TNumberedNames& TWinPrinter::Papers()
{
    const std::string printer = PrinterName();
    // The list is read again when the printer has changed or nothing is cached. DoEnumPapers
    // stores its result in m_papers, which is what is returned; the local names are only there to
    // satisfy its signature.
    if (m_papers.Printer != printer || m_papers.Names.empty()) {
        m_papers = {};
        std::vector<std::string> names;
        DoEnumPapers(names);
    }
    return m_papers;
}

void TWinPrinter::DoEnumPapers(std::vector<std::string>& papers)
{
    EnsurePrinterHandle();
    TPrinterDevice* device = SelectedDevice();
    if (!device)
        return;
    const std::wstring name = Wide(device->Name);
    const std::wstring port = Wide(device->Port);
    const int count = DeviceCapabilitiesW(name.c_str(), port.c_str(), DC_PAPERNAMES, nullptr, nullptr);
    // A printer without papers is an error here, whereas DoEnumBins accepts one without trays.
    if (count < 1)
        throw EPrinter(CapabilityError("DoEnumPapers<DC_PAPERNAMES> error : "));
    TNumberedNames list = ListNumbered(*device, DC_PAPERNAMES, DC_PAPERS, kPaperNameChars, count, "DoEnumPapers<DC_PAPERS> error : ");
    // The names are copied out before the list is moved into the cache.
    papers = list.Names;
    m_papers = std::move(list);
}

std::string TWinPrinter::DoGetPaperName()
{
    TPrinterDevice* device = SelectedDevice();
    const DEVMODEW* mode = device ? device->DevMode() : nullptr;
    const TNumberedNames& papers = Papers();
    // The paper's number decides first, then the form name if the list contains it. If neither is
    // found, the first paper stands in, so the result is empty only when the list is.
    if (mode) {
        for (std::size_t i = 0; i < papers.Numbers.size(); ++i)
            if (papers.Numbers[i] == mode->dmPaperSize)
                return papers.Names[i];
        const std::string form = Narrow(mode->dmFormName, kDeviceNameChars);
        if (std::find(papers.Names.begin(), papers.Names.end(), form) != papers.Names.end())
            return form;
    }
    return papers.Names.empty() ? std::string() : papers.Names.front();
}

std::string TWinPrinter::DoGetDefaultPaperName()
{
    TPrinterDevice* device = SelectedDevice();
    const TNumberedNames& papers = Papers();
    // The same search as in DoGetPaperName, but against the defaults kept when the printers were
    // listed, which later changes to the working device mode do not touch.
    if (device) {
        for (std::size_t i = 0; i < papers.Numbers.size(); ++i)
            if (papers.Numbers[i] == device->DefaultPaper)
                return papers.Names[i];
        if (std::find(papers.Names.begin(), papers.Names.end(), device->DefaultPaperName) != papers.Names.end())
            return device->DefaultPaperName;
    }
    return papers.Names.empty() ? std::string() : papers.Names.front();
}

void TWinPrinter::DoSetPaperName(const std::string& name)
{
    TPrinterDevice* device = SelectedDevice();
    DEVMODEW* mode = device ? device->DevMode() : nullptr;
    if (!mode)
        return;
    const TNumberedNames& papers = Papers();
    const auto found = std::find(papers.Names.begin(), papers.Names.end(), name);
    // An unknown name is ignored and the current paper stays.
    if (found == papers.Names.end())
        return;
    // The position in the names gives the number at the same position, which is what the driver
    // expects.
    mode->dmPaperSize = static_cast<short>(papers.Numbers[static_cast<std::size_t>(found - papers.Names.begin())]);
    ApplyDevModeChange(true);
}

const TWinPrinter::TNumberedNames& TWinPrinter::Trays()
{
    std::vector<std::string> names;
    // Unlike the papers, the trays are read from the driver at every call. The reference returned
    // leads to m_trays, which the next call overwrites.
    DoEnumBins(names);
    return m_trays;
}

void TWinPrinter::DoEnumBins(std::vector<std::string>& bins)
{
    // Cleared first, so that each early return or exception below leaves an empty list and not the
    // trays of an earlier printer.
    m_trays = {};
    EnsurePrinterHandle();
    TPrinterDevice* device = SelectedDevice();
    if (!device)
        return;
    const std::wstring name = Wide(device->Name);
    const std::wstring port = Wide(device->Port);
    const int count = DeviceCapabilitiesW(name.c_str(), port.c_str(), DC_BINNAMES, nullptr, nullptr);
    if (count < 0)
        throw EPrinter(CapabilityError("DoEnumBins<DC_BINNAMES> error : "));
    // No trays is a valid answer and leaves `bins` as it was; only a negative count is a failure.
    if (count == 0)
        return;
    m_trays = ListNumbered(*device, DC_BINNAMES, DC_BINS, kBinNameChars, count, "DoEnumBinss<DC_BINS> error : ");
    bins = m_trays.Names;
}

std::string TWinPrinter::DoGetBinName()
{
    TPrinterDevice* device = SelectedDevice();
    const DEVMODEW* mode = device ? device->DevMode() : nullptr;
    if (!mode)
        return {};
    const TNumberedNames& trays = Trays();
    for (std::size_t i = 0; i < trays.Numbers.size(); ++i)
        if (trays.Numbers[i] == mode->dmDefaultSource)
            return trays.Names[i];
    // There is no fallback as there is for papers: a source the driver does not list gives an
    // empty name.
    return {};
}

std::string TWinPrinter::DoGetDefaultBinName()
{
    TPrinterDevice* device = SelectedDevice();
    if (!device)
        return {};
    const TNumberedNames& trays = Trays();
    // Compares with the source kept when the printers were listed, not with the one now set.
    for (std::size_t i = 0; i < trays.Numbers.size(); ++i)
        if (trays.Numbers[i] == device->DefaultBin)
            return trays.Names[i];
    return {};
}

void TWinPrinter::DoSetBinName(const std::string& name)
{
    TPrinterDevice* device = SelectedDevice();
    DEVMODEW* mode = device ? device->DevMode() : nullptr;
    if (!mode)
        throw EPrinter("DoSetBinName error : unable to get current DevMode");
    const TNumberedNames& trays = Trays();
    const auto found = std::find(trays.Names.begin(), trays.Names.end(), name);
    if (found == trays.Names.end()) {
        // A name the driver does not list is left to the base class, and the device mode is not
        // touched.
        TPrinter::DoSetBinName(name);
        return;
    }
    // The tray is taken at the next document; an open one keeps the tray and context it started with.
    if (!Printing())
        DropDeviceContext();
    mode->dmDefaultSource = static_cast<short>(trays.Numbers[static_cast<std::size_t>(found - trays.Names.begin())]);
}

TDuplexOption TWinPrinter::DoGetDuplex()
{
    TPrinterDevice* device = SelectedDevice();
    const DEVMODEW* mode = device ? device->DevMode() : nullptr;
    // The stored value is read relative to the current orientation. Long edge set in landscape is
    // stored as DMDUP_HORIZONTAL and reads as short edge once the page is turned to portrait.
    return DuplexOption(mode ? mode->dmDuplex : 0, DoGetOrientation() != 0);
}

TDuplexOption TWinPrinter::DoGetDefaultDuplex()
{
    TPrinterDevice* device = SelectedDevice();
    return DuplexOption(device ? device->DefaultDuplex : 0, DoGetOrientation() != 0);
}

void TWinPrinter::DoSetDuplex(TDuplexOption duplex)
{
    TPrinterDevice* device = SelectedDevice();
    DEVMODEW* mode = device ? device->DevMode() : nullptr;
    if (!mode)
        return;
    // This has to be replaced by a real option first, because DuplexValue would turn doDefault
    // into simplex.
    if (duplex == TDuplexOption::doDefault)
        duplex = DoGetDefaultDuplex();
    mode->dmDuplex = DuplexValue(duplex, DoGetOrientation() != 0);
    ApplyDevModeChange(true);
}

bool TWinPrinter::DoGetDuplexSupported()
{
    TPrinterDevice* device = SelectedDevice();
    if (!device)
        return false;
    // The driver answers 1 for support; 0 and the failure value -1 both give false.
    return DeviceCapabilitiesW(Wide(device->Name).c_str(), Wide(device->Port).c_str(), DC_DUPLEX, nullptr,
                               device->DevMode()) == 1;
}

// ---- papers, resolution, kind and state

int TWinPrinter::DoGetPaperRect(const std::string& name, TPaperItem& item)
{
    if (RawMode() || Printers().empty())
        return -1;
    TPrinterDevice* device = SelectedDevice();
    if (!device)
        return -1;
    // The paper in use is measured on the context itself, which knows the printer's margins. Other
    // papers are computed from the driver's size list further down.
    if (name == DoGetPaperName()) {
        HDC dc = DeviceContext();
        if (!dc)
            return -1;
        const int offsetX = GetDeviceCaps(dc, PHYSICALOFFSETX);
        const int offsetY = GetDeviceCaps(dc, PHYSICALOFFSETY);
        item.PhysicalRect = {0, 0, GetDeviceCaps(dc, PHYSICALWIDTH), GetDeviceCaps(dc, PHYSICALHEIGHT)};
        // The printable area starts at the physical offset, and its right and bottom edges are
        // offset plus extent: an offset of 100 and a width of 4760 pixels end at 4860.
        item.WorkRect = {offsetX, offsetY, offsetX + GetDeviceCaps(dc, HORZRES), offsetY + GetDeviceCaps(dc, VERTRES)};
        return 0;
    }
    const TNumberedNames& papers = Papers();
    const auto found = std::find(papers.Names.begin(), papers.Names.end(), name);
    if (found == papers.Names.end())
        return -1;
    const std::string ansiName = Ansi(device->Name);
    const std::string ansiPort = Ansi(device->Port);
    const int count = DeviceCapabilitiesA(ansiName.c_str(), ansiPort.c_str(), DC_PAPERSIZE, nullptr, nullptr);
    const auto position = static_cast<int>(found - papers.Names.begin());
    // The sizes are taken to follow the order of the names, so the paper's position must lie
    // inside this list; this also covers a count of -1.
    if (count <= position)
        return -1;
    std::vector<POINT> sizes(static_cast<std::size_t>(count));
    DeviceCapabilitiesA(ansiName.c_str(), ansiPort.c_str(), DC_PAPERSIZE, reinterpret_cast<char*>(sizes.data()), nullptr);
    const POINT size = sizes[static_cast<std::size_t>(position)];
    // Tenths of a millimetre to device pixels, halves to even.
    const int width = static_cast<int>(std::nearbyint(static_cast<double>(size.x) * GetXDPI() / 254.0));
    // A4 is 2100 by 2970 tenths, which at 600 dpi gives 4960.6 and 7015.7, rounded to 4961 by 7016
    // pixels.
    const int height = static_cast<int>(std::nearbyint(static_cast<double>(size.y) * GetYDPI() / 254.0));
    item.PhysicalRect = {0, 0, width, height};
    // The size list says nothing about margins, so the work area is the whole sheet.
    item.WorkRect = item.PhysicalRect;
    return 0;
}

int TWinPrinter::GetXDPI()
{
    // Without a printer, in raw mode or without a context the answer is 72, which keeps the
    // resolution usable as a factor.
    if (Printers().empty() || RawMode())
        return 72;
    HDC dc = DeviceContext();
    return dc ? GetDeviceCaps(dc, LOGPIXELSX) : 72;
}

int TWinPrinter::GetYDPI()
{
    if (Printers().empty() || RawMode())
        return 72;
    HDC dc = DeviceContext();
    return dc ? GetDeviceCaps(dc, LOGPIXELSY) : 72;
}

TPrinterKind TWinPrinter::GetPrinterType()
{
    // Called for its side effect: with no selection yet it selects the first printer and so opens
    // the handle used below.
    SelectedDevice();
    DWORD needed = 0;
    GetPrinterA(static_cast<HANDLE>(m_printerHandle), 4, nullptr, 0, &needed);
    // The first call reported the bytes needed, including the texts behind the structure. The
    // lower bound guarantees room for the structure itself even if that call reported nothing.
    std::vector<unsigned char> buffer(std::max<DWORD>(needed, sizeof(PRINTER_INFO_4A)));
    if (!GetPrinterA(static_cast<HANDLE>(m_printerHandle), 4, buffer.data(), static_cast<DWORD>(buffer.size()), &needed))
        throw EPrinter("GetPrinterType failed : " + LastErrorText());
    const auto* info = reinterpret_cast<const PRINTER_INFO_4A*>(buffer.data());
    return info->Attributes & PRINTER_ATTRIBUTE_NETWORK ? TPrinterKind::pkNetwork : TPrinterKind::pkLocal;
}

TPrinterStatus TWinPrinter::GetPrinterState()
{
    SelectedDevice();
    DWORD needed = 0;
    GetPrinterA(static_cast<HANDLE>(m_printerHandle), 2, nullptr, 0, &needed);
    std::vector<unsigned char> buffer(std::max<DWORD>(needed, sizeof(PRINTER_INFO_2A)));
    if (!GetPrinterA(static_cast<HANDLE>(m_printerHandle), 2, buffer.data(), static_cast<DWORD>(buffer.size()), &needed))
        throw EPrinter("GetPrinterState failed : " + LastErrorText());
    const auto* info = reinterpret_cast<const PRINTER_INFO_2A*>(buffer.data());
    switch (info->Status) {
    case 0:
        // A status of 0 has no condition to report, so the queue decides: a printer with jobs
        // counts as printing.
        return info->cJobs > 0 ? TPrinterStatus::stPrinting : TPrinterStatus::stReady;
    case PRINTER_STATUS_PAUSED:
    case PRINTER_STATUS_ERROR:
    case PRINTER_STATUS_PAPER_JAM:
    case PRINTER_STATUS_PAPER_OUT:
    case PRINTER_STATUS_PAPER_PROBLEM:
    case PRINTER_STATUS_NO_TONER:
    case PRINTER_STATUS_PAGE_PUNT:
    case PRINTER_STATUS_USER_INTERVENTION:
    case PRINTER_STATUS_OUT_OF_MEMORY:
    case PRINTER_STATUS_DOOR_OPEN:
        return TPrinterStatus::stStopped;
    case PRINTER_STATUS_PENDING_DELETION:
    case PRINTER_STATUS_IO_ACTIVE:
    case PRINTER_STATUS_PRINTING:
    case PRINTER_STATUS_WAITING:
    case PRINTER_STATUS_PROCESSING:
    case PRINTER_STATUS_INITIALIZING:
    case PRINTER_STATUS_WARMING_UP:
        return TPrinterStatus::stPrinting;
    default:
        return TPrinterStatus::stUndefined;
    }
}

bool TWinPrinter::GetCanPrint()
{
    // Only a stopped printer refuses; one whose state is undefined counts as able to print.
    return GetPrinterState() != TPrinterStatus::stStopped;
}

bool TWinPrinter::GetCanRenderCopies()
{
    TPrinterDevice* device = SelectedDevice();
    if (!device)
        return false;
    // The driver answers with the highest number of copies it can make; 1 and the failure value -1
    // both mean that it cannot repeat pages itself.
    return DeviceCapabilitiesW(Wide(device->Name).c_str(), Wide(device->Port).c_str(), DC_COPIES, nullptr,
                               device->DevMode()) > 1;
}

void TWinPrinter::DoEnumFonts(std::vector<std::string>& fonts)
{
    HDC dc = RawMode() ? nullptr : DeviceContext();
    if (!dc)
        return;
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET; // every character set
    // The callback is a plain function pointer and cannot capture, so its state travels through
    // the LPARAM. The local object lives long enough because the enumeration ends before the call
    // returns.
    struct TCollect {
        std::set<std::string> Seen;
        std::vector<std::string>* Fonts;
    } collect{{}, &fonts};
    EnumFontFamiliesExW(
        dc, &wanted,
        [](const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM data) -> int {
            auto& state = *reinterpret_cast<TCollect*>(data);
            std::string family = Narrow(font->lfFaceName, LF_FACESIZE);
            // A family is reported once for each of its character sets. The set filters the
            // repeats while the vector keeps the order of first appearance.
            if (!family.empty() && state.Seen.insert(family).second)
                state.Fonts->push_back(family);
            // Any value but 0 continues the enumeration.
            return 1;
        },
        reinterpret_cast<LPARAM>(&collect), 0);
}

// ---- documents

void TWinPrinter::DoStartDocument()
{
    EnsurePrinterHandle();
    // The previous document's state is cleared first, so a start that fails leaves job 0 and no
    // open page.
    m_jobId = 0;
    m_pageOpen = false;
    const std::string& output = OutputFileName();
    if (RawMode()) {
        DOC_INFO_1A info{};
        // The spooler's structure takes non-const pointers, so the texts are kept in local strings
        // that outlive the StartDocPrinterA call.
        std::string title = Ansi(Title());
        std::string dataType = "RAW";
        std::string outputFile = Ansi(output);
        info.pDocName = title.data();
        // A null pointer, not an empty text, means that no output file was asked for.
        info.pOutputFile = output.empty() ? nullptr : outputFile.data();
        info.pDatatype = dataType.data();
        HANDLE handle = static_cast<HANDLE>(m_printerHandle);
        const DWORD job = StartDocPrinterA(handle, 1, reinterpret_cast<LPBYTE>(&info));
        const bool pageStarted = job != 0 && StartPagePrinter(handle);
        if (!pageStarted) {
            // Not reported here: the writes that follow fail, and the document answers job 0.
            if (job != 0)
                EndDocPrinter(handle);
            // The closed handle is what makes DoWrite answer false; the next document opens it
            // again through EnsurePrinterHandle.
            ClosePrinterHandle();
            return;
        }
        m_jobId = job;
        m_pageOpen = true;
        return;
    }
    HDC dc = DeviceContext();
    const std::string title = Ansi(Title());
    const std::string outputFile = Ansi(output);
    DOCINFOA info{};
    info.cbSize = sizeof(info);
    info.lpszDocName = title.c_str();
    info.lpszOutput = output.empty() ? nullptr : outputFile.c_str();
    const int job = dc ? StartDocA(dc, &info) : 0;
    // StartDocA gives the job id, or 0 or less on failure. The id then stays 0, and starting
    // pages, aborting and ending the document do nothing.
    if (job > 0) {
        m_jobId = static_cast<std::uint32_t>(job);
        m_pageOpen = ::StartPage(dc) > 0;
    }
}

// A page start right after the document start, or a page end right before its end, reaches the
// device once: the document start already began the first page.
void TWinPrinter::DoStartPage()
{
    if (m_pageOpen || m_jobId == 0)
        return;
    if (RawMode())
        m_pageOpen = m_printerHandle && StartPagePrinter(static_cast<HANDLE>(m_printerHandle));
    else
        m_pageOpen = m_dc && ::StartPage(m_dc) > 0;
}

void TWinPrinter::DoEndPage()
{
    if (!m_pageOpen)
        return;
    // Cleared before the call, so the page counts as closed even if the device reports an error.
    m_pageOpen = false;
    if (RawMode()) {
        if (m_printerHandle)
            EndPagePrinter(static_cast<HANDLE>(m_printerHandle));
    } else if (m_dc) {
        ::EndPage(m_dc);
    }
}

void TWinPrinter::DoNextPage()
{
    DoEndPage();
    DoStartPage();
    // GDI resets the context's drawing state with each page; so does the canvas.
    if (!RawMode() && m_dc)
        if (auto* canvas = CanvasIfCreated())
            canvas->Refresh();
}

std::uint32_t TWinPrinter::DoEndDocument(bool aborted)
{
    // The open page has to be ended before the document; after an abort the flag is already clear
    // and nothing happens here.
    DoEndPage();
    // Kept in a local because the member is reset below, while the caller still gets the id.
    const std::uint32_t job = m_jobId;
    if (job != 0) {
        if (RawMode()) {
            if (m_printerHandle)
                EndDocPrinter(static_cast<HANDLE>(m_printerHandle));
        } else if (m_dc && !aborted) {
            ::EndDoc(m_dc);
        }
    }
    m_jobId = 0;
    return job;
}

void TWinPrinter::DoAbortDocument()
{
    // The id is not cleared here: DoEndDocument needs it to answer the job's number.
    if (m_jobId == 0)
        return;
    if (RawMode()) {
        if (m_printerHandle)
            AbortPrinter(static_cast<HANDLE>(m_printerHandle));
    } else if (m_dc) {
        AbortDoc(m_dc);
    }
    // The page went with the job, so DoEndPage must not end it again.
    m_pageOpen = false;
}

bool TWinPrinter::DoWrite(const void* data, std::size_t count, std::size_t& written)
{
    written = 0;
    // The handle is missing when the raw document failed to start.
    if (!m_printerHandle)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (written < count) {
        // WritePrinter counts in 32 bits, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three rounds when each piece is accepted whole. A piece taken only in part
        // continues from the first byte not yet written.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - written, 1u << 30));
        DWORD taken = 0;
        if (!WritePrinter(static_cast<HANDLE>(m_printerHandle), const_cast<unsigned char*>(bytes + written), chunk, &taken))
            return false;
        written += taken;
        // Success without progress would repeat for ever, so it ends as a failure. `written` still
        // tells how much was taken before.
        if (taken == 0)
            return false;
    }
    return true;
}

TPrinter& Printer()
{
    // Created at the first call and shared by all callers, who see it only as a TPrinter; it is
    // destroyed when the program exits.
    static TWinPrinter printer;
    return printer;
}

} // namespace vlpt
