// The printer and print-job queries: WQL conditions over objects built from CUPS IPP attributes.
#include "watch/WmiQuery.h"

#include "engines/printers/CupsHandles.h"
#include "engines/printers/CupsStates.h"
#include "shell/Text.h"
#include "watch/ArboTypes.h"
#include "watch/Nullable.h"

#include <cups/ppd.h>
#include <cups/pwg.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>

namespace vlpt {

// ---- TWmiValue

TWmiValue TWmiValue::Text(std::string text)
{
    TWmiValue value;
    value.m_kind = TKind::Text;
    value.m_text = std::move(text);
    return value;
}

TWmiValue TWmiValue::Boolean(bool flag)
{
    TWmiValue value;
    value.m_kind = TKind::Boolean;
    value.m_integer = flag ? 1 : 0;
    return value;
}

TWmiValue TWmiValue::Integer(std::int64_t number)
{
    TWmiValue value;
    value.m_kind = TKind::Integer;
    value.m_integer = number;
    return value;
}

TWmiValue TWmiValue::Array(std::vector<TWmiValue> elements)
{
    TWmiValue value;
    value.m_kind = TKind::Array;
    value.m_array = std::move(elements);
    return value;
}

TWmiValue TWmiValue::DateTime(const TDateTime& dt)
{
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%06d+000", dt.Year, dt.Month, dt.Day, dt.Hour, dt.Minute,
        dt.Second, dt.Millisecond * 1000);
    return Text(text);
}

std::string TWmiValue::ToText() const
{
    switch (m_kind) {
    case TKind::Null:
        return "<null>";
    case TKind::Text:
        return m_text;
    case TKind::Boolean:
        return m_integer ? "True" : "False";
    case TKind::Integer:
        return std::to_string(m_integer);
    case TKind::Array: {
        std::string text = "[";
        for (std::size_t i = 0; i < m_array.size(); ++i) {
            if (i)
                text += ',';
            text += m_array[i].ToText();
        }
        return text + "]";
    }
    }
    return {};
}

std::string TWmiValue::TypeName() const
{
    switch (m_kind) {
    case TKind::Null:
        return "Null";
    case TKind::Text:
        return "UnicodeString";
    case TKind::Boolean:
        return "Boolean";
    case TKind::Integer:
        return "Int64";
    case TKind::Array:
        return "Array";
    }
    return {};
}

// ---- WQL conditions

namespace {

bool EqualNoCase(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

int CompareNoCase(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str());
}

// LIKE with % (any run), _ (one character) and [set] / [^set] / [a-z], without regard to case.
bool LikeMatch(const std::string& text, std::size_t t, const std::string& pattern, std::size_t p)
{
    while (p < pattern.size()) {
        const char c = pattern[p];
        if (c == '%') {
            for (std::size_t k = t; k <= text.size(); ++k)
                if (LikeMatch(text, k, pattern, p + 1))
                    return true;
            return false;
        }
        if (t >= text.size())
            return false;
        if (c == '_') {
            ++t;
            ++p;
            continue;
        }
        if (c == '[') {
            const std::size_t close = pattern.find(']', p + 1);
            if (close != std::string::npos) {
                std::size_t q = p + 1;
                const bool negate = q < close && pattern[q] == '^';
                if (negate)
                    ++q;
                bool member = false;
                const char ch = AsciiLower(text[t]);
                for (; q < close; ++q) {
                    if (q + 2 < close && pattern[q + 1] == '-') {
                        member = member || (ch >= AsciiLower(pattern[q]) && ch <= AsciiLower(pattern[q + 2]));
                        q += 2;
                    } else {
                        member = member || ch == AsciiLower(pattern[q]);
                    }
                }
                if (member == negate)
                    return false;
                ++t;
                p = close + 1;
                continue;
            }
        }
        if (AsciiLower(text[t]) != AsciiLower(c))
            return false;
        ++t;
        ++p;
    }
    return t == text.size();
}

enum class TTokenKind { End, Identifier, String, Number, Operator, LeftParen, RightParen };

struct TToken {
    TTokenKind Kind = TTokenKind::End;
    std::string Text;
};

class TWqlParser {
public:
    TWqlParser(const std::string& condition, const TWmiObject& object) : m_text(condition), m_object(object) { Next(); }

