// The page-range syntax and the order in which pages print.
#pragma once

#include <string>
#include <vector>

namespace vlpt {

// Which pages of a manual duplex file a pass prints.
enum class TDuplexPass { First, Second };

// The page-range syntax: items "n" or "a-b" separated by ",", spaces ignored, every page within
// 1..pageCount and a ≤ b.
bool IsValidPageRange(const std::string& range, int pageCount);

// The page numbers (as text) of `range` in print order: reversed when `reverse`; with
// `manualDuplex`, the first pass takes the 2nd, 4th, ... entries in reverse order and the second
// pass the 1st, 3rd, ... in order.
std::vector<std::string> PageList(const std::string& range, bool manualDuplex, bool reverse, TDuplexPass pass);

} // namespace vlpt
