// The CUPS back end: queues, working options, papers and trays from the destination's attributes;
// its documents (TCupsRawDocument, TCupsCanvasDocument) are opened, drawn and ended from here.
#include "engines/printers/CupsPrinters.h"

#include "engines/printers/CupsCanvasDocument.h"
#include "engines/printers/CupsHandles.h"
#include "engines/printers/CupsRawDocument.h"
#include "engines/printers/CupsRequests.h"
#include "engines/printers/CupsStates.h"
#include "messaging/FontList.h"
#include "shell/Owned.h"

#include <cups/pwg.h>
#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vlpt {

namespace {

// Working duplex values as the device mode holds them.
constexpr int kSimplex = 1;
constexpr int kVertical = 2;   // long edge on a portrait page
constexpr int kHorizontal = 3; // short edge on a portrait page

constexpr int kPortrait = 1;
constexpr int kLandscape = 2;

// Turns an edge named relative to the page as drawn into the device value, which is relative to
// the portrait sheet. `turned` means landscape, where the two edges trade places: long edge gives
// 2 in portrait and 3 in landscape. Options other than the two duplex ones, doDefault included,
// give simplex, so DoSetDuplex resolves doDefault before calling.
int DuplexValue(TDuplexOption option, bool turned)
{
    switch (option) {
    case TDuplexOption::doDuplexLongEdge:
        return turned ? kHorizontal : kVertical;
    case TDuplexOption::doDuplexShortEdge:
        return turned ? kVertical : kHorizontal;
    default:
        return kSimplex;
    }
}

// The inverse of DuplexValue for the same `turned`: 3 with a turned page reads as long edge, and
// DuplexValue makes 3 of it again. Both switches must change together or a set value would not
// read back.
TDuplexOption DuplexOption(int value, bool turned)
{
    switch (value) {
    case kVertical:
        return turned ? TDuplexOption::doDuplexShortEdge : TDuplexOption::doDuplexLongEdge;
    case kHorizontal:
        return turned ? TDuplexOption::doDuplexLongEdge : TDuplexOption::doDuplexShortEdge;
    default:
        return TDuplexOption::doSimplex;
    }
}

// Maps an IPP sides keyword to a device value. A missing attribute or an unfamiliar keyword counts
// as simplex, which LoadDevice relies on when it looks for a two-sided value.
int DuplexFromSides(const std::string& sides)
{
    if (sides == "two-sided-long-edge")
        return kVertical;
    if (sides == "two-sided-short-edge")
        return kHorizontal;
    return kSimplex;
}

// The keyword sent with a job. No orientation is needed here because the stored value already
// refers to the portrait sheet.
const char* SidesFromDuplex(int value)
{
    switch (value) {
    case kVertical:
        return "two-sided-long-edge";
    case kHorizontal:
        return "two-sided-short-edge";
    default:
        return "one-sided";
    }
}

// Hundredths of a millimetre to device pixels, halves to even.
int ToPixels(int hundredthsMm, int dpi)
{
    // An inch is 2540 hundredths of a millimetre: a width of 21000 at 600 dpi is 4960.6 and
    // becomes 4961, at 72 dpi it is 595.3 and becomes 595.
    return static_cast<int>(std::nearbyint(static_cast<double>(hundredthsMm) * dpi / 2540.0));
}

// CUPS treats queue names as case-insensitive, so lookups by name must as well.
bool SameName(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

} // namespace

// One queue with its capabilities, defaults and working options.
struct TCupsPrinter::TDevice {
    // One paper size. Name and Pwg are equal when the size has no PPD name, and FindMedia accepts
    // either of them.
    struct TMedia {
        std::string Name; // the paper name shown to callers
        std::string Pwg;  // the media keyword submitted
        int Width = 0, Length = 0, Left = 0, Right = 0, Top = 0, Bottom = 0; // hundredths of mm
    };

    std::string Name;
    // Set as the last step of LoadDevice. Until then SelectedDevice returns null for this queue,
    // so its placeholder defaults are not taken for real ones.
    bool Loaded = false;
    bool Remote = false;
    std::vector<TMedia> Media;
    std::vector<std::string> Sources;
    std::string DefaultMedia;
    std::string DefaultSource;
    int DefaultDuplex = kSimplex;
    bool DuplexSupported = false; // sides-supported offers a two-sided value
    int DefaultOrientation = kPortrait;
    // 72 means one pixel per point; it stays when the queue reports no usable resolution.
    int XDpi = 72;
    int YDpi = 72;
    int MaxCopies = 1;

