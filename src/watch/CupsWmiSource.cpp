// The query objects of CUPS: every queue's and job's IPP attributes as "Win32_Printer" and
// "Win32_PrintJob" properties (the mapping of each is in the project's CUPS notes).
#include "watch/CupsWmiSource.h"

#include "engines/printers/CupsStates.h"
#include "shell/Text.h"
#include "watch/ArboTypes.h"
#include "watch/Nullable.h"

#include <cups/ppd.h>
#include <cups/pwg.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>

namespace vlpt {

namespace {

// strcasecmp folds case for the whole string, so "Office" and "OFFICE" are the same queue when the
// default's name is matched with a printer's.
bool EqualNoCase(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Takes the result of ippFindAttribute as it comes. Both a missing attribute and one without a
// string value give a null property, and of several values only the first is used.
TWmiValue TextOrNull(ipp_attribute_t* attribute)
{
    const char* text = attribute ? ippGetString(attribute, 0, nullptr) : nullptr;
    return text ? TWmiValue::Text(text) : TWmiValue();
}

// A missing attribute becomes null and not 0, so a reader can tell "not reported" from a real
// zero. Where 0 is wanted instead, the callers use ippGetInteger directly.
TWmiValue IntegerOrNull(ipp_attribute_t* attribute)
{
    return attribute ? TWmiValue::Integer(ippGetInteger(attribute, 0)) : TWmiValue();
}

// Null when the server did not send the attribute. Otherwise an array with the values in the
// server's order.
TWmiValue TextArray(ipp_attribute_t* attribute)
{
    if (!attribute)
        return {};
    std::vector<TWmiValue> values;
    for (const auto& text : cups::Strings(attribute))
        values.push_back(TWmiValue::Text(text));
    return TWmiValue::Array(std::move(values));
}

// Writes the CIM date-time form: local time, then the distance from UTC in minutes. 5 March 2024,
// 14:07:09 at UTC+2 gives "20240305140709.000000+120".
TWmiValue LocalDateTime(std::time_t seconds)
{
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char text[96];
    // tm_gmtoff is in seconds east of UTC, so -18000 becomes -300 minutes. The sign is printed
    // apart from the digits, which keeps them at three places: "-060", "+000".
    const long offset = tm.tm_gmtoff / 60;
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000000%c%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', offset < 0 ? -offset : offset);
    return TWmiValue::Text(text);
}

std::string HostName()
{
    char name[256] = {};
    // The zeroed buffer and the byte held back keep the name terminated even if gethostname cuts
    // it off. On failure the name is empty.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// The null name asks libcups for the default. A time-out throws, as it says nothing about the
// default; without one, a missing destination gives "", and then no queue is marked as default.
std::string DefaultDestination(const TCupsWmiSource& server)
{
    cups::TDest dest = cups::NamedDest(server.Http(), nullptr);
    if (!dest && server.TimedOut())
        throw EWmiQuery(server.FailureText());
    return dest ? std::string(dest.get()->name) : std::string();
}

// Asks the server for the queue's PPD and keeps only the answer whether there is one.
// PrinterObject calls it for each queue, so listing many queues costs a request for each of them.
bool HasPpd(const TCupsWmiSource& server, const std::string& printer)
{
    // An empty path makes cupsGetPPD3 choose a temporary file itself, and a modified time of 0
    // means there is no earlier copy to compare with.
    char path[1024] = {};
    time_t modified = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The lambda confines the lock to the library call, so the mutex is free again before the file
    // is removed or an error is thrown.
    const http_status_t status = [&] {
        const std::lock_guard lock(cups::HostLookupMutex());
        return cupsGetPPD3(server.Http(), printer.c_str(), &modified, path, sizeof path);
    }();
#pragma GCC diagnostic pop
    // Comes before the throw below, so that the temporary file does not stay behind when the
    // request timed out.
    if (path[0])
        ::unlink(path);
    // "Not found" is a proper answer: the queue has no PPD. Other statuses throw only together
    // with a time-out, and without one they also count as no PPD.
    if (status != HTTP_STATUS_OK && status != HTTP_STATUS_NOT_FOUND && server.TimedOut())
        throw EWmiQuery(server.FailureText());
    return status == HTTP_STATUS_OK;
}

// The attributes of every queue, one response; each printer group in turn.
template <typename F>
void ForEachPrinter(const TCupsWmiSource& server, const std::vector<const char*>& attributes, F&& f)
{
    cups::TIpp request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(attributes.size()), nullptr, attributes.data());
    // cupsDoRequest frees the request itself, hence release(): with get() it would be freed twice.
    cups::TIpp response(cupsDoRequest(server.Http(), request.release(), "/"));
    if (!response) {
        // "Not found" counts as an empty list only if the connection did not time out. Otherwise a
        // server that gave no answer would look like one without queues.
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND && !server.TimedOut())
            return; // no queues at all
        throw EWmiQuery(server.FailureText());
    }
    // The group handed to f belongs to the range being walked, so f must copy what it needs and
    // not keep the pointer.
    for (const cups::TIpp& printer : cups::Groups(response.get(), IPP_TAG_PRINTER))
        f(printer.get());
}

// Shared by the printer objects and the job objects, so both see the same flags for a queue. The
// request must name the three attributes read here. A queue that does not report whether it
// accepts jobs is taken to accept them.
std::uint32_t PrinterFlags(ipp_t* printer)
{
    ipp_attribute_t* accepting = ippFindAttribute(printer, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    return PrinterStatusFromCups(ippGetInteger(ippFindAttribute(printer, "printer-state", IPP_TAG_ENUM), 0),
        cups::Strings(ippFindAttribute(printer, "printer-state-reasons", IPP_TAG_KEYWORD)),
        !accepting || ippGetBoolean(accepting, 0));
}

// Stops at the first reason that passes the test.
bool HasReason(ipp_t* printer, const std::function<bool(const std::string&)>& test)
{
    for (const auto& reason : cups::Strings(ippFindAttribute(printer, "printer-state-reasons", IPP_TAG_KEYWORD)))
        if (test(reason))
            return true;
    return false;
}

// A queue can report several reasons at once but the property holds one code, so the order of the
// tests is the ranking: a jam together with low toner gives 8, not 5.
std::uint16_t DetectedErrorState(ipp_t* printer)
{
    // Looks for a part of the reason because IPP reasons may carry a severity suffix: "toner-low"
    // and "toner-low-warning" both give 5.
    const auto contains = [printer](const char* part) {
        return HasReason(printer, [part](const std::string& r) { return r.find(part) != std::string::npos; });
    };
    if (contains("jam"))
        return 8;
    if (contains("door-open") || contains("cover-open"))
        return 7;
    if (contains("media-empty") || contains("media-needed"))
        return 4;
    if (contains("media-low"))
        return 3;
    if (contains("toner-empty") || contains("marker-supply-empty"))
        return 6;
    if (contains("toner-low"))
        return 5;
    if (contains("offline"))
        return 9;
    if (contains("output-area-full"))
        return 11;
    // Comes last so that a known reason keeps its own code: "media-empty-error" gives 4 above,
    // while "other-error" gets here and gives 10. The size test keeps the start position from
    // wrapping below zero.
    if (HasReason(printer, [](const std::string& r) { return r.size() > 6 && r.compare(r.size() - 6, 6, "-error") == 0; }))
        return 10;
    return 2;
}

// Reduces the flag set to one code, the first match winning. A queue that is both paused and in
// error gives 9, and one with none of the tested flags gives 3.
std::uint16_t ExtendedPrinterStatus(std::uint32_t flags)
{
    using namespace PrinterStatus;
    if (flags & kError)
        return 9;
    if (flags & kOffline)
        return 7;
    if (flags & kPaused)
        return 8;
    if (flags & kNotAvailable)
        return 11;
    if (flags & kWarmingUp)
        return 5;
    if (flags & kPowerSave)
        return 15;
    if (flags & kManualFeed)
        return 18;
    if (flags & kIoActive)
        return 17;
    if (flags & kProcessing)
        return 4;
    return 3;
}

// Expects the full PWG name, size included: "iso_a4_210x297mm" gives 22. Any name not in the table
// gives 1.
std::uint16_t PaperCode(const std::string& pwg)
{
    static const std::map<std::string, std::uint16_t> kCodes = {{"na_letter_8.5x11in", 7}, {"na_legal_8.5x14in", 8},
        {"iso_a3_297x420mm", 21}, {"iso_a4_210x297mm", 22}, {"iso_a5_148x210mm", 23}};
    const auto it = kCodes.find(pwg);
    return it == kCodes.end() ? 1 : it->second;
}

// Both the request for all queues and the one for a single queue send this list. An attribute that
// PrinterObject starts to read must be added here too, or it will look missing and its property
// will be null or a default.
const std::vector<const char*> kPrinterAttributes = {"printer-name", "printer-info", "printer-location",
    "printer-make-and-model", "device-uri", "printer-state", "printer-state-reasons", "printer-state-message",
    "printer-is-accepting-jobs", "printer-is-shared", "printer-type", "queued-job-count", "copies-default",
    "copies-supported", "number-up-supported", "job-priority-default", "pages-per-minute",
    "printer-resolution-default", "media-supported", "job-sheets-supported", "job-sheets-default",
    "document-format-supported", "media-type-default", "printer-uri-supported"};

// Turns one printer group into the full property list. Besides reading the group it asks the
// server for the PPD, so it can throw EWmiQuery. An empty defaultName means that there is no
// default destination.
TWmiObject PrinterObject(const TCupsWmiSource& server, ipp_t* printer, const std::string& defaultName, const std::string& hostName)
{
    const std::string name = cups::String(ippFindAttribute(printer, "printer-name", IPP_TAG_NAME));
    // A bit mask of CUPS_PRINTER_ values. It decides between remote and local, the fax bit and the
    // capabilities below.
    const int type = ippGetInteger(ippFindAttribute(printer, "printer-type", IPP_TAG_ENUM), 0);
    const bool remote = (type & CUPS_PRINTER_REMOTE) != 0;
    const bool isDefault = !defaultName.empty() && EqualNoCase(name, defaultName);
    ipp_attribute_t* sharedAttr = ippFindAttribute(printer, "printer-is-shared", IPP_TAG_BOOLEAN);
    const bool shared = sharedAttr && ippGetBoolean(sharedAttr, 0);
    const bool rawOnly = !HasPpd(server, name);
    const std::uint32_t flags = PrinterFlags(printer);
    const int state = ippGetInteger(ippFindAttribute(printer, "printer-state", IPP_TAG_ENUM), 0);

    // These two bits are set for every queue and the rest follow from its state. A shared, local
    // default queue with a PPD gets 0x201 + 0x4 + 0x8 + 0x40 = 0x24D.
    std::uint32_t attributes = 0x1 | 0x200;
    if (isDefault)
        attributes |= 0x4;
    if (shared)
        attributes |= 0x8;
    // Exactly one of the two bits is set, in step with the "Local" and "Network" properties.
    attributes |= remote ? 0x10 : 0x40;
    if (rawOnly)
        attributes |= 0x1000;
    if (type & CUPS_PRINTER_FAX)
        attributes |= 0x4000;

    // Two parallel arrays: entry n of one describes entry n of the other. A colour duplex printer
    // gives {2, 3} and {"Color", "Duplex"}, in the order of the table and not of the codes.
    std::vector<TWmiValue> capabilities;
    std::vector<TWmiValue> descriptions;
    const std::pair<int, std::pair<int, const char*>> kCapabilities[] = {{CUPS_PRINTER_COPIES, {4, "Copies"}},
        {CUPS_PRINTER_COLOR, {2, "Color"}}, {CUPS_PRINTER_DUPLEX, {3, "Duplex"}}, {CUPS_PRINTER_COLLATE, {5, "Collate"}},
        {CUPS_PRINTER_STAPLE, {6, "Stapling"}}};
    for (const auto& [bit, capability] : kCapabilities) {
        if (type & bit) {
            capabilities.push_back(TWmiValue::Integer(capability.first));
            descriptions.push_back(TWmiValue::Text(capability.second));
        }
    }

    TWmiValue maxCopies;
    // Looked up with IPP_TAG_ZERO, which accepts any type, because the value may be a range or a
    // plain integer. A range of 1 to 99 gives 99, and a missing attribute leaves the property
    // null.
    if (ipp_attribute_t* copies = ippFindAttribute(printer, "copies-supported", IPP_TAG_ZERO)) {
        int upper = 0;
        if (ippGetValueTag(copies) == IPP_TAG_RANGE)
            ippGetRange(copies, 0, &upper);
        else
            upper = ippGetInteger(copies, 0);
        maxCopies = TWmiValue::Integer(upper);
    }
    TWmiValue maxNumberUp;
    if (ipp_attribute_t* numberUp = ippFindAttribute(printer, "number-up-supported", IPP_TAG_ZERO)) {
        int best = 0;
        // The values may be single numbers or ranges, in any order, so the largest of them all is
        // kept: 1, 2, 4, 16 gives 16, as does the range 1 to 16.
        for (int i = 0; i < ippGetCount(numberUp); ++i) {
            int upper = 0;
            const int lower = ippGetValueTag(numberUp) == IPP_TAG_RANGE ? ippGetRange(numberUp, i, &upper) : (upper = ippGetInteger(numberUp, i));
            best = std::max({best, lower, upper});
        }
        maxNumberUp = TWmiValue::Integer(best);
    }
    TWmiValue xResolution;
    TWmiValue yResolution;
    if (ipp_attribute_t* resolution = ippFindAttribute(printer, "printer-resolution-default", IPP_TAG_RESOLUTION)) {
        ipp_res_t units = IPP_RES_PER_INCH;
        int y = 0;
        int x = ippGetResolution(resolution, 0, &y, &units);
        // The properties are in dots per inch. 118 dots per centimetre is 299.72, and the added
        // 0.5 makes the cast round to 300 instead of cutting to 299.
        if (units == IPP_RES_PER_CM) {
            x = static_cast<int>(x * 2.54 + 0.5);
            y = static_cast<int>(y * 2.54 + 0.5);
        }
        xResolution = TWmiValue::Integer(x);
        yResolution = TWmiValue::Integer(y);
    }
    std::vector<TWmiValue> paperCodes;
    std::vector<TWmiValue> paperNames;
    // Each medium adds one entry to both arrays, known or not, so that codes and names stay in
    // step. One that libcups cannot look up keeps the server's own name.
    for (const auto& media : cups::Strings(ippFindAttribute(printer, "media-supported", IPP_TAG_ZERO))) {
        // The result belongs to libcups and may be reused by the next lookup, so its names are
        // copied out within this turn of the loop.
        pwg_media_t* pwg = pwgMediaForPWG(media.c_str());
        paperCodes.push_back(TWmiValue::Integer(PaperCode(pwg && pwg->pwg ? pwg->pwg : media)));
        paperNames.push_back(TWmiValue::Text(pwg && pwg->ppd ? pwg->ppd : media));
    }
    TWmiValue errorDescription;
    const bool errorReason = HasReason(printer, [](const std::string& r) { return r.size() > 6 && r.compare(r.size() - 6, 6, "-error") == 0; });
    // The message is passed on only for a stopped queue (state 5) or one with an "-error" reason.
    // For others it is not an error text, and the property stays null.
    if (errorReason || state == 5)
        errorDescription = TextOrNull(ippFindAttribute(printer, "printer-state-message", IPP_TAG_TEXT));
    TWmiValue separator;
    // The first value is the sheet printed before the job, and the only one used. "none" means no
    // sheet and leaves the property null.
    const auto sheets = cups::Strings(ippFindAttribute(printer, "job-sheets-default", IPP_TAG_ZERO));
    if (!sheets.empty() && sheets.front() != "none")
        separator = TWmiValue::Text(sheets.front());
    TWmiValue serverName;
    if (remote) {
        const std::string uri = cups::String(ippFindAttribute(printer, "printer-uri-supported", IPP_TAG_URI));
        char scheme[32], user[256], host[256], resource[1024];
        int port = 0;
        // Failures to take the URI apart are below HTTP_URI_STATUS_OK and mere warnings above it,
        // so a URI with a warning still gives its host. On failure the server name stays null.
        if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                &port, resource, sizeof resource) >= HTTP_URI_STATUS_OK)
            serverName = TWmiValue::Text(host);
    }
    // Offline outranks the queue's own state: a stopped queue that is also offline gives 7, not 6.
    // Any state other than 4 and 5 gives 3.
    std::uint16_t printerStatus = 3;
    if (flags & PrinterStatus::kOffline)
        printerStatus = 7;
    else if (state == 5)
        printerStatus = 6;
    else if (state == 4)
        printerStatus = 4;

