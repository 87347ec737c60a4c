// Date-times of the status records: the local clock and the 24-character wire text.
#include "watch/Nullable.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vlpt {

namespace {

TDateTime FromTm(const std::tm& tm, int millisecond)
{
    // std::tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2 and leaves
    // as 2024 and 3.
    return TDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millisecond};
}

} // namespace

TDateTime TDateTime::Now()
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Seconds and milliseconds come from one clock reading, so they cannot disagree: 1709647629250
    // splits into 1709647629 and 250.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return FromTm(tm, static_cast<int>(ms % 1000));
}

TDateTime TDateTime::FromUnixLocal(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // localtime_r fills the caller's own tm, where localtime would share one buffer between
    // threads.
    localtime_r(&t, &tm);
    return FromTm(tm, 0);
}

std::string TDateTime::ToText() const
{
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", Year, Month, Day, Hour, Minute, Second,
        Millisecond);
    return text;
}

} // namespace vlpt