    // From here on the working options: overwritten by ResetWorkingOptions, changed by the setters
    // and read by SubmitDocument.
    int Copies = 1;
    int Orientation = kPortrait;
    std::string CurrentMedia;
    std::string CurrentSource;
    // Relative to the portrait sheet, not to the page as drawn: changing the orientation leaves
    // this number alone but changes the edge that DoGetDuplex reports.
    int Duplex = kSimplex;

    // The first match by shown name or by media keyword, compared exactly; null when there is
    // none. The pointer leads into Media, so it must not be kept across a LoadDevice, which
    // rebuilds that list.
    const TMedia* FindMedia(const std::string& name) const
    {
        for (const auto& media : Media)
            if (media.Name == name || media.Pwg == name)
                return &media;
        return nullptr;
    }

    // Relies on the Default fields being filled already, so LoadDevice calls it after reading the
    // queue.
    void ResetWorkingOptions()
    {
        Copies = 1;
        Orientation = DefaultOrientation;
        CurrentMedia = DefaultMedia;
        CurrentSource = DefaultSource;
        Duplex = DefaultDuplex;
    }
};

TCupsPrinter::TCupsPrinter() = default;

TCupsPrinter::~TCupsPrinter()
{
    // Called here and not left to the base destructor: while this body runs, virtual calls still
    // reach the overrides of this class and its members still exist.
    BeginDestroy();
}

// The loaded device behind the selected index. It can have side effects: with nothing selected it
// selects index 0, which may contact the server and throw. Null while destroying, without
// printers, for an index outside m_devices or for a queue that is not loaded; callers must handle
// null.
TCupsPrinter::TDevice* TCupsPrinter::SelectedDevice()
{
    if (Destroying())
        return nullptr;
    if (SelectedIndex() < 0) {
        // The first use of an option selects the printer the index reports (the default one).
        if (Printers().empty())
            return nullptr;
        SetPrinterIndex(0);
    }
    const int index = SelectedIndex();
    if (index < 0 || index >= static_cast<int>(m_devices.size()))
        return nullptr;
    TDevice* device = m_devices[static_cast<std::size_t>(index)].get();
    return device->Loaded ? device : nullptr;
}

// Looks by name without touching the selection. Unlike SelectedDevice it does not check Loaded.
TCupsPrinter::TDevice* TCupsPrinter::FindDevice(const std::string& name)
{
    for (auto& device : m_devices)
        if (SameName(device->Name, name))
            return device.get();
    return nullptr;
}

void TCupsPrinter::DoResetPrinters()
{
    // Destroys the devices, so a TDevice pointer obtained earlier is invalid after this call.
    m_devices.clear();
    TPrinter::DoResetPrinters();
}

// Fills `printers` and m_devices in step: position i must mean the same queue in both, since the
// selected index is used directly on m_devices. The devices hold just a name and the remote flag
// here; LoadDevice reads the rest when a queue is selected.
void TCupsPrinter::DoEnumPrinters(std::vector<std::string>& printers)
{
    m_devices.clear();
    cups::TIpp request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
    static const char* const kAttributes[] = {"printer-name", "printer-type"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAttributes);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    cups::THttp http = cups::Connect(SpoolerTimeout());
    if (!http)
        return; // no server: no printers
    // cupsDoRequest frees the request itself, hence release(). On the early return above, the
    // owner still holds the request and frees it.
    cups::TIpp response(cupsDoRequest(http.get(), request.release(), "/"));
    // A server that is there but does not answer is not one without printers: the caller learns why.
    if (!response && cups::TimedOut(http.get()))
        throw EPrinter(cups::TimeoutText(SpoolerTimeout()));
    if (!response)
        return;

    // An empty name without a time-out means there is no default; the partition below then leaves
    // the server's order as it is.
    const std::string defaultName = cups::DefaultDestName(http.get());
    if (defaultName.empty() && cups::TimedOut(http.get()))
        throw EPrinter(cups::TimeoutText(SpoolerTimeout()));

    // Each entry is a queue name and whether the queue is remote.
    std::vector<std::pair<std::string, bool>> found;
    // The response is one flat list of attributes: a printer-name opens a new entry, and a
    // printer-type is applied to the entry opened last. A type seen before the first name is
    // dropped.
    for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr; attr = ippNextAttribute(response.get())) {
        if (ippGetGroupTag(attr) != IPP_TAG_PRINTER || !ippGetName(attr))
            continue;
        if (std::strcmp(ippGetName(attr), "printer-name") == 0) {
            found.emplace_back(ippGetString(attr, 0, nullptr), false);
        } else if (std::strcmp(ippGetName(attr), "printer-type") == 0 && !found.empty()) {
            found.back().second = (ippGetInteger(attr, 0) & CUPS_PRINTER_REMOTE) != 0;
        }
    }
    // The default destination first, the others in the server's order.
    std::stable_partition(found.begin(), found.end(), [&defaultName](const auto& entry) { return entry.first == defaultName; });
    for (const auto& [name, remote] : found) {
        auto device = std::make_unique<TDevice>();
        device->Name = name;
        device->Remote = remote;
        m_devices.push_back(std::move(device));
        printers.push_back(name);
    }
}

