// Small helpers of the server tests: a scoped environment variable (and the shared temporary folder).
#pragma once

#include "support/TempFolder.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vlpt::test {

// Sets (or, with a null value, unsets) an environment variable for the scope, then restores it.
class TScopedEnvironment {
public:
    TScopedEnvironment(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    TScopedEnvironment(const char* name, const std::string& value) : TScopedEnvironment(name, value.c_str()) {}
    ~TScopedEnvironment()
    {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    TScopedEnvironment(const TScopedEnvironment&) = delete;
    TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

} // namespace vlpt::test
