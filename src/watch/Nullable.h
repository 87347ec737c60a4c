// TNullable: a value that may be absent, for the five value types of the status records.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace vlpt {

// Reading the value of an empty nullable.
class ENullable : public std::runtime_error {
public:
    ENullable() : std::runtime_error("Variable has no value") {}
};

// A calendar date and time of day with millisecond resolution, without a time zone.
struct TDateTime {
    int Year = 1899;
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;

    // The current local date and time. Thread-safe.
    static TDateTime Now();
    // The local date and time of a Unix time (seconds). Thread-safe.
    static TDateTime FromUnixLocal(std::int64_t seconds);
    // The 24-character wire text, e.g. 2024-03-05T14:07:09.250Z: the stored clock value and "Z".
    std::string ToText() const;

    friend bool operator==(const TDateTime&, const TDateTime&) = default;
};

template <typename T>
concept NullableValue = std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, TDateTime>
    || std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint16_t>;

// Value or nothing. Not thread-safe; a record shared between threads is not changed after it is handed out.
template <NullableValue T>
class TNullable {
public:
    using ValueType = T;

    TNullable() = default;
    TNullable(T value) : m_hasValue(true), m_value(std::move(value)) {}

    TNullable& operator=(T value)
    {
        m_value = std::move(value);
        m_hasValue = true;
        return *this;
    }

    bool HasValue() const { return m_hasValue; }

    // Throws ENullable ("Variable has no value") when empty.
    const T& Value() const
    {
        if (!m_hasValue)
            throw ENullable();
        return m_value;
    }

    void Clear()
    {
        m_hasValue = false;
        m_value = T{};
    }

    friend bool operator==(const TNullable&, const TNullable&) = default;

private:
    bool m_hasValue = false;
    T m_value{};
};

using TNullableText = TNullable<std::string>;
using TNullableBoolean = TNullable<bool>;
using TNullableDateTime = TNullable<TDateTime>;
using TNullableUInt32 = TNullable<std::uint32_t>;
using TNullableUInt16 = TNullable<std::uint16_t>;

} // namespace vlpt