    bool Parse()
    {
        const bool result = ParseOr();
        if (m_token.Kind != TTokenKind::End)
            Fail();
        return result;
    }

private:
    [[noreturn]] static void Fail() { throw EWmiQuery("Invalid query"); }

    bool IsKeyword(const char* word) const
    {
        return m_token.Kind == TTokenKind::Identifier && EqualNoCase(m_token.Text, word);
    }

    void Next()
    {
        while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos])))
            ++m_pos;
        m_token = {};
        if (m_pos >= m_text.size())
            return;
        const char c = m_text[m_pos];
        if (c == '\'' || c == '"') {
            std::string value;
            ++m_pos;
            for (;;) {
                if (m_pos >= m_text.size())
                    Fail();
                char ch = m_text[m_pos++];
                if (ch == '\\') {
                    if (m_pos >= m_text.size())
                        Fail();
                    ch = m_text[m_pos++];
                } else if (ch == c) {
                    break;
                }
                value += ch;
            }
            m_token = {TTokenKind::String, value};
        } else if (std::isdigit(static_cast<unsigned char>(c)) || (c == '-' && m_pos + 1 < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_pos + 1])))) {
            std::size_t end = m_pos + 1;
            while (end < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[end])))
                ++end;
            m_token = {TTokenKind::Number, m_text.substr(m_pos, end - m_pos)};
            m_pos = end;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t end = m_pos;
            while (end < m_text.size() && (std::isalnum(static_cast<unsigned char>(m_text[end])) || m_text[end] == '_'))
                ++end;
            m_token = {TTokenKind::Identifier, m_text.substr(m_pos, end - m_pos)};
            m_pos = end;
        } else if (c == '(' || c == ')') {
            m_token = {c == '(' ? TTokenKind::LeftParen : TTokenKind::RightParen, std::string(1, c)};
            ++m_pos;
        } else {
            for (const char* op : {"<>", "!=", "<=", ">=", "=", "<", ">"}) {
                const std::size_t n = std::strlen(op);
                if (m_text.compare(m_pos, n, op) == 0) {
                    m_token = {TTokenKind::Operator, op};
                    m_pos += n;
                    return;
                }
            }
            Fail();
        }
    }

    bool ParseOr()
    {
        bool result = ParseAnd();
        while (IsKeyword("OR")) {
            Next();
            const bool right = ParseAnd();
            result = result || right;
        }
        return result;
    }

    bool ParseAnd()
    {
        bool result = ParseNot();
        while (IsKeyword("AND")) {
            Next();
            const bool right = ParseNot();
            result = result && right;
        }
        return result;
    }

    bool ParseNot()
    {
        if (IsKeyword("NOT")) {
            Next();
            return !ParseNot();
        }
        if (m_token.Kind == TTokenKind::LeftParen) {
            Next();
            const bool result = ParseOr();
            if (m_token.Kind != TTokenKind::RightParen)
                Fail();
            Next();
            return result;
        }
        return ParseComparison();
    }

    const TWmiValue& Property(const std::string& name) const
    {
        for (const auto& [key, value] : m_object)
            if (EqualNoCase(key, name))
                return value;
        Fail();
    }

    bool ParseComparison()
    {
        if (m_token.Kind != TTokenKind::Identifier)
            Fail();
        const TWmiValue& value = Property(m_token.Text);
        Next();
        if (IsKeyword("IS")) {
            Next();
            bool negate = false;
            if (IsKeyword("NOT")) {
                negate = true;
                Next();
            }
            if (!IsKeyword("NULL"))
                Fail();
            Next();
            return value.IsNull() != negate;
        }
        bool like = false;
        std::string op;
        if (IsKeyword("LIKE")) {
            like = true;
        } else if (m_token.Kind == TTokenKind::Operator) {
            op = m_token.Text;
        } else {
            Fail();
        }
        Next();
        const TToken literal = m_token;
        if (literal.Kind != TTokenKind::String && literal.Kind != TTokenKind::Number
            && !(literal.Kind == TTokenKind::Identifier
                && (EqualNoCase(literal.Text, "TRUE") || EqualNoCase(literal.Text, "FALSE") || EqualNoCase(literal.Text, "NULL"))))
            Fail();
        Next();
        if (literal.Kind == TTokenKind::Identifier && EqualNoCase(literal.Text, "NULL"))
            return op == "=" ? value.IsNull() : (op == "<>" || op == "!=") ? !value.IsNull() : false;
        if (value.IsNull() || value.Kind() == TWmiValue::TKind::Array)
            return false;
        if (like)
            return LikeMatch(value.ToText(), 0, literal.Text, 0);

        int order = 0;
        if (value.Kind() == TWmiValue::TKind::Boolean) {
            bool flag = false;
            if (EqualNoCase(literal.Text, "TRUE"))
                flag = true;
            else if (EqualNoCase(literal.Text, "FALSE"))
                flag = false;
            else if (literal.Kind == TTokenKind::Number)
                flag = literal.Text != "0";
            else
                return false;
            order = static_cast<int>(value.AsBoolean()) - static_cast<int>(flag);
        } else if (value.Kind() == TWmiValue::TKind::Integer) {
            char* end = nullptr;
            const long long number = std::strtoll(literal.Text.c_str(), &end, 10);
            if (literal.Text.empty() || *end != '\0')
                return false;
            order = value.AsInteger() < number ? -1 : value.AsInteger() > number ? 1 : 0;
        } else {
            order = CompareNoCase(value.AsText(), literal.Text);
        }
        if (op == "=")
            return order == 0;
        if (op == "<>" || op == "!=")
            return order != 0;
        if (op == "<")
            return order < 0;
        if (op == ">")
            return order > 0;
        if (op == "<=")
            return order <= 0;
        return order >= 0;
    }

    const std::string& m_text;
    const TWmiObject& m_object;
    std::size_t m_pos = 0;
    TToken m_token;
};

