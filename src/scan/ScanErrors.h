// The failure of a scan job, carrying the exact text for the page.
#pragma once

#include <stdexcept>

namespace vlpt {

// A scan job that cannot start or cannot go on.
class EScanJob : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace vlpt
