// A ClientPrintJob container as a page sends it: the data part's length, raw data or a ZIP file
// group, and the printer target's JSON. Parsed and its files extracted, never printed.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vlpt::fuzz::ParseJobContainer(vlpt::fuzz::Text(data, size));
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vlpt::fuzz::PrivateTempFolder();
    return 0;
}