// ---- objects from CUPS

TWmiValue TextOrNull(ipp_attribute_t* attribute)
{
    const char* text = attribute ? ippGetString(attribute, 0, nullptr) : nullptr;
    return text ? TWmiValue::Text(text) : TWmiValue();
}

TWmiValue IntegerOrNull(ipp_attribute_t* attribute)
{
    return attribute ? TWmiValue::Integer(ippGetInteger(attribute, 0)) : TWmiValue();
}

TWmiValue TextArray(ipp_attribute_t* attribute)
{
    if (!attribute)
        return {};
    std::vector<TWmiValue> values;
    for (const auto& text : cups::Strings(attribute))
        values.push_back(TWmiValue::Text(text));
    return TWmiValue::Array(std::move(values));
}

TWmiValue LocalDateTime(std::time_t seconds)
{
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char text[96];
    const long offset = tm.tm_gmtoff / 60;
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000000%c%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', offset < 0 ? -offset : offset);
    return TWmiValue::Text(text);
}

std::string HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// One query's connection to the server: every request on it gives up after the time-out.
class TServer {
public:
    explicit TServer(std::chrono::milliseconds timeout) : m_timeout(timeout), m_http(cups::Connect(timeout))
    {
        if (!m_http)
            throw EWmiQuery(cups::LastErrorText());
    }
    http_t* Http() const { return m_http.get(); }
    // What went wrong with the last request: the time-out, else the server's message.
    std::string FailureText() const
    {
        return cups::TimedOut(m_http.get()) ? cups::TimeoutText(m_timeout) : cups::LastErrorText();
    }
    bool TimedOut() const { return cups::TimedOut(m_http.get()); }

private:
    std::chrono::milliseconds m_timeout;
    cups::THttp m_http;
};

std::string DefaultDestination(const TServer& server)
{
    cups::TDest dest = cups::NamedDest(server.Http(), nullptr);
    if (!dest && server.TimedOut())
        throw EWmiQuery(server.FailureText());
    return dest ? std::string(dest.get()->name) : std::string();
}

bool HasPpd(const TServer& server, const std::string& printer)
{
    char path[1024] = {};
    time_t modified = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const http_status_t status = [&] {
        const std::lock_guard lock(cups::HostLookupMutex());
        return cupsGetPPD3(server.Http(), printer.c_str(), &modified, path, sizeof path);
    }();
#pragma GCC diagnostic pop
    if (path[0])
        ::unlink(path);
    if (status != HTTP_STATUS_OK && status != HTTP_STATUS_NOT_FOUND && server.TimedOut())
        throw EWmiQuery(server.FailureText());
    return status == HTTP_STATUS_OK;
}