    const TWmiValue null;
    TWmiObject o;
    o.reserve(86);
    // The object is a list of pairs, so the order of these calls is the order of the properties. A
    // new one goes in its place in the class, and one without a value is added as null instead of
    // being left out.
    const auto add = [&o](const char* key, TWmiValue value) { o.emplace_back(key, std::move(value)); };
    add("Attributes", TWmiValue::Integer(attributes));
    add("Availability", null);
    add("AvailableJobSheets", TextArray(ippFindAttribute(printer, "job-sheets-supported", IPP_TAG_ZERO)));
    // Unlike the properties made by IntegerOrNull, this one is 0 when the server sends no speed,
    // since ippGetInteger returns 0 for a missing attribute.
    add("AveragePagesPerMinute", TWmiValue::Integer(ippGetInteger(ippFindAttribute(printer, "pages-per-minute", IPP_TAG_INTEGER), 0)));
    add("Capabilities", TWmiValue::Array(capabilities));
    add("CapabilityDescriptions", TWmiValue::Array(descriptions));
    add("Caption", TWmiValue::Text(name));
    add("CharSetsSupported", null);
    add("Comment", TextOrNull(ippFindAttribute(printer, "printer-info", IPP_TAG_TEXT)));
    add("ConfigManagerErrorCode", null);
    add("ConfigManagerUserConfig", null);
    add("CreationClassName", TWmiValue::Text("Win32_Printer"));
    add("CurrentCapabilities", null);
    add("CurrentCharSet", null);
    add("CurrentLanguage", null);
    add("CurrentMimeType", null);
    add("CurrentNaturalLanguage", null);
    add("CurrentPaperType", null);
    add("Default", TWmiValue::Boolean(isDefault));
    add("DefaultCapabilities", null);
    add("DefaultCopies", IntegerOrNull(ippFindAttribute(printer, "copies-default", IPP_TAG_INTEGER)));
    add("DefaultLanguage", null);
    add("DefaultMimeType", null);
    add("DefaultNumberUp", null);
    add("DefaultPaperType", TextOrNull(ippFindAttribute(printer, "media-type-default", IPP_TAG_ZERO)));
    add("DefaultPriority", IntegerOrNull(ippFindAttribute(printer, "job-priority-default", IPP_TAG_INTEGER)));
    add("Description", null);
    add("DetectedErrorState", TWmiValue::Integer(DetectedErrorState(printer)));
    add("DeviceID", TWmiValue::Text(name));
    add("Direct", TWmiValue::Boolean(false));
    add("DoCompleteFirst", TWmiValue::Boolean(true));
    add("DriverName", TextOrNull(ippFindAttribute(printer, "printer-make-and-model", IPP_TAG_TEXT)));
    add("EnableBIDI", TWmiValue::Boolean(false));
    add("EnableDevQueryPrint", TWmiValue::Boolean(false));
    add("ErrorCleared", null);
    add("ErrorDescription", errorDescription);
    add("ErrorInformation", null);
    add("ExtendedDetectedErrorState", null);
    add("ExtendedPrinterStatus", TWmiValue::Integer(ExtendedPrinterStatus(flags)));
    add("Hidden", TWmiValue::Boolean(false));
    add("HorizontalResolution", xResolution);
    add("InstallDate", null);
    add("JobCountSinceLastReset", IntegerOrNull(ippFindAttribute(printer, "queued-job-count", IPP_TAG_INTEGER)));
    add("KeepPrintedJobs", TWmiValue::Boolean(false));
    add("LanguagesSupported", null);
    add("LastErrorCode", null);
    add("Local", TWmiValue::Boolean(!remote));
    add("Location", TextOrNull(ippFindAttribute(printer, "printer-location", IPP_TAG_TEXT)));
    add("MarkingTechnology", null);
    add("MaxCopies", maxCopies);
    add("MaxNumberUp", maxNumberUp);
    add("MaxSizeSupported", null);
    add("MimeTypesSupported", TextArray(ippFindAttribute(printer, "document-format-supported", IPP_TAG_MIMETYPE)));
    add("Name", TWmiValue::Text(name));
    add("NaturalLanguagesSupported", null);
    add("Network", TWmiValue::Boolean(remote));
    add("PaperSizesSupported", TWmiValue::Array(paperCodes));
    add("PaperTypesAvailable", null);
    add("Parameters", null);
    add("PNPDeviceID", null);
    add("PortName", TextOrNull(ippFindAttribute(printer, "device-uri", IPP_TAG_URI)));
    add("PowerManagementCapabilities", null);
    add("PowerManagementSupported", null);
    add("PrinterPaperNames", TWmiValue::Array(paperNames));
    // The whole flag set, from which "ExtendedPrinterStatus" and the "Error" or "OK" of "Status"
    // are also derived.
    add("PrinterState", TWmiValue::Integer(flags));
    add("PrinterStatus", TWmiValue::Integer(printerStatus));
    add("PrintJobDataType", TWmiValue::Text("RAW"));
    add("PrintProcessor", null);
    add("Priority", null);
    add("Queued", TWmiValue::Boolean(true));
    add("RawOnly", TWmiValue::Boolean(rawOnly));
    add("SeparatorFile", separator);
    add("ServerName", serverName);
    add("Shared", TWmiValue::Boolean(shared));
    add("ShareName", shared ? TWmiValue::Text(name) : null);
    add("SpoolEnabled", TWmiValue::Boolean(true));
    add("StartTime", null);
    add("Status", TWmiValue::Text((flags & PrinterStatus::kError) ? "Error" : "OK"));
    add("StatusInfo", null);
    add("SystemCreationClassName", TWmiValue::Text("Win32_ComputerSystem"));
    add("SystemName", TWmiValue::Text(hostName));
    add("TimeOfLastReset", null);
    add("UntilTime", null);
    add("VerticalResolution", yResolution);
    add("WorkOffline", TWmiValue::Boolean(false));
    return o;
}

// The default and the host name are the same for all queues, so they are read once, before the
// loop. An exception for one queue ends the whole call: there is no partial list.
std::vector<TWmiObject> PrinterObjects(const TCupsWmiSource& server)
{
    std::vector<TWmiObject> objects;
    const std::string defaultName = DefaultDestination(server);
    const std::string hostName = HostName();
    // PrinterObject may send its own request on the same connection here, because cupsDoRequest
    // has already read the whole list.
    ForEachPrinter(server, kPrinterAttributes,
        [&](ipp_t* printer) { objects.push_back(PrinterObject(server, printer, defaultName, hostName)); });
    return objects;
}

// One printer's object, asked of the server by name; nothing when the server has no such queue.
std::optional<TWmiObject> PrinterObjectNamed(const TCupsWmiSource& server, const std::string& name)
{
    cups::TIpp request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
    char uri[HTTP_MAX_URI];
    // httpAssembleURIf escapes characters such as a space or "%" in the queue's name, which plain
    // formatting would leave in the URI.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s", name.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(kPrinterAttributes.size()), nullptr, kPrinterAttributes.data());
    cups::TIpp response(cupsDoRequest(server.Http(), request.release(), "/"));
    // Read at once, before the later requests of PrinterObject and DefaultDestination replace the
    // library's last error.
    const ipp_status_t status = response ? ippGetStatusCode(response.get()) : cupsLastError();
    if (status == IPP_STATUS_ERROR_NOT_FOUND && !server.TimedOut())
        return std::nullopt;
    // Successful statuses all lie below the redirection ones, so an answer that merely ignored
    // some requested attributes still counts as good.
    if (!response || status >= IPP_STATUS_REDIRECTION_OTHER_SITE)
        throw EWmiQuery(server.FailureText());
    // The server answers under the name as it spells it.
    if (cups::String(ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME)).empty())
        return std::nullopt;
    // The response holds a single printer, so it can stand in for a printer group as a whole.
    return PrinterObject(server, response.get(), DefaultDestination(server), HostName());
}

