// The event log: entries on syslog under the executable's name, inactive until needed.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace vlpt {

enum class TEventKind { Information, Warning, Error };

// Thread-safe (own mutex): watcher threads and the main thread write entries.
class TEventLog {
public:
    // `ident` is the executable's file name without extension.
    explicit TEventLog(std::string ident);
    ~TEventLog();
    TEventLog(const TEventLog&) = delete;
    TEventLog& operator=(const TEventLog&) = delete;

    void Activate();
    bool Active() const;

    // Writes one entry, activating the log first when it is not active yet.
    void Write(TEventKind kind, std::string_view text);

private:
    mutable std::mutex m_mutex;
    std::string m_ident;
    bool m_active = false;
};

} // namespace vlpt