// The attributes of every queue, one response; each printer group in turn.
template <typename F>
void ForEachPrinter(const TServer& server, const std::vector<const char*>& attributes, F&& f)
{
    cups::TIpp request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(attributes.size()), nullptr, attributes.data());
    cups::TIpp response(cupsDoRequest(server.Http(), request.release(), "/"));
    if (!response) {
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND && !server.TimedOut())
            return; // no queues at all
        throw EWmiQuery(server.FailureText());
    }
    // Each printer's attributes are copied into their own message so they can be looked up by name.
    cups::TIpp printer;
    for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr; attr = ippNextAttribute(response.get())) {
        if (!ippGetName(attr)) {
            if (printer)
                f(printer.get());
            printer.reset();
            continue;
        }
        if (ippGetGroupTag(attr) != IPP_TAG_PRINTER)
            continue;
        if (!printer)
            printer.reset(ippNew());
        ippCopyAttribute(printer.get(), attr, 0);
    }
    if (printer)
        f(printer.get());
}

std::uint32_t PrinterFlags(ipp_t* printer)
{
    ipp_attribute_t* accepting = ippFindAttribute(printer, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    return PrinterStatusFromCups(ippGetInteger(ippFindAttribute(printer, "printer-state", IPP_TAG_ENUM), 0),
        cups::Strings(ippFindAttribute(printer, "printer-state-reasons", IPP_TAG_KEYWORD)),
        !accepting || ippGetBoolean(accepting, 0));
}

bool HasReason(ipp_t* printer, const std::function<bool(const std::string&)>& test)
{
    for (const auto& reason : cups::Strings(ippFindAttribute(printer, "printer-state-reasons", IPP_TAG_KEYWORD)))
        if (test(reason))
            return true;
    return false;
}

std::uint16_t DetectedErrorState(ipp_t* printer)
{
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
    if (HasReason(printer, [](const std::string& r) { return r.size() > 6 && r.compare(r.size() - 6, 6, "-error") == 0; }))
        return 10;
    return 2;
}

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

std::uint16_t PaperCode(const std::string& pwg)
{
    static const std::map<std::string, std::uint16_t> kCodes = {{"na_letter_8.5x11in", 7}, {"na_legal_8.5x14in", 8},
        {"iso_a3_297x420mm", 21}, {"iso_a4_210x297mm", 22}, {"iso_a5_148x210mm", 23}};
    const auto it = kCodes.find(pwg);
    return it == kCodes.end() ? 1 : it->second;
}

const std::vector<const char*> kPrinterAttributes = {"printer-name", "printer-info", "printer-location",
    "printer-make-and-model", "device-uri", "printer-state", "printer-state-reasons", "printer-state-message",
    "printer-is-accepting-jobs", "printer-is-shared", "printer-type", "queued-job-count", "copies-default",
    "copies-supported", "number-up-supported", "job-priority-default", "pages-per-minute",
    "printer-resolution-default", "media-supported", "job-sheets-supported", "job-sheets-default",
    "document-format-supported", "media-type-default", "printer-uri-supported"};

TWmiObject PrinterObject(const TServer& server, ipp_t* printer, const std::string& defaultName, const std::string& hostName)
{
    const std::string name = cups::String(ippFindAttribute(printer, "printer-name", IPP_TAG_NAME));
    const int type = ippGetInteger(ippFindAttribute(printer, "printer-type", IPP_TAG_ENUM), 0);
    const bool remote = (type & CUPS_PRINTER_REMOTE) != 0;
    const bool isDefault = !defaultName.empty() && EqualNoCase(name, defaultName);
    ipp_attribute_t* sharedAttr = ippFindAttribute(printer, "printer-is-shared", IPP_TAG_BOOLEAN);
    const bool shared = sharedAttr && ippGetBoolean(sharedAttr, 0);
    const bool rawOnly = !HasPpd(server, name);
    const std::uint32_t flags = PrinterFlags(printer);
    const int state = ippGetInteger(ippFindAttribute(printer, "printer-state", IPP_TAG_ENUM), 0);

    std::uint32_t attributes = 0x1 | 0x200;
    if (isDefault)
        attributes |= 0x4;
    if (shared)
        attributes |= 0x8;
    attributes |= remote ? 0x10 : 0x40;
    if (rawOnly)
        attributes |= 0x1000;
    if (type & CUPS_PRINTER_FAX)
        attributes |= 0x4000;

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
        if (units == IPP_RES_PER_CM) {
            x = static_cast<int>(x * 2.54 + 0.5);
            y = static_cast<int>(y * 2.54 + 0.5);
        }
        xResolution = TWmiValue::Integer(x);
        yResolution = TWmiValue::Integer(y);
    }
    std::vector<TWmiValue> paperCodes;
    std::vector<TWmiValue> paperNames;
    for (const auto& media : cups::Strings(ippFindAttribute(printer, "media-supported", IPP_TAG_ZERO))) {
        pwg_media_t* pwg = pwgMediaForPWG(media.c_str());
        paperCodes.push_back(TWmiValue::Integer(PaperCode(pwg && pwg->pwg ? pwg->pwg : media)));
        paperNames.push_back(TWmiValue::Text(pwg && pwg->ppd ? pwg->ppd : media));
    }
    TWmiValue errorDescription;
    const bool errorReason = HasReason(printer, [](const std::string& r) { return r.size() > 6 && r.compare(r.size() - 6, 6, "-error") == 0; });
    if (errorReason || state == 5)
        errorDescription = TextOrNull(ippFindAttribute(printer, "printer-state-message", IPP_TAG_TEXT));
    TWmiValue separator;
    const auto sheets = cups::Strings(ippFindAttribute(printer, "job-sheets-default", IPP_TAG_ZERO));
    if (!sheets.empty() && sheets.front() != "none")
        separator = TWmiValue::Text(sheets.front());
    TWmiValue serverName;
    if (remote) {
        const std::string uri = cups::String(ippFindAttribute(printer, "printer-uri-supported", IPP_TAG_URI));
        char scheme[32], user[256], host[256], resource[1024];
        int port = 0;
        if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                &port, resource, sizeof resource) >= HTTP_URI_STATUS_OK)
            serverName = TWmiValue::Text(host);
    }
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
    const auto add = [&o](const char* key, TWmiValue value) { o.emplace_back(key, std::move(value)); };
    add("Attributes", TWmiValue::Integer(attributes));
    add("Availability", null);
    add("AvailableJobSheets", TextArray(ippFindAttribute(printer, "job-sheets-supported", IPP_TAG_ZERO)));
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