// The attributes of every job in the spooler (not yet completed), one response; each job group in turn.
template <typename F>
void ForEachJob(const TCupsWmiSource& server, const std::vector<const char*>& attributes, F&& f)
{
    cups::TIpp request(ippNewRequest(IPP_OP_GET_JOBS));
    // The URI names the server and no queue, which makes the request cover the jobs of all queues.
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(attributes.size()), nullptr, attributes.data());
    cups::TIpp response(cupsDoRequest(server.Http(), request.release(), "/"));
    if (!response) {
        // As for the queues: only "not found" without a time-out means an empty list.
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND && !server.TimedOut())
            return; // no jobs at all
        throw EWmiQuery(server.FailureText());
    }
    for (const cups::TIpp& job : cups::Groups(response.get(), IPP_TAG_JOB))
        f(job.get());
}

// The same rule as for the printers' list: what PrintJobObjects reads from a job must be named
// here.
const std::vector<const char*> kJobAttributes = {"job-id", "job-name", "job-originating-user-name", "job-printer-uri",
    "job-state", "job-state-reasons", "job-priority", "job-impressions", "job-impressions-completed", "job-k-octets",
    "time-at-creation", "media"};

// The queue a job is on: the last part of its printer URI.
std::string JobPrinter(ipp_t* job)
{
    // A path ending in "/printers/Office" gives "Office". Without any slash rfind returns npos,
    // and npos + 1 wraps to 0, so the whole text is returned.
    const std::string uri = cups::String(ippFindAttribute(job, "job-printer-uri", IPP_TAG_URI));
    return uri.substr(uri.rfind('/') + 1);
}

