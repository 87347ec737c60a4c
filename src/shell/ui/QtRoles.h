// Qt implementations of the windowing roles used by the core.
#pragma once

#include "shell/ShellRoles.h"

#include <QString>

namespace vlpt {

// Hands work to the Qt main thread through its event queue and waits for it.
class TQtMainThread final : public IMainThread {
public:
    void RunSync(std::function<void()> work) override;
};

// Modal QMessageBox captioned with the product name.
class TQtMessageBoxes final : public IMessageBoxes {
public:
    explicit TQtMessageBoxes(QString caption) : m_caption(std::move(caption)) {}
    TMessageResult ShowMessage(const std::string& text, TMessageKind kind, TMessageButtons buttons) override;

private:
    QString m_caption;
};

} // namespace vlpt
