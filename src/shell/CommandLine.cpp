// Command-line option lookup.
#include "shell/CommandLine.h"

namespace vlpt {

namespace {

// The name of a long option argument ("--name" or "--name=value"), or empty when it is not one.
std::string_view LongName(std::string_view argument)
{
    // A bare "--" names no option, and the size test drops it. "--Port=8080" loses its two dashes
    // and is cut at the "=", giving "Port". Without an "=", find returns npos and substr keeps the
    // whole rest.
    if (argument.size() < 3 || !argument.starts_with("--"))
        return {};
    argument.remove_prefix(2);
    return argument.substr(0, argument.find('='));
}

} // namespace

TCommandLine::TCommandLine(std::vector<std::string> arguments)
    : m_arguments(std::move(arguments))
{
}

TCommandLine::TCommandLine(int argc, const char* const* argv)
{
    // argv[0] is the program's own name, so copying starts at 1. The vector constructor drops
    // nothing.
    for (int i = 1; i < argc; ++i)
        m_arguments.emplace_back(argv[i]);
}

bool TCommandLine::HasOption(char shortName, std::string_view longName) const
{
    // The whole argument must equal the short form, so "-xy" does not count as "-x".
    const char shortForm[] = {'-', shortName, '\0'};
    for (const auto& argument : m_arguments) {
        if (argument == shortForm)
            return true;
    }
    return HasOption(longName);
}

bool TCommandLine::HasOption(std::string_view longName) const
{
    for (const auto& argument : m_arguments) {
        if (LongName(argument) == longName)
            return true;
    }
    return false;
}

std::string TCommandLine::LongValue(std::string_view longName) const
{
    for (const auto& argument : m_arguments) {
        if (LongName(argument) != longName)
            continue;
        // Only the first "=" splits, so "--name=a=b" gives "a=b".
        auto equals = argument.find('=');
        return equals == std::string::npos ? std::string() : argument.substr(equals + 1);
    }
    return {};
}

} // namespace vlpt