std::vector<TWmiObject> PrinterObjects(const TServer& server)
{
    std::vector<TWmiObject> objects;
    const std::string defaultName = DefaultDestination(server);
    const std::string hostName = HostName();
    ForEachPrinter(server, kPrinterAttributes,
        [&](ipp_t* printer) { objects.push_back(PrinterObject(server, printer, defaultName, hostName)); });
    return objects;
}

// One printer's object, asked of the server by name; nothing when the server has no such queue.
std::optional<TWmiObject> PrinterObjectNamed(const TServer& server, const std::string& name)
{
    cups::TIpp request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s", name.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(kPrinterAttributes.size()), nullptr, kPrinterAttributes.data());
    cups::TIpp response(cupsDoRequest(server.Http(), request.release(), "/"));
    const ipp_status_t status = response ? ippGetStatusCode(response.get()) : cupsLastError();
    if (status == IPP_STATUS_ERROR_NOT_FOUND && !server.TimedOut())
        return std::nullopt;
    if (!response || status >= IPP_STATUS_REDIRECTION_OTHER_SITE)
        throw EWmiQuery(server.FailureText());
    // The server answers under the name as it spells it.
    if (cups::String(ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME)).empty())
        return std::nullopt;
    return PrinterObject(server, response.get(), DefaultDestination(server), HostName());
}

