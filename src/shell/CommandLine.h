// Command-line options: "-x" short forms, "--name" long forms, "--name=value" for values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vlpt {

// Immutable after construction; safe to read from any thread. Names are case-sensitive.
class TCommandLine {
public:
    TCommandLine() = default;
    explicit TCommandLine(std::vector<std::string> arguments);
    TCommandLine(int argc, const char* const* argv);

    // True when "-<shortName>" or "--<longName>" (optionally with "=value") is present.
    bool HasOption(char shortName, std::string_view longName) const;
    bool HasOption(std::string_view longName) const;

    // The text after the first "=" of the first "--<longName>=..." argument; empty when the
    // option is absent or has no "=" (a value in the next argument is never taken).
    std::string LongValue(std::string_view longName) const;

    const std::vector<std::string>& Arguments() const { return m_arguments; }

private:
    std::vector<std::string> m_arguments;
};

} // namespace vlpt
