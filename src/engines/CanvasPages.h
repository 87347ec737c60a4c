// The page loop the canvas engines share: one canvas page per entry of a page list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vlpt {

class TPrinter;

// Draws one page per entry, in order, on `printer`'s canvas: into the document already open (a
// file group's), or into one of its own, begun in canvas mode. `drawPage` draws the entry on the
// current page. A document begun here is ended once the entries are drawn, also when drawing
// fails (the failure then passes on): EndDoc when the list had entries (its job id is the result),
// Abort when it was empty (0). A document begun by someone else is left open and 0 returned.
// Main thread (the printer device's).
std::uint32_t PrintCanvasPages(TPrinter& printer, const std::vector<std::string>& entries,
                               const std::function<void(const std::string& entry)>& drawPage);

// A 1-based page number written in decimal, or nothing.
std::optional<int> PageNumber(const std::string& entry);

} // namespace vlpt
