// Line speeds that have no constant of their own: asked of the driver as they are.
#pragma once

namespace vlpt {

// Sets both directions of the open terminal `descriptor` to `baudRate` bits per second through
// the kernel's arbitrary-speed interface. Returns false with errno set when the driver refuses.
bool SetArbitraryBaudRate(int descriptor, unsigned baudRate);

} // namespace vlpt
