// Shared pieces of the shell's window tests: the application object, temporary data folders, and
// driving modal windows from inside their own loops.
#pragma once

#include "support/TempFolder.h"

#include <QApplication>
#include <QStringList>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <ostream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

namespace vlpt::test {

// One QApplication for the whole test program (offscreen platform from the test environment).
class TQtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        m_application = std::make_unique<QApplication>(m_argc, m_argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override { m_application.reset(); }

private:
    int m_argc = 1;
    char m_name[16] = "test_shellui";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_application;
};

inline ::testing::Environment* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

// Points every place the service reads or writes on this machine (data folder, home folder,
// installation folder, system root with a Debian trust store and a Firefox) into `root` while it
// lives, with a pkexec that refuses, and puts an empty vault there so that a start-up does not set
// out to install certificates. Restores the variables afterwards.
class TPrivateMachine {
public:
    explicit TPrivateMachine(const std::filesystem::path& root) : m_root(root)
    {
        for (const char* folder : {"system/usr/local/share/ca-certificates", "system/usr/share/ca-certificates",
                                   "system/etc/ssl/certs", "system/usr/lib/firefox-esr"})
            std::filesystem::create_directories(root / folder);
        std::ofstream(root / "pkexec") << "#!/bin/sh\nexit 126\n";
        std::filesystem::permissions(root / "pkexec", std::filesystem::perms::owner_all);
        const std::pair<const char*, const char*> variables[] = {
            {"LOCALAPPDATA", "data"}, {"HOME", "home"}, {"XDG_DATA_HOME", "home/.local/share"},
            {"XDG_CONFIG_HOME", "home/.config"}, {"VLPT_INSTALL_DIR", "install"}, {"VLPT_SYSTEM_ROOT", "system"},
            {"VLPT_PKEXEC", "pkexec"}, {"TMPDIR", "tmp"}};
        for (const auto& [name, path] : variables) {
            const char* previous = std::getenv(name);
            m_previous.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
            if (!std::filesystem::exists(root / path))
                std::filesystem::create_directories(root / path);
            ::setenv(name, (root / path).c_str(), 1);
        }
        ::unsetenv("VLPT_VAULT_PASSWORD");
        m_dataFolder = root / "data";
        std::ofstream emptyVault(VaultFile());
    }
    ~TPrivateMachine()
    {
        for (const auto& [name, value] : m_previous) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    TPrivateMachine(const TPrivateMachine&) = delete;
    TPrivateMachine& operator=(const TPrivateMachine&) = delete;

    // LOCALAPPDATA: the data folder is below it.
    const std::filesystem::path& LocalAppData() const { return m_dataFolder; }
    std::filesystem::path VaultFile() const { return m_root / "install" / "vault.db"; }
    std::filesystem::path SystemAnchors() const { return m_root / "system/usr/local/share/ca-certificates"; }

private:
    std::filesystem::path m_root;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_previous;
    std::filesystem::path m_dataFolder;
};

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A label's text as read: the zero-width spaces that let a host name wrap are not seen.
inline QString VisibleText(QString text)
{
    return text.remove(QChar(0x200B));
}

// Limit for anything a test waits for, so that a fault fails the test instead of hanging it.
inline constexpr int kPatienceMs = 20000;

// Runs `action` on the first modal window of type T to appear (checked from timers, which also
// fire inside the window's own nested loop). Gives up with a failure, closing whatever modal
// window is up, when none appears in time.
template <class T>
void WhenModal(std::function<void(T*)> action)
{
    auto* timer = new QTimer;
    auto* clock = new QElapsedTimer;
    clock->start();
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, clock, action = std::move(action)] {
        if (auto* window = qobject_cast<T*>(QApplication::activeModalWidget())) {
            if (window->isVisible()) {
                timer->stop();
                timer->deleteLater();
                delete clock;
                action(window);
                return;
            }
        }
        if (clock->elapsed() > kPatienceMs) {
            timer->stop();
            timer->deleteLater();
            delete clock;
            ADD_FAILURE() << "no modal " << T::staticMetaObject.className() << " appeared";
            if (QWidget* other = QApplication::activeModalWidget())
                other->close();
        }
    });
    timer->start();
}

// Processes events until `done` holds (or the patience runs out, which fails the test).
inline void ProcessEventsUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > kPatienceMs) {
            ADD_FAILURE() << "condition not reached";
            return;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Waits without processing events (for another thread to reach a state).
inline void SpinUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "other thread did not reach the state";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace vlpt::test

// Readable failure messages for Qt's strings.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* out)
{
    *out << '{';
    for (const QString& text : texts)
        *out << " \"" << text.toStdString() << '"';
    *out << " }";
}
