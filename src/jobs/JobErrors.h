// The failures of a print job's parts, each carrying the exact text for the page.
#pragma once

#include <stdexcept>

namespace vlpt {

// A printer target or file descriptor is not acceptable.
class EJobInvalid : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file kind whose engine is not available in this build; the file fails with this text.
class EJobNotSupported : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace vlpt
