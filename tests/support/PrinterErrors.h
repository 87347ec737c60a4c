// Checking the printer device layer's failures by their exact texts (also built for Windows).
#pragma once

#include "engines/printers/ArboPrinters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vlpt {

// Runs `action` and checks it raises EPrinter with exactly `message`.
inline void ExpectPrinterError(const std::function<void()>& action, const std::string& message)
{
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const EPrinter& e) {
        EXPECT_EQ(message, e.what());
    }
}

} // namespace vlpt
