// The canvas engines' page loop.
#include "engines/CanvasPages.h"

#include "engines/printers/ArboPrinters.h"

#include <charconv>
#include <exception>

namespace vlpt {

// Runs a callback over a page list, with a page break between entries, and owns the document's
// start and end only if the printer was idle on entry. A drawing failure is held back until that
// document is closed, then thrown on. PageNumber turns an entry's text into a number.
std::uint32_t PrintCanvasPages(TPrinter& printer, const std::vector<std::string>& entries,
                               const std::function<void(const std::string& entry)>& drawPage)
{
    const bool wasPrinting = printer.Printing();
    if (!wasPrinting) {
        printer.SetRawMode(false);
        printer.BeginDoc();
    }
    std::exception_ptr failure;
    try {
        for (std::size_t index = 0; index < entries.size(); ++index) {
            drawPage(entries[index]);
            // No break after the last entry, which would add a blank page: three entries make two
            // breaks.
            if (index + 1 < entries.size())
                printer.NewPage();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    std::uint32_t jobId = 0;
    if (!wasPrinting) {
        // The document is ended whatever happened, so the device is never left printing.
        try {
            if (entries.empty())
                printer.Abort();
            else
                jobId = printer.EndDoc();
        } catch (...) {
            // A drawing failure came first and is the one reported; an error from ending the
            // document passes on only without one.
            if (!failure)
                throw;
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    return jobId;
}

std::optional<int> PageNumber(const std::string& entry)
{
    int number = 0;
    const auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), number);
    // The whole text must be digits: "12a" stops short of the end, "" and "+3" do not parse, "0"
    // is below 1.
    if (error != std::errc() || end != entry.data() + entry.size() || number < 1)
        return std::nullopt;
    return number;
}

} // namespace vlpt
