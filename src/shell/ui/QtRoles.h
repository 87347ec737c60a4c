// Qt implementations of the small windowing roles: message boxes and the print dialog.
#pragma once

#include "shell/ShellRoles.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace vlpt {

// Main thread only. Modal QMessageBox, always on top, captioned with the product name; the
// texts' CR LF line breaks show as line breaks.
class TQtMessageBoxes final : public IMessageBoxes {
public:
    explicit TQtMessageBoxes(QString caption) : m_caption(std::move(caption)) {}
    TMessageResult ShowMessage(const std::string& text, TMessageKind kind, TMessageButtons buttons) override;

    // The same box with another caption (the site lists' "%s - Error" box).
    static TMessageResult Show(const QString& caption, const std::string& text, TMessageKind kind, TMessageButtons buttons);

private:
    QString m_caption;
};

// Main thread only. Qt's print dialog over the CUPS queues (Qt's CUPS print support reads the same
// CUPS_SERVER as the core).
class TQtPrintDialog final : public IPrintDialog {
public:
    explicit TQtPrintDialog(QString caption) : m_caption(std::move(caption)) {}

    // The printer device's selection: the dialog opens on `current()` (when not empty) and hands
    // the chosen queue to `select` before returning it. Without them the dialog opens on the CUPS
    // default and only returns the choice.
    void SetPrinterSelection(std::function<std::string()> current, std::function<void(const std::string&)> select);

    // The chosen queue's name, or nothing when the dialog was cancelled.
    std::optional<std::string> ChoosePrinter() override;

private:
    QString m_caption;
    std::function<std::string()> m_currentPrinter;
    std::function<void(const std::string&)> m_selectPrinter;
};

// Turns the core's CR LF (and lone CR) line breaks into the LF that Qt's labels break on.
QString DisplayText(const std::string& text);

} // namespace vlpt
