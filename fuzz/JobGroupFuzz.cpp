// A job group container as a page sends it: the job count, the jobs part's length, the jobs'
// containers back to back and the JSON index of their places. Parsed and each job's files
// extracted, never printed.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vlpt::fuzz::ParseJobGroup(vlpt::fuzz::Text(data, size));
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vlpt::fuzz::PrivateTempFolder();
    return 0;
}
