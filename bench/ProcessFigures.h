// What /proc says of a process's CPU use, for the benchmarks that compare it.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace vlpt::test {

// User plus system CPU ticks of a process (/proc/<pid>/stat fields 14 and 15); -1 when it is gone.
inline long CpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long user = 0, system = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            user = std::stol(field);
        if (index == 15)
            system = std::stol(field);
    }
    return user + system;
}

// The same in seconds.
inline double CpuSeconds(pid_t pid)
{
    return static_cast<double>(CpuTicks(pid)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace vlpt::test
