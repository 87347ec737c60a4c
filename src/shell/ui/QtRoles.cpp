// Qt roles: message boxes and the print dialog.
#include "shell/ui/QtRoles.h"

#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>

namespace vlpt {

// Works on a copy, so the caller's text keeps its own line breaks. Text without a CR comes back
// unchanged.
QString DisplayText(const std::string& text)
{
    QString display = QString::fromStdString(text);
    // The pairs go first: "a\r\nb" becomes "a\nb". Were lone CRs replaced first, it would become
    // "a\n\nb", with an extra blank line.
    display.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    display.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return display;
}

TMessageResult TQtMessageBoxes::ShowMessage(const std::string& text, TMessageKind kind, TMessageButtons buttons)
{
    return Show(m_caption, text, kind, buttons);
}

// Blocks in the box's own nested event loop until it is answered; TQtMainThread leaves queued work
// waiting meanwhile, since it drains only at the top loop level.
TMessageResult TQtMessageBoxes::Show(const QString& caption, const std::string& text, TMessageKind kind, TMessageButtons buttons)
{
    QMessageBox box;
    box.setWindowTitle(caption);
    box.setText(DisplayText(text));
    // Without this Qt guesses the format, and a message that happens to contain tags could be
    // rendered as markup.
    box.setTextFormat(Qt::PlainText);
    switch (kind) {
    case TMessageKind::Information:
        box.setIcon(QMessageBox::Information);
        break;
    case TMessageKind::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case TMessageKind::Error:
        box.setIcon(QMessageBox::Critical);
        break;
    case TMessageKind::Confirmation:
        box.setIcon(QMessageBox::Question);
        break;
    }
    switch (buttons) {
    case TMessageButtons::Ok:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case TMessageButtons::OkCancel:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
    case TMessageButtons::YesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        break;
    }
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    // Cancel has no case here: a click on it lands in the default branch, where OkCancel maps it
    // to Cancel.
    switch (box.exec()) {
    case QMessageBox::Ok:
        return TMessageResult::Ok;
    case QMessageBox::Yes:
        return TMessageResult::Yes;
    case QMessageBox::No:
        return TMessageResult::No;
    default:
        // Closed by the title bar or Esc: the refusing answer of the buttons shown.
        switch (buttons) {
        case TMessageButtons::Ok:
            return TMessageResult::Ok;
        case TMessageButtons::OkCancel:
            return TMessageResult::Cancel;
        case TMessageButtons::YesNo:
            return TMessageResult::No;
        }
        // Reached only when `buttons` matches none of the cases above.
        return TMessageResult::Cancel;
    }
}

// Either function may be empty; ChoosePrinter tests each one before calling it.
void TQtPrintDialog::SetPrinterSelection(std::function<std::string()> current, std::function<void(const std::string&)> select)
{
    m_currentPrinter = std::move(current);
    m_selectPrinter = std::move(select);
}

std::optional<std::string> TQtPrintDialog::ChoosePrinter()
{
    // Declared before the dialog, which keeps a pointer to it and stores the accepted choice in
    // it.
    QPrinter printer(QPrinter::HighResolution);
    if (m_currentPrinter) {
        const std::string current = m_currentPrinter();
        if (!current.empty())
            printer.setPrinterName(QString::fromStdString(current));
    }
    QPrintDialog dialog(&printer);
    dialog.setWindowTitle(m_caption);
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    // Only a queue may be chosen (no printing to a file): copies and the other settings come from
    // the job.
    dialog.setOptions(QAbstractPrintDialog::PrintShowPageSize);
    // Cancelling returns before m_selectPrinter is called, so the previous selection stays.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const std::string chosen = printer.printerName().toStdString();
    // If this throws, the caller gets the exception and no name.
    if (m_selectPrinter)
        m_selectPrinter(chosen);
    return chosen;
}

} // namespace vlpt