// Reads the queue's capabilities and defaults from the server and restarts its working options
// from them, so selecting a printer again discards earlier changes. The checks that throw come
// before the lists are cleared: a failed reload leaves the previous data in place.
void TCupsPrinter::LoadDevice(TDevice& device)
{
    cups::THttp connection = cups::Connect(SpoolerTimeout());
    if (!connection)
        throw EPrinter("OpenPrinter exception : " + cups::LastErrorText());
    http_t* http = connection.get();
    cups::RequireQueue(http, device.Name, SpoolerTimeout());
    cups::TDest dest = cups::NamedDest(http, device.Name.c_str());
    if (!dest)
        throw EPrinter("OpenPrinter exception : " + cups::FailureText(http, SpoolerTimeout()));
    // Needs the connection and the destination it was made from; the three are passed together to
    // the queries below.
    cups::TDestInfo info(cupsCopyDestInfo(http, dest.get()));
    if (!info)
        throw EPrinter("OpenPrinter exception : " + cups::FailureText(http, SpoolerTimeout()));
    device.Media.clear();
    device.Sources.clear();

    const int mediaCount = cupsGetDestMediaCount(http, dest.get(), info.get(), CUPS_MEDIA_FLAGS_DEFAULT);
    for (int i = 0; i < mediaCount; ++i) {
        cups_size_t size{};
        if (!cupsGetDestMediaByIndex(http, dest.get(), info.get(), i, CUPS_MEDIA_FLAGS_DEFAULT, &size))
            continue;
        // The size is looked up by keyword first, then by its dimensions. For iso_a4_210x297mm the
        // table gives the PPD name A4, which callers see, while the keyword is what a job carries.
        // A size without a table entry uses the queue's own keyword for both.
        pwg_media_t* pwg = pwgMediaForPWG(size.media);
        if (!pwg)
            pwg = pwgMediaForSize(size.width, size.length);
        TDevice::TMedia media;
        media.Pwg = pwg && pwg->pwg ? pwg->pwg : size.media;
        media.Name = pwg && pwg->ppd ? pwg->ppd : media.Pwg;
        media.Width = size.width;
        media.Length = size.length;
        media.Left = size.left;
        media.Right = size.right;
        media.Top = size.top;
        media.Bottom = size.bottom;
        bool merged = false;
        for (auto& known : device.Media) {
            // Sizes with the same shown name become one entry, the one with the larger sum of
            // margins. With 0 listed first and 4 x 423 = 1692 next, the second replaces the first;
            // in the other order the first stays. Equal sums keep the earlier one.
            if (known.Name == media.Name) {
                // A borderless variant of a listed size keeps the size's normal margins.
                if (known.Left + known.Right + known.Top + known.Bottom < media.Left + media.Right + media.Top + media.Bottom)
                    known = media;
                merged = true;
            }
        }
        if (!merged)
            device.Media.push_back(media);
    }

    // The default is stored under its shown name. It is tried as the queue spells it, then through
    // the keyword the PWG table gives for it, and at last the first listed size stands in.
    device.DefaultMedia.clear();
    const std::string defaultMedia = cups::String(cupsFindDestDefault(http, dest.get(), info.get(), CUPS_MEDIA));
    if (const TDevice::TMedia* media = device.FindMedia(defaultMedia)) {
        device.DefaultMedia = media->Name;
    } else if (pwg_media_t* pwg = pwgMediaForPWG(defaultMedia.c_str())) {
        for (const auto& known : device.Media)
            if (known.Pwg == pwg->pwg)
                device.DefaultMedia = known.Name;
    }
    if (device.DefaultMedia.empty() && !device.Media.empty())
        device.DefaultMedia = device.Media.front().Name;

    for (const auto& source : cups::Strings(cupsFindDestSupported(http, dest.get(), info.get(), CUPS_MEDIA_SOURCE)))
        device.Sources.push_back(source);
    device.DefaultSource = cups::String(cupsFindDestDefault(http, dest.get(), info.get(), CUPS_MEDIA_SOURCE));
    if (device.DefaultSource.empty()) {
        // Queues with a driver give the default tray only inside media-col-default.
        ipp_attribute_t* mediaCol = cupsFindDestDefault(http, dest.get(), info.get(), "media-col");
        if (ipp_t* col = mediaCol ? ippGetCollection(mediaCol, 0) : nullptr)
            device.DefaultSource = cups::String(ippFindAttribute(col, CUPS_MEDIA_SOURCE, IPP_TAG_ZERO));
    }
    // Cleared first because the loop only ever turns it on, and the queue may have been loaded
    // before.
    device.DuplexSupported = false;
    for (const auto& sides : cups::Strings(cupsFindDestSupported(http, dest.get(), info.get(), CUPS_SIDES)))
        device.DuplexSupported = device.DuplexSupported || DuplexFromSides(sides) != kSimplex;
    device.DefaultDuplex = DuplexFromSides(cups::String(cupsFindDestDefault(http, dest.get(), info.get(), CUPS_SIDES)));
    // ippGetInteger returns 0 for a missing attribute, which matches neither landscape value and
    // so gives portrait.
    const int orientation = ippGetInteger(cupsFindDestDefault(http, dest.get(), info.get(), CUPS_ORIENTATION), 0);
    device.DefaultOrientation = orientation == IPP_ORIENT_LANDSCAPE || orientation == IPP_ORIENT_REVERSE_LANDSCAPE ? kLandscape : kPortrait;

    // Back to 72 before reading, so a reload does not keep an old resolution when the queue no
    // longer reports one or lists no media.
    device.XDpi = device.YDpi = 72;
    if (ipp_attribute_t* resolution = cupsFindDestDefault(http, dest.get(), info.get(), "printer-resolution");
        resolution && ippGetValueTag(resolution) == IPP_TAG_RESOLUTION && !device.Media.empty()) {
        ipp_res_t units = IPP_RES_PER_INCH;
        int y = 0;
        int x = ippGetResolution(resolution, 0, &y, &units);
        // Per centimetre to per inch: 118 x 2.54 = 299.72, rounded to 300.
        if (units == IPP_RES_PER_CM) {
            x = static_cast<int>(std::lround(x * 2.54));
            y = static_cast<int>(std::lround(y * 2.54));
        }
        // Both or neither: a value of zero or less on one axis leaves 72 on both.
        if (x > 0 && y > 0) {
            device.XDpi = x;
            device.YDpi = y;
        }
    }

    // A range such as 1-9999 counts by its upper end, 9999; a plain integer is taken as it is.
    // GetCanRenderCopies compares the result with 1.
    device.MaxCopies = 1;
    if (ipp_attribute_t* copies = cupsFindDestSupported(http, dest.get(), info.get(), CUPS_COPIES)) {
        int upper = 1;
        if (ippGetValueTag(copies) == IPP_TAG_RANGE)
            ippGetRange(copies, 0, &upper);
        else
            upper = ippGetInteger(copies, 0);
        device.MaxCopies = upper;
    }
    // Where the destination carries printer-type it replaces the remote flag from the enumeration;
    // otherwise that flag stays. The option is the decimal text of a bit mask.
    const char* type = cupsGetOption("printer-type", dest.get()->num_options, dest.get()->options);
    if (type)
        device.Remote = (std::atoi(type) & CUPS_PRINTER_REMOTE) != 0;

    // These two steps come last: the options copy the defaults read above, and Loaded makes the
    // device visible to SelectedDevice.
    device.ResetWorkingOptions();
    device.Loaded = true;
}