std::vector<TWmiObject> PrintJobObjects(const TServer& server)
{
    std::map<std::string, std::uint32_t, std::less<>> printerFlags;
    ForEachPrinter(server, {"printer-name", "printer-state", "printer-state-reasons", "printer-is-accepting-jobs"}, [&](ipp_t* printer) {
        printerFlags[cups::String(ippFindAttribute(printer, "printer-name", IPP_TAG_NAME))] = PrinterFlags(printer);
    });

    cups::TIpp request(ippNewRequest(IPP_OP_GET_JOBS));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    static const char* const kAttributes[] = {"job-id", "job-name", "job-originating-user-name", "job-printer-uri",
        "job-state", "job-state-reasons", "job-priority", "job-impressions", "job-impressions-completed", "job-k-octets",
        "time-at-creation", "media"};
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
        static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
    cups::TIpp response(cupsDoRequest(server.Http(), request.release(), "/"));
    if (!response) {
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND && !server.TimedOut())
            return {};
        throw EWmiQuery(server.FailureText());
    }

    const std::string host = "\\\\" + HostName();
    std::vector<TWmiObject> objects;
    cups::TIpp job;
    const auto emit = [&]() {
        if (!job)
            return;
        ipp_t* j = job.get();
        const int id = ippGetInteger(ippFindAttribute(j, "job-id", IPP_TAG_INTEGER), 0);
        const std::string uri = cups::String(ippFindAttribute(j, "job-printer-uri", IPP_TAG_URI));
        const std::string printer = uri.substr(uri.rfind('/') + 1);
        const auto flagsIt = printerFlags.find(printer);
        const std::uint32_t status = JobStatusFromCups(ippGetInteger(ippFindAttribute(j, "job-state", IPP_TAG_ENUM), 0),
            cups::Strings(ippFindAttribute(j, "job-state-reasons", IPP_TAG_KEYWORD)),
            flagsIt == printerFlags.end() ? 0 : flagsIt->second);
        const TWmiValue owner = TextOrNull(ippFindAttribute(j, "job-originating-user-name", IPP_TAG_NAME));
        ipp_attribute_t* created = ippFindAttribute(j, "time-at-creation", IPP_TAG_INTEGER);
        ipp_attribute_t* octets = ippFindAttribute(j, "job-k-octets", IPP_TAG_INTEGER);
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
        add("Size", octets ? TWmiValue::Integer(static_cast<std::int64_t>(ippGetInteger(octets, 0)) * 1024) : null);
        add("StartTime", null);
        add("Status", TWmiValue::Text((status & JobStatus::kError) ? "Error" : "OK"));
        add("StatusMask", TWmiValue::Integer(status));
        add("TimeSubmitted", created ? LocalDateTime(ippGetInteger(created, 0)) : null);
        add("TotalPages", TWmiValue::Integer(ippGetInteger(ippFindAttribute(j, "job-impressions", IPP_TAG_INTEGER), 0)));
        add("UntilTime", null);
        objects.push_back(std::move(o));
        job.reset();
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response.get()); attr; attr = ippNextAttribute(response.get())) {
        if (!ippGetName(attr)) {
            emit();
            continue;
        }
        if (ippGetGroupTag(attr) != IPP_TAG_JOB)
            continue;
        if (!job)
            job.reset(ippNew());
        ippCopyAttribute(job.get(), attr, 0);
    }
    emit();
    return objects;
}

} // namespace

bool WqlMatches(const std::string& condition, const TWmiObject& object)
{
    return TWqlParser(condition, object).Parse();
}

std::vector<TWmiObject> WmiQueryObjects(const std::string& className, const std::vector<std::string>& properties,
    const std::string& condition, std::chrono::milliseconds timeout)
{
    std::vector<TWmiObject> all;
    if (EqualNoCase(className, "Win32_Printer"))
        all = PrinterObjects(TServer(timeout));
    else if (EqualNoCase(className, "Win32_PrintJob"))
        all = PrintJobObjects(TServer(timeout));
    else
        throw EWmiQuery("Invalid class");

    const bool everything = properties.empty() || (properties.size() == 1 && properties[0] == "*");
    std::vector<TWmiObject> result;
    for (auto& object : all) {
        if (!condition.empty() && !WqlMatches(condition, object))
            continue;
        if (everything) {
            result.push_back(std::move(object));
            continue;
        }
        TWmiObject selected;
        for (const auto& property : properties) {
            const auto it = std::find_if(object.begin(), object.end(),
                [&property](const auto& entry) { return EqualNoCase(entry.first, property); });
            if (it == object.end())
                throw EWmiQuery("Invalid query");
            selected.emplace_back(property, it->second);
        }
        result.push_back(std::move(selected));
    }
    return result;
}

std::optional<TWmiObject> WmiPrinterObject(const std::string& name, std::chrono::milliseconds timeout)
{
    return PrinterObjectNamed(TServer(timeout), name);
}

std::vector<std::vector<std::string>> WmiQuery(const std::string& className, const std::vector<std::string>& properties,
    const std::string& condition, std::chrono::milliseconds timeout)
{
    std::vector<std::vector<std::string>> rows;
    for (const auto& object : WmiQueryObjects(className, properties, condition, timeout)) {
        std::vector<std::string> row;
        for (const auto& [name, value] : object)
            row.push_back(name + "=" + value.ToText());
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace vlpt
