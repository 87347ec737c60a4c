// The ZIP archive of a file group, its bytes as they are, inside a container for the default
// printer: the archive reader, the entry names and the extraction.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vlpt::fuzz::ParseJobContainer(vlpt::fuzz::Container(vlpt::fuzz::Text(data, size), R"({"type":0})"));
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vlpt::fuzz::PrivateTempFolder();
    return 0;
}