// Returns the index of the queue after loading it, or -1 when no name matches or the object is
// being destroyed. The queue is read again on each selection, and an EPrinter from LoadDevice
// passes through to the caller.
int TCupsPrinter::DoSelectPrinter(const std::string& name)
{
    if (Destroying())
        return -1;
    // The returned list is not used here. The loop below needs m_devices, which DoEnumPrinters
    // fills.
    Printers();
    for (std::size_t i = 0; i < m_devices.size(); ++i) {
        if (!SameName(m_devices[i]->Name, name))
            continue;
        LoadDevice(*m_devices[i]);
        return static_cast<int>(i);
    }
    return -1;
}

void TCupsPrinter::DoEnumFonts(std::vector<std::string>& fonts)
{
    // The set delivers the families sorted and without duplicates.
    const std::set<std::string> families = InstalledFontFamilies();
    fonts.assign(families.begin(), families.end());
}

// Lists the shown names, in the queue's order after merging. Without a device `papers` is left as
// it came.
void TCupsPrinter::DoEnumPapers(std::vector<std::string>& papers)
{
    if (TDevice* device = SelectedDevice())
        for (const auto& media : device->Media)
            papers.push_back(media.Name);
}

void TCupsPrinter::DoEnumBins(std::vector<std::string>& bins)
{
    if (TDevice* device = SelectedDevice())
        bins = device->Sources;
}

