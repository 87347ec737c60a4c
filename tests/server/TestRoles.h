// Scripted roles for server and messaging tests: status recorder, site prompt, message boxes.
#pragma once

#include "shell/ShellRoles.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vlpt::test {

// Records every status shown; thread-safe.
class TRecordingStatus final : public IStatusDisplay {
public:
    void ShowServerStatus(TServerStatus status) override
    {
        std::lock_guard lock(m_mutex);
        m_statuses.push_back(status);
        m_changed.notify_all();
    }
    std::vector<TServerStatus> Statuses()
    {
        std::lock_guard lock(m_mutex);
        return m_statuses;
    }
    std::size_t Count()
    {
        std::lock_guard lock(m_mutex);
        return m_statuses.size();
    }
    void Clear()
    {
        std::lock_guard lock(m_mutex);
        m_statuses.clear();
    }
    // Waits (up to a generous limit) until at least `count` statuses were shown.
    bool WaitForCount(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_statuses.size() >= count; });
    }
    bool WaitFor(TServerStatus status)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return !m_statuses.empty() && m_statuses.back() == status;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<TServerStatus> m_statuses;
};

// Answers with a fixed decision and records the sites asked about; main thread.
class TScriptedSitePrompt final : public ISitePrompt {
public:
    TSiteAnswer AskSite(const std::string& site) override
    {
        std::lock_guard lock(m_mutex);
        m_asked.push_back(site);
        return {m_allow, false};
    }
    void Allow(bool allow)
    {
        std::lock_guard lock(m_mutex);
        m_allow = allow;
    }
    std::vector<std::string> Asked()
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    std::mutex m_mutex;
    bool m_allow = false;
    std::vector<std::string> m_asked;
};

// Records message boxes and answers OK; thread-safe.
class TRecordingMessageBoxes final : public IMessageBoxes {
public:
    struct TShown {
        std::string Text;
        TMessageKind Kind;
        TMessageButtons Buttons;
    };
    TMessageResult ShowMessage(const std::string& text, TMessageKind kind, TMessageButtons buttons) override
    {
        std::lock_guard lock(m_mutex);
        m_shown.push_back({text, kind, buttons});
        return TMessageResult::Ok;
    }
    std::vector<TShown> Shown()
    {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    std::mutex m_mutex;
    std::vector<TShown> m_shown;
};

} // namespace vlpt::test
