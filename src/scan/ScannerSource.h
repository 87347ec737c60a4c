// One scanner device as SANE lists it.
#pragma once

#include <string>

namespace vlpt {

struct TScannerSource {
    std::string DeviceName; // SANE's name, "test:0"
    std::string Vendor;
    std::string Model;
};

} // namespace vlpt