int TCupsPrinter::DoGetCopies()
{
    TDevice* device = SelectedDevice();
    return device && device->Copies > 0 ? device->Copies : 1;
}

// A count of zero or less is ignored and the previous one stays.
void TCupsPrinter::DoSetCopies(int copies)
{
    if (TDevice* device = SelectedDevice(); device && copies > 0)
        device->Copies = copies;
}

// Reports 1 for landscape and 0 for portrait. DoSetOrientation takes 1 and 3 as landscape, so a 3
// reads back as 1.
int TCupsPrinter::DoGetOrientation()
{
    TDevice* device = SelectedDevice();
    return device && device->Orientation == kLandscape ? 1 : 0;
}

void TCupsPrinter::DoSetOrientation(int code)
{
    // Takes effect from the next page when a document is open.
    if (TDevice* device = SelectedDevice())
        device->Orientation = (code == 1 || code == 3) ? kLandscape : kPortrait;
}

std::string TCupsPrinter::DoGetDefaultPaperName()
{
    TDevice* device = SelectedDevice();
    return device ? device->DefaultMedia : std::string();
}

std::string TCupsPrinter::DoGetPaperName()
{
    TDevice* device = SelectedDevice();
    if (!device)
        return {};
    // A current paper that is not in the list gives way to the first listed one, or to an empty
    // name when the queue lists none.
    if (device->FindMedia(device->CurrentMedia))
        return device->CurrentMedia;
    return device->Media.empty() ? std::string() : device->Media.front().Name;
}

// Accepts the shown name or the media keyword but stores the shown name, so iso_a4_210x297mm reads
// back as A4. An unknown name changes nothing.
void TCupsPrinter::DoSetPaperName(const std::string& name)
{
    if (TDevice* device = SelectedDevice(); device && device->FindMedia(name))
        device->CurrentMedia = device->FindMedia(name)->Name;
}

std::string TCupsPrinter::DoGetDefaultBinName()
{
    TDevice* device = SelectedDevice();
    return device ? device->DefaultSource : std::string();
}

std::string TCupsPrinter::DoGetBinName()
{
    TDevice* device = SelectedDevice();
    return device ? device->CurrentSource : std::string();
}

// Takes a tray the queue lists, spelled exactly. An empty name is accepted here when the default
// tray is empty too; SubmitDocument then sends no tray option. Any other name goes to the base
// class.
void TCupsPrinter::DoSetBinName(const std::string& name)
{
    TDevice* device = SelectedDevice();
    if (!device)
        throw EPrinter("DoSetBinName error : unable to get current DevMode");
    if (name.empty() && name == device->DefaultSource) {
        // No default tray known: the queue chooses.
        device->CurrentSource.clear();
        return;
    }
    for (const auto& source : device->Sources) {
        if (source == name) {
            device->CurrentSource = name;
            return;
        }
    }
    TPrinter::DoSetBinName(name);
}

