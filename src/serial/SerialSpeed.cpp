// The kernel's termios2 interface; kept apart because its headers clash with <termios.h>.
#include "serial/SerialSpeed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int descriptor, unsigned long request, ...);

namespace vlpt {

bool SetArbitraryBaudRate(int descriptor, unsigned baudRate)
{
    termios2 settings{};
    if (ioctl(descriptor, TCGETS2, &settings) != 0)
        return false;
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = baudRate;
    settings.c_ospeed = baudRate;
    return ioctl(descriptor, TCSETS2, &settings) == 0;
}

} // namespace vlpt
