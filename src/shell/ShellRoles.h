// What the core asks of the windowing layer. The Qt shell, the headless console and tests implement these.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vlpt {

// Runs work on the main thread and waits for it. Thread-safe. Work runs only from the main
// thread's top-level loop or from an explicit WaitFor, so a handler waiting in a modal dialog is
// never re-entered.
class IMainThread {
public:
    virtual ~IMainThread() = default;
    // Runs `work` on the main thread and returns when it has run; runs it at once when called
    // on the main thread. Exceptions thrown by `work` are rethrown to the caller.
    virtual void RunSync(std::function<void()> work) = 0;

    // Main thread. Has `ready` run on the main thread whenever `descriptor` is readable, where
    // handed-over work may run (the top-level loop and the pauses of WaitFor, never a modal
    // dialog's loop), and once at the start of every pause of WaitFor. One source at a time; an
    // empty `ready` removes it, also from another thread once the main loop has ended. The
    // descriptor stays the caller's.
    virtual void SetReadySource(int descriptor, std::function<void()> ready) = 0;

    // Main thread only. Calls `ready` until it returns true or `deadline` has passed, pausing about
    // `pause` between calls; during the pauses the work other threads hand over runs (ServeUntil),
    // so one request's wait does not hold up every other connection. A wait begun by work served
    // here ends no later than this one, which can only go on once that one has returned. Returns
    // what `ready` last returned; rethrows what it throws.
    bool WaitFor(const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline,
                 std::chrono::milliseconds pause)
    {
        const auto outer = m_waitLimit;
        const auto limit = std::min(deadline, outer);
        struct TRestore {
            IMainThread& Self;
            std::chrono::steady_clock::time_point Outer;
            ~TRestore() { Self.m_waitLimit = Outer; }
        } restore{*this, outer};
        m_waitLimit = limit;
        for (;;) {
            if (ready())
                return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= limit)
                return false;
            ServeUntil(std::min(now + pause, limit));
        }
    }

protected:
    // Main thread only. Until `until`, runs handed-over work one piece at a time where the main
    // loop itself may run it (never inside a modal dialog's loop); elsewhere just sleeps.
    virtual void ServeUntil(std::chrono::steady_clock::time_point until) = 0;

private:
    // The end of the innermost wait in progress; main thread only.
    std::chrono::steady_clock::time_point m_waitLimit = std::chrono::steady_clock::time_point::max();
};

struct TSiteAnswer {
    bool Allowed = false;
    bool Remember = false;
};

// Main thread only.
class ISitePrompt {
public:
    virtual ~ISitePrompt() = default;
    // Asks the user whether `site` ("host:port", empty when unknown) may connect.
    virtual TSiteAnswer AskSite(const std::string& site) = 0;
};

enum class TMessageKind { Information, Warning, Error, Confirmation };
enum class TMessageButtons { Ok, OkCancel, YesNo };
enum class TMessageResult { Ok, Cancel, Yes, No };

// Main thread only. Modal message boxes captioned with the product name.
class IMessageBoxes {
public:
    virtual ~IMessageBoxes() = default;
    virtual TMessageResult ShowMessage(const std::string& text, TMessageKind kind, TMessageButtons buttons) = 0;
};

// Main thread only.
class IPrintDialog {
public:
    virtual ~IPrintDialog() = default;
    // The printer the user chose, or nothing when the dialog was cancelled.
    virtual std::optional<std::string> ChoosePrinter() = 0;
};

enum class TServerStatus { Waiting = 0, Online = 1, Downloading = 2 };

// Main thread only.
class IStatusDisplay {
public:
    virtual ~IStatusDisplay() = default;
    virtual void ShowServerStatus(TServerStatus status) = 0;
};

// The set of roles handed to the service; the shell owns the implementations.
struct TShellRoles {
    IMainThread& MainThread;
    ISitePrompt& SitePrompt;
    IMessageBoxes& MessageBoxes;
    IPrintDialog& PrintDialog;
    IStatusDisplay& StatusDisplay;
};

} // namespace vlpt