TDuplexOption TCupsPrinter::DoGetDefaultDuplex()
{
    TDevice* device = SelectedDevice();
    if (!device)
        return TDuplexOption::doSimplex;
    // Seen from the current orientation, not the default one: a stored 2 is long edge in portrait
    // and short edge in landscape.
    return DuplexOption(device->DefaultDuplex, device->Orientation != kPortrait);
}

// Checks the index before calling SelectedDevice, so that merely asking does not select and open
// the default printer.
bool TCupsPrinter::DoGetDuplexSupported()
{
    const TDevice* device = SelectedIndex() >= 0 ? SelectedDevice() : nullptr;
    return device && device->DuplexSupported;
}

TDuplexOption TCupsPrinter::DoGetDuplex()
{
    TDevice* device = SelectedDevice();
    if (!device)
        return TDuplexOption::doSimplex;
    return DuplexOption(device->Duplex, device->Orientation != kPortrait);
}

void TCupsPrinter::DoSetDuplex(TDuplexOption duplex)
{
    TDevice* device = SelectedDevice();
    if (!device)
        return;
    // The default is translated to a page edge and back with the same orientation, so Duplex ends
    // up equal to DefaultDuplex: 3 in landscape becomes long edge and then 3 again.
    if (duplex == TDuplexOption::doDefault)
        duplex = DoGetDefaultDuplex();
    device->Duplex = DuplexValue(duplex, device->Orientation != kPortrait);
}

// Fills `item` in device pixels and returns 0; returns -1 and leaves `item` alone in raw mode,
// without a device or for an unknown paper.
int TCupsPrinter::DoGetPaperRect(const std::string& name, TPaperItem& item)
{
    if (RawMode())
        return -1;
    TDevice* device = SelectedDevice();
    const TDevice::TMedia* media = device ? device->FindMedia(name) : nullptr;
    if (!media)
        return -1;
    // The right and bottom edges are the sheet's size less the margin, each rounded on its own. At
    // 72 dpi A4 is 595 x 842; margins of 500 left and right and 1000 top and bottom give a work
    // area of 14, 28, 581, 814.
    const int width = ToPixels(media->Width, device->XDpi);
    const int height = ToPixels(media->Length, device->YDpi);
    item.PaperName = media->Name;
    item.PhysicalRect = {0, 0, width, height};
    item.WorkRect = {ToPixels(media->Left, device->XDpi), ToPixels(media->Top, device->YDpi),
        width - ToPixels(media->Right, device->XDpi), height - ToPixels(media->Bottom, device->YDpi)};
    if (device->Orientation == kLandscape) {
        // The landscape page is the sheet turned: the rectangles are mirrored across the diagonal.
        item.PhysicalRect = {0, 0, height, width};
        // The example above becomes 28, 14, 814, 581 on a sheet of 842 x 595.
        const TPaperRect work = item.WorkRect;
        item.WorkRect = {work.Top, work.Left, work.Bottom, work.Right};
    }
    return 0;
}

