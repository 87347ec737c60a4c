// The scanner program's entry.
#include "scan/ScanHost.h"

int main(int argc, char** argv)
{
    return vlpt::TScanHost(std::vector<std::string>(argv + 1, argv + argc)).Run();
}
