// Serial port enumeration from sysfs and the udev by-id links.
#include "serial/SerialPortList.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

// Serial-core ports report their UART type; 0 means no hardware answered at that address.
bool HasHardware(const fs::path& ttyFolder)
{
    std::ifstream typeFile(ttyFolder / "type");
    if (!typeFile)
        return true;
    int type = -1;
    typeFile >> type;
    return type != 0;
}

} // namespace

std::vector<std::string> SerialPortNames(const fs::path& root)
{
    std::set<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& tty : fs::directory_iterator(root / "sys/class/tty", error)) {
        if (fs::exists(tty.path() / "device", error) && HasHardware(tty.path()))
            names.insert("/dev/" + tty.path().filename().string());
    }
    const fs::path byId = root / "dev/serial/by-id";
    for (const fs::directory_entry& link : fs::directory_iterator(byId, error)) {
        if (!link.is_symlink(error))
            continue;
        fs::path target = fs::read_symlink(link.path(), error);
        if (error)
            continue;
        if (target.is_relative())
            target = byId / target;
        target = target.lexically_normal();
        // Under a test root the target is named as on the real machine.
        const fs::path relative = target.lexically_relative(root);
        if (!relative.empty() && *relative.begin() != "..")
            target = "/" / relative;
        names.insert(target.string());
    }
    return {names.begin(), names.end()};
}

} // namespace vlpt