// Asks the server on each call over a connection of its own, so it can wait up to the spooler
// time-out and throws when the request fails. Without a device it returns stUndefined and sends
// nothing.
TPrinterStatus TCupsPrinter::GetPrinterState()
{
    TDevice* device = SelectedDevice();
    if (!device)
        return TPrinterStatus::stUndefined;
    cups::TIpp request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, cups::PrinterUri(device->Name).c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kAttributes[] = {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs", "queued-job-count"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, kAttributes);
    cups::THttp http = cups::Connect(SpoolerTimeout());
    if (!http)
        throw EPrinter("GetPrinterState failed : " + cups::LastErrorText());
    cups::TIpp response(cupsDoRequest(http.get(), request.release(), "/"));
    // Status codes for success sort below the redirections, including those that report ignored
    // attributes, so this one comparison catches redirections, client errors and server errors.
    if (!response || cupsLastError() >= IPP_STATUS_REDIRECTION_OTHER_SITE)
        throw EPrinter("GetPrinterState failed : " + cups::FailureText(http.get(), SpoolerTimeout()));

    const int state = ippGetInteger(ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM), 0);
    const auto reasons = cups::Strings(ippFindAttribute(response.get(), "printer-state-reasons", IPP_TAG_KEYWORD));
    ipp_attribute_t* accepting = ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    const int queued = ippGetInteger(ippFindAttribute(response.get(), "queued-job-count", IPP_TAG_INTEGER), 0);
    // A server that does not say whether the queue accepts jobs is taken to accept them.
    const std::uint32_t status = PrinterStatusFromCups(state, reasons, !accepting || ippGetBoolean(accepting, 0));

    // No flag at all: the number of queued jobs decides between printing and ready.
    if (status == 0)
        return queued > 0 ? TPrinterStatus::stPrinting : TPrinterStatus::stReady;
    using namespace PrinterStatus;
    constexpr std::uint32_t kStopped = kPaused | kError | kPaperJam | kPaperOut | kPaperProblem | kNoToner | kPagePunt
        | kUserIntervention | kOutOfMemory | kDoorOpen;
    constexpr std::uint32_t kBusy = 0x4 /* pending deletion */ | kIoActive | kPrinting | kWaiting | kProcessing
        | kInitializing | kWarmingUp;
    // CUPS reports several flags at once (printing is PRINTING|PROCESSING): a status made only of
    // flags of one group counts as that group's state.
    if ((status & ~kStopped) == 0)
        return TPrinterStatus::stStopped;
    // Flags from both groups pass neither test: with kPaused | kPrinting the first leaves
    // kPrinting over and the second kPaused, so the result is stUndefined.
    if ((status & ~kBusy) == 0)
        return TPrinterStatus::stPrinting;
    return TPrinterStatus::stUndefined;
}

// Refuses for stStopped alone, so an undefined or busy state still allows printing. Exceptions
// from GetPrinterState pass through.
bool TCupsPrinter::GetCanPrint()
{
    return GetPrinterState() != TPrinterStatus::stStopped;
}

TPrinterKind TCupsPrinter::GetPrinterType()
{
    TDevice* device = SelectedDevice();
    return device && device->Remote ? TPrinterKind::pkNetwork : TPrinterKind::pkLocal;
}

bool TCupsPrinter::GetCanRenderCopies()
{
    TDevice* device = SelectedDevice();
    return device && device->MaxCopies > 1;
}

// Raw mode answers 72 without calling SelectedDevice, so no printer gets selected by the question.
int TCupsPrinter::GetXDPI()
{
    TDevice* device = RawMode() ? nullptr : SelectedDevice();
    return device ? device->XDpi : 72;
}

int TCupsPrinter::GetYDPI()
{
    TDevice* device = RawMode() ? nullptr : SelectedDevice();
    return device ? device->YDpi : 72;
}

void TCupsPrinter::DoDestroy()
{
    m_raw.reset();
    m_canvas.reset();
    m_devices.clear();
}

// ---- documents

void TCupsPrinter::DoStartDocument()
{
    // A document left open by an earlier start is dropped before the new one. At most one of the
    // two members is set afterwards, and the other methods tell the kind of document by that.
    m_raw.reset();
    m_canvas.reset();
    TDevice* device = SelectedDevice();
    if (RawMode()) {
        if (!device) {
            m_raw = std::make_unique<TCupsRawDocument>(); // shows as failed writes
            return;
        }
        m_raw = std::make_unique<TCupsRawDocument>(device->Name, OutputFileName(), Title(), SpoolerTimeout());
        return;
    }

    if (!device)
        throw EPrinter("Printer handle not defined");
    // The document keeps the queue's name, not the device, and DoEndDocument looks the device up
    // again by that name.
    m_canvas = std::make_unique<TCupsCanvasDocument>(device->Name, OutputFileName(), Title());
}

// Does nothing for a raw document or when a page is already open, so a repeated call does not
// start a second page.
void TCupsPrinter::DoStartPage()
{
    if (!m_canvas || m_canvas->Page())
        return;
    const TPaperItem paper = PaperSize().PaperRect();
    // The factors turn device pixels into points: at 600 dpi 72 / 600 = 0.12, and a width of 4961
    // pixels becomes 595.3 points.
    m_canvas->StartPage(paper, 72.0 / GetXDPI(), 72.0 / GetYDPI());
    if (TPrinterCanvas* canvas = CanvasIfCreated())
        canvas->SetHandle(m_canvas->Page());
}

