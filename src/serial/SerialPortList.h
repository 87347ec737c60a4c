// The serial ports of the machine, as device paths.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vlpt {

// "/dev/<name>" of every tty in <root>/sys/class/tty that has a device behind it (a serial-core
// port whose "type" is 0 has no hardware and is left out), plus the ports that
// <root>/dev/serial/by-id links to; sorted, without repeats. `root` is "/" except in tests.
// Any thread. Empty when nothing can be read.
std::vector<std::string> SerialPortNames(const std::filesystem::path& root = "/");

} // namespace vlpt
