// The serial port enumeration from sysfs and /dev/serial/by-id.
#include "serial/SerialPortList.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <stdlib.h>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

// Builds a small sysfs and /dev tree in a temporary folder and checks which port names the
// enumeration finds when it is pointed at that folder instead of the real root.
class SerialPortListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_root / "sys/devices/usb1");
        fs::create_directories(m_root / "dev/serial/by-id");
    }

    // A tty in sysfs; `type` is written when given (serial-core ports have one).
    void Tty(const std::string& name, bool device, const char* type = nullptr)
    {
        const fs::path folder = m_root / "sys/class/tty" / name;
        fs::create_directories(folder);
        if (device)
            fs::create_directory_symlink(m_root / "sys/devices/usb1", folder / "device");
        if (type)
            std::ofstream(folder / "type") << type << "\n";
    }

    test::TTempFolder m_temp{"serial"};
    fs::path m_root = m_temp.Path();
};

TEST_F(SerialPortListTest, ListsTtysWithHardwareAndTheByIdTargets)
{
    Tty("tty0", false);
    Tty("ttyS0", true, "4");
    // Type 0 keeps a port out of the list even with a device link, while ttyUSB0 without a type
    // file stays in.
    Tty("ttyS1", true, "0");
    Tty("ttyUSB0", true);
    Tty("ttyACM0", true);
    fs::create_symlink("../../ttyACM0", m_root / "dev/serial/by-id/usb-Maker_Device-if00");
    // This port has no sysfs folder, so the link alone brings it in; ttyACM0 is found both ways
    // but listed once. Neither link target exists in the test tree.
    fs::create_symlink("../../ttyUSB7", m_root / "dev/serial/by-id/usb-Other-if00");
    EXPECT_EQ(SerialPortNames(m_root),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB7"}));
}

TEST_F(SerialPortListTest, NothingToReadGivesAnEmptyList)
{
    // SetUp makes no sys/class/tty folder, so now both sources are absent.
    fs::remove_all(m_root / "dev");
    EXPECT_TRUE(SerialPortNames(m_root).empty());
    EXPECT_TRUE(SerialPortNames(m_root / "missing").empty());
}

} // namespace
} // namespace vlpt
