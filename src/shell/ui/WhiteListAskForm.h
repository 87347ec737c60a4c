// The permission prompt for a site on neither list, and the site-prompt role built on it.
#pragma once

#include "shell/ShellRoles.h"

#include <QDialog>

#include <filesystem>
#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;

namespace vlpt {

struct TIdentity;

// Main thread only. Created for one question and destroyed after it. Allow is the default button
// (Enter), Block the cancel button (Esc); closing the window by its title bar answers like Block.
class TWhiteListAskForm final : public QDialog {
    Q_OBJECT
public:
    // `dataFolder` holds the site lists the answer is remembered in.
    TWhiteListAskForm(const TIdentity& identity, std::filesystem::path dataFolder, QWidget* parent = nullptr);

    // Shows the prompt modally for `siteKey` (host, ":" and port when stated; shown in lower case;
    // empty: "Unknown Website", and the answer cannot be remembered). With "Don't ask again"
    // checked, appends the key to the allow list when allowed, else to the block list; a failure
    // to write shows the "%s - Error" box and the answer stands. Returns true for Allow.
    bool Ask(const std::string& siteKey);

    // Whether the last answer was to be remembered.
    bool Remembered() const { return m_remembered; }

private:
    void ShowSite(const QString& text);
    void Remember(bool allowed, const std::string& key);

    const TIdentity& m_identity;
    std::filesystem::path m_dataFolder;
    QLabel* m_label1 = nullptr;
    QLabel* m_lblSite = nullptr;
    QCheckBox* m_chkRemember = nullptr;
    QPushButton* m_btnAllow = nullptr;
    QPushButton* m_btnBlock = nullptr;
    bool m_remembered = false;
};

// Main thread only. The site-prompt role: one TWhiteListAskForm per question, remembering the
// answer in the site lists of the folder `dataFolder()` names at the time of the question.
class TQtSitePrompt final : public ISitePrompt {
public:
    TQtSitePrompt(const TIdentity& identity, std::function<std::filesystem::path()> dataFolder);
    TSiteAnswer AskSite(const std::string& site) override;

private:
    const TIdentity& m_identity;
    std::function<std::filesystem::path()> m_dataFolder;
};

} // namespace vlpt
