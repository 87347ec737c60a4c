// RAII owners of libcups objects; included only by the .cpp files that talk to CUPS.
#pragma once

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vlpt::cups {

struct THttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
struct TIppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
struct TDestInfoFree {
    void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};

using THttp = std::unique_ptr<http_t, THttpClose>;
using TIpp = std::unique_ptr<ipp_t, TIppDelete>;
using TDestInfo = std::unique_ptr<cups_dinfo_t, TDestInfoFree>;

// One destination (cupsGetNamedDest), freed with cupsFreeDests.
class TDest {
public:
    TDest() = default;
    explicit TDest(cups_dest_t* dest) : m_dest(dest) {}
    ~TDest() { Reset(); }
    TDest(TDest&& other) noexcept : m_dest(other.m_dest) { other.m_dest = nullptr; }
    TDest& operator=(TDest&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_dest = other.m_dest;
            other.m_dest = nullptr;
        }
        return *this;
    }
    cups_dest_t* get() const { return m_dest; }
    explicit operator bool() const { return m_dest != nullptr; }
    void Reset()
    {
        if (m_dest)
            cupsFreeDests(1, m_dest);
        m_dest = nullptr;
    }

private:
    cups_dest_t* m_dest = nullptr;
};

// libcups finds this machine's name with gethostbyname, which is not thread-safe, inside
// cupsGetNamedDest and cupsGetPPD3: the threads that call them take turns.
inline std::mutex& HostLookupMutex()
{
    static std::mutex mutex;
    return mutex;
}

// cupsGetNamedDest, one caller at a time (`name` null: the default destination).
inline TDest NamedDest(http_t* http, const char* name)
{
    const std::lock_guard lock(HostLookupMutex());
    return TDest(cupsGetNamedDest(http, name, nullptr));
}

// The default destination's name (the user's lpoptions default, else the server's); "" when there
// is none or the server did not answer, which TimedOut and cupsLastError tell apart.
inline std::string DefaultDestName(http_t* http)
{
    const TDest dest = NamedDest(http, nullptr);
    return dest ? std::string(dest.get()->name) : std::string();
}

// A cups_option_t array, freed with cupsFreeOptions.
class TOptions {
public:
    TOptions() = default;
    ~TOptions() { cupsFreeOptions(m_count, m_options); }
    TOptions(const TOptions&) = delete;
    TOptions& operator=(const TOptions&) = delete;
    void Add(const char* name, const std::string& value) { m_count = cupsAddOption(name, value.c_str(), m_count, &m_options); }
    void Add(const char* name, int value) { m_count = cupsAddIntegerOption(name, value, m_count, &m_options); }
    int Count() const { return m_count; }
    cups_option_t* Data() const { return m_options; }

private:
    int m_count = 0;
    cups_option_t* m_options = nullptr;
};

// The time-out callback that gives up: the wait that timed out fails instead of going on.
inline int GiveUp(http_t*, void*)
{
    return 0;
}

// A new connection to the configured server (CUPS_SERVER); null when it cannot be reached within
// `connectTimeout`. Every wait of libcups on it (for an answer, or for room to write a document)
// that sees no progress for `waitTimeout` calls `callback` with `data`: 0 gives up (the call fails,
// TimedOut says so), anything else waits another round. Without a time-out a server that stopped
// answering would hold the caller forever.
inline THttp Connect(std::chrono::milliseconds connectTimeout, std::chrono::milliseconds waitTimeout,
    http_timeout_cb_t callback, void* data)
{
    const auto connectMs = std::max<std::chrono::milliseconds::rep>(1, connectTimeout.count());
    const auto waitMs = std::max<std::chrono::milliseconds::rep>(1, waitTimeout.count());
    THttp http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, static_cast<int>(connectMs),
        nullptr));
    if (http)
        httpSetTimeout(http.get(), static_cast<double>(waitMs) / 1000.0, callback, data);
    return http;
}

// The same with one time-out for the connection and every wait, which then gives up.
inline THttp Connect(std::chrono::milliseconds timeout)
{
    return Connect(timeout, timeout, GiveUp, nullptr);
}

// The failure of a request that gave up: the server took longer than `timeout` to answer.
inline std::string TimeoutText(std::chrono::milliseconds timeout)
{
    const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(timeout).count());
    return "The print server did not answer within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Whether the last failure on `http` was a wait that gave up.
inline bool TimedOut(http_t* http)
{
    const int error = http ? httpError(http) : 0;
    return error == ETIMEDOUT || error == EAGAIN || error == EWOULDBLOCK;
}

// The texts of a keyword or name attribute; empty when it is missing.
inline std::vector<std::string> Strings(ipp_attribute_t* attribute)
{
    std::vector<std::string> values;
    const int count = attribute ? ippGetCount(attribute) : 0;
    for (int i = 0; i < count; ++i)
        if (const char* text = ippGetString(attribute, i, nullptr))
            values.emplace_back(text);
    return values;
}

inline std::string String(ipp_attribute_t* attribute, const std::string& fallback = {})
{
    const char* text = attribute ? ippGetString(attribute, 0, nullptr) : nullptr;
    return text ? std::string(text) : fallback;
}

// The groups of `tag` in a response (each printer, job or event), each copied into a message of
// its own so its attributes can be found by name; a separator (an attribute without a name) ends
// each group.
inline std::vector<TIpp> Groups(ipp_t* response, ipp_tag_t tag)
{
    std::vector<TIpp> groups;
    TIpp current;
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
        if (!ippGetName(attr)) {
            if (current)
                groups.push_back(std::move(current));
            continue;
        }
        if (ippGetGroupTag(attr) != tag)
            continue;
        if (!current)
            current.reset(ippNew());
        ippCopyAttribute(current.get(), attr, 0);
    }
    if (current)
        groups.push_back(std::move(current));
    return groups;
}

inline std::string LastErrorText()
{
    const char* text = cupsLastErrorString();
    return text ? text : ippErrorString(cupsLastError());
}

} // namespace vlpt::cups