void TCupsPrinter::DoEndPage()
{
    if (!m_canvas || !m_canvas->Page())
        return;
    // The canvas lets go of the page before the page ends, so it does not keep a handle to a
    // finished one.
    if (TPrinterCanvas* canvas = CanvasIfCreated())
        canvas->SetHandle(nullptr);
    m_canvas->EndPage();
}

void TCupsPrinter::DoNextPage()
{
    // The order matters: DoStartPage returns at once while a page is open.
    DoEndPage();
    DoStartPage();
}

// Concerns raw documents alone; a canvas document learns of the abort from the flag DoEndDocument
// passes to Finish.
void TCupsPrinter::DoAbortDocument()
{
    if (m_raw)
        m_raw->Abort();
}

bool TCupsPrinter::DoWrite(const void* data, std::size_t count, std::size_t& written)
{
    // Set before the check so that a failed call without a document also reports zero bytes.
    written = 0;
    if (!m_raw)
        return false;
    return m_raw->Write(data, count, written);
}

// Ends whichever document is open. A raw one returns what its End gives; a canvas one is finished
// and then submitted, unless it was aborted or went to an output file, which both return 0. With
// no document open the result is 0 as well.
std::uint32_t TCupsPrinter::DoEndDocument(bool aborted)
{
    if (!m_raw && !m_canvas)
        return 0;
    // Moved out first, so both members are empty even if a step below throws, and the documents
    // live until the return, as the descriptor used for submitting requires.
    const std::unique_ptr<TCupsRawDocument> raw = std::move(m_raw);
    const std::unique_ptr<TCupsCanvasDocument> document = std::move(m_canvas);
    if (TPrinterCanvas* canvas = CanvasIfCreated())
        canvas->SetHandle(nullptr);

    if (raw)
        return raw->End(aborted);

    document->Finish(aborted);
    if (aborted)
        return 0;
    if (!OutputFileName().empty())
        return 0;
    // Found by the name the document was opened with, since another printer may have been selected
    // in the meantime.
    TDevice* device = FindDevice(document->Printer());
    if (!device)
        throw EPrinter("Printer handle not defined");
    return SubmitCanvasDocument(*device, document->Descriptor());
}

// Sends an existing file with the selected printer's working options, except that it asks for one
// copy whatever DoSetCopies stored. An empty format leaves it to CUPS to detect the type.
std::uint32_t TCupsPrinter::DoSubmitFile(const std::string& path, const std::string& format)
{
    TDevice* device = SelectedDevice();
    if (!device)
        throw EPrinter("No printers defined!");
    const TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        throw EPrinter("Could not read the document file: " + std::string(std::strerror(errno)));
    return SubmitDocument(*device, file.Get(), format.empty() ? CUPS_FORMAT_AUTO : format.c_str(), 1);
}

std::uint32_t TCupsPrinter::SubmitCanvasDocument(TDevice& device, int fd)
{
    return SubmitDocument(device, fd, CUPS_FORMAT_PDF, device.Copies);
}

// Shared by canvas documents and files; the caller passes the number of copies because the two
// differ in that.
std::uint32_t TCupsPrinter::SubmitDocument(TDevice& device, int fd, const char* format, int copies)
{
    // The working options go with the job.
    cups::TOptions options;
    options.Add(CUPS_COPIES, copies);
    // Sent as the keyword, not the shown name. Without a matching paper the option is left out and
    // the queue's own default applies.
    if (const TDevice::TMedia* media = device.FindMedia(device.CurrentMedia))
        options.Add(CUPS_MEDIA, media->Pwg);
    options.Add(CUPS_ORIENTATION, device.Orientation == kLandscape ? IPP_ORIENT_LANDSCAPE : IPP_ORIENT_PORTRAIT);
    options.Add(CUPS_SIDES, std::string(SidesFromDuplex(device.Duplex)));
    // An empty tray means no option, and the queue chooses.
    if (!device.CurrentSource.empty())
        options.Add(CUPS_MEDIA_SOURCE, device.CurrentSource);
    const char* title = Title().empty() ? nullptr : Title().c_str();
    return cups::SubmitJob(device.Name, title, fd, format, options, SpoolerTimeout());
}

TPrinter& Printer()
{
    // Created on the first call and shared by all callers; its destructor runs at program exit.
    static TCupsPrinter printer;
    return printer;
}

} // namespace vlpt
