// The scanner program's entry.
#include "scan/ScanHost.h"

// In the sanitizer build: SANE's backends lose buffers in modules that sane_exit unloads, so a
// leak report could name nothing to fix; memory errors are still reported.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

int main(int argc, char** argv)
{
    return vlpt::TScanHost(std::vector<std::string>(argv + 1, argv + argc)).Run();
}