// Works in two requests: first the flags of every queue, then the jobs, whose status depends on
// the flags of their queue.
std::vector<TWmiObject> PrintJobObjects(const TCupsWmiSource& server)
{
    std::map<std::string, std::uint32_t, std::less<>> printerFlags;
    ForEachPrinter(server, {"printer-name", "printer-state", "printer-state-reasons", "printer-is-accepting-jobs"}, [&](ipp_t* printer) {
        printerFlags[cups::String(ippFindAttribute(printer, "printer-name", IPP_TAG_NAME))] = PrinterFlags(printer);
    });

    const std::string host = "\\\\" + HostName();
    std::vector<TWmiObject> objects;
    ForEachJob(server, kJobAttributes, [&](ipp_t* j) {
        const int id = ippGetInteger(ippFindAttribute(j, "job-id", IPP_TAG_INTEGER), 0);
        const std::string printer = JobPrinter(j);
        const auto flagsIt = printerFlags.find(printer);
        // A queue can appear between the two requests, or be missing from the first for another
        // reason. Its jobs then count with printer flags of 0, so their status comes from the job
        // alone.
        const std::uint32_t status = JobStatusFromCups(ippGetInteger(ippFindAttribute(j, "job-state", IPP_TAG_ENUM), 0),
            cups::Strings(ippFindAttribute(j, "job-state-reasons", IPP_TAG_KEYWORD)),
            flagsIt == printerFlags.end() ? 0 : flagsIt->second);
        const TWmiValue owner = TextOrNull(ippFindAttribute(j, "job-originating-user-name", IPP_TAG_NAME));
        ipp_attribute_t* created = ippFindAttribute(j, "time-at-creation", IPP_TAG_INTEGER);
        ipp_attribute_t* octets = ippFindAttribute(j, "job-k-octets", IPP_TAG_INTEGER);
        // Queue and job number together, such as "Office, 42". Caption, Description and Name all
        // use it.
        const std::string name = printer + ", " + std::to_string(id);
        const TWmiValue null;
        TWmiObject o;
        const auto add = [&o](const char* key, TWmiValue value) { o.emplace_back(key, std::move(value)); };
        add("Caption", TWmiValue::Text(name));
        add("DataType", null);
        add("Description", TWmiValue::Text(name));
        add("Document", TextOrNull(ippFindAttribute(j, "job-name", IPP_TAG_NAME)));
        add("DriverName", null);
        add("ElapsedTime", null);
        add("HostPrintQueue", TWmiValue::Text(host));
        add("InstallDate", null);
        add("JobId", TWmiValue::Integer(id));
        add("JobStatus", TWmiValue::Text(JoinNames(JobStatusNames(status))));
        add("Name", TWmiValue::Text(name));
        add("Notify", owner);
        add("Owner", owner);
        add("PagesPrinted", TWmiValue::Integer(ippGetInteger(ippFindAttribute(j, "job-impressions-completed", IPP_TAG_INTEGER), 0)));
        add("PaperLength", null);
        add("PaperSize", TextOrNull(ippFindAttribute(j, "media", IPP_TAG_ZERO)));
        add("PaperWidth", null);
        add("Parameters", null);
        add("PrintProcessor", null);
        add("Priority", IntegerOrNull(ippFindAttribute(j, "job-priority", IPP_TAG_INTEGER)));
        // The attribute counts units of 1024 bytes. The cast must come before the product:
        // 3,000,000 units are 3,072,000,000 bytes, more than a 32-bit int holds.
        add("Size", octets ? TWmiValue::Integer(static_cast<std::int64_t>(ippGetInteger(octets, 0)) * 1024) : null);
        add("StartTime", null);
        add("Status", TWmiValue::Text((status & JobStatus::kError) ? "Error" : "OK"));
        add("StatusMask", TWmiValue::Integer(status));
        // The attribute holds seconds since 1970, which LocalDateTime turns into local time with
        // its offset.
        add("TimeSubmitted", created ? LocalDateTime(ippGetInteger(created, 0)) : null);
        add("TotalPages", TWmiValue::Integer(ippGetInteger(ippFindAttribute(j, "job-impressions", IPP_TAG_INTEGER), 0)));
        add("UntilTime", null);
        objects.push_back(std::move(o));
    });
    return objects;
}

} // namespace

