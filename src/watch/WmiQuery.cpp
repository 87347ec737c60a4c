// The printer and print-job queries: a condition parsed once and tested on each object the
// server's attributes make, the requested properties picked, and the typed job lookups.
#include "watch/WmiQuery.h"

#include "shell/Text.h"
#include "watch/CupsWmiSource.h"

#include <strings.h>

#include <algorithm>

namespace vlpt {

namespace {

// Answers printer and print-job queries from a TCupsWmiSource made for the call, and throws
// EWmiQuery for an unknown class or property. The generic path reads all objects of the class,
// filters them with a TWqlCondition and copies out the requested properties; WmiQuery turns that
// result into text rows. The lookups of a single printer or job go to the source directly and use
// no condition.
bool EqualNoCase(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool ContainsNoCase(const std::string& text, const std::string& part)
{
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
               [](char a, char b) { return AsciiLower(a) == AsciiLower(b); })
        != text.end();
}

} // namespace

std::vector<TWmiObject> WmiQueryObjects(const std::string& className, const std::vector<std::string>& properties,
    const std::string& condition, std::chrono::milliseconds timeout)
{
    const bool printers = EqualNoCase(className, "Win32_Printer");
    if (!printers && !EqualNoCase(className, "Win32_PrintJob"))
        throw EWmiQuery("Invalid class");
    // Parsed before the source is asked for objects, so a malformed condition throws even when
    // there is nothing to test.
    const TWqlCondition where(condition);
    const TCupsWmiSource source(timeout);
    std::vector<TWmiObject> all = printers ? source.Printers() : source.PrintJobs();

    // "*" means every property only when it stands alone; in a longer list it is looked up as a
    // property name.
    const bool everything = properties.empty() || (properties.size() == 1 && properties[0] == "*");
    std::vector<TWmiObject> result;
    for (auto& object : all) {
        if (!where.Matches(object))
            continue;
        if (everything) {
            result.push_back(std::move(object));
            continue;
        }
        TWmiObject selected;
        for (const auto& property : properties) {
            // An unknown property is noticed only here, so the query throws only if some object
            // passes the condition. The result carries the name as the caller spelled it.
            const TWmiValue* value = FindWmiProperty(object, property);
            if (!value)
                throw EWmiQuery("Invalid query");
            selected.emplace_back(property, *value);
        }
        result.push_back(std::move(selected));
    }
    return result;
}

std::optional<TWmiObject> WmiPrinterObject(const std::string& name, std::chrono::milliseconds timeout)
{
    return TCupsWmiSource(timeout).PrinterNamed(name);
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

std::optional<TSpoolerJob> SpoolerJobById(std::uint32_t id, std::chrono::milliseconds timeout)
{
    for (auto& job : TCupsWmiSource(timeout).SpoolerJobs())
        if (job.Id == id)
            return std::move(job);
    return std::nullopt;
}

std::optional<TSpoolerJob> LastSpoolerJobByDocument(const std::string& name, const std::string& printer,
    std::chrono::milliseconds timeout)
{
    // An empty name must stop here, because ContainsNoCase finds an empty part in every non-empty
    // document name.
    if (name.empty())
        return std::nullopt;
    // Without a '/' find gives npos and substr keeps the whole name.
    const std::string queue = printer.substr(0, printer.find('/'));
    std::optional<TSpoolerJob> last;
    for (auto& job : TCupsWmiSource(timeout).SpoolerJobs())
        if ((queue.empty() || EqualNoCase(job.Printer, queue)) && ContainsNoCase(job.Document, name))
            last = std::move(job);
    return last;
}

} // namespace vlpt