// Throws when there is no connection, so no object exists without one and the methods need not
// test for it. The error text is taken directly, as there is no connection to ask about a
// time-out.
TCupsWmiSource::TCupsWmiSource(std::chrono::milliseconds timeout) : m_timeout(timeout), m_http(cups::Connect(timeout))
{
    if (!m_http)
        throw EWmiQuery(cups::LastErrorText());
}

// Speaks of the latest request, so it must be called before another one is sent. The time-out
// comes first because the library's own message would not name the limit that ran out.
std::string TCupsWmiSource::FailureText() const
{
    return cups::TimedOut(m_http.get()) ? cups::TimeoutText(m_timeout) : cups::LastErrorText();
}

// The mark is kept for the connection and not for a single request, which is why callers read it
// together with the status of the request just made.
bool TCupsWmiSource::TimedOut() const
{
    return cups::TimedOut(m_http.get());
}

std::vector<TWmiObject> TCupsWmiSource::Printers() const
{
    return PrinterObjects(*this);
}

std::optional<TWmiObject> TCupsWmiSource::PrinterNamed(const std::string& name) const
{
    return PrinterObjectNamed(*this, name);
}

std::vector<TWmiObject> TCupsWmiSource::PrintJobs() const
{
    return PrintJobObjects(*this);
}

// Asks for three attributes and leaves out the queues' flags, so it costs one request where
// PrintJobs needs two.
std::vector<TSpoolerJob> TCupsWmiSource::SpoolerJobs() const
{
    std::vector<TSpoolerJob> jobs;
    ForEachJob(*this, {"job-id", "job-name", "job-printer-uri"}, [&jobs](ipp_t* job) {
        const int id = ippGetInteger(ippFindAttribute(job, "job-id", IPP_TAG_INTEGER), 0);
        // A missing job-id reads as 0, and such a job is left out. The test also keeps a negative
        // number from turning into a huge unsigned one.
        if (id > 0)
            jobs.push_back({static_cast<std::uint32_t>(id), cups::String(ippFindAttribute(job, "job-name", IPP_TAG_NAME)),
                JobPrinter(job)});
    });
    return jobs;
}

} // namespace vlpt
