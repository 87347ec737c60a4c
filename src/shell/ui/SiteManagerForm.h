// The site manager: the allow and block lists on two tabs, with add, delete and clear.
#pragma once

#include "sites/SiteLists.h"

#include <QDialog>

#include <filesystem>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;

namespace vlpt {

struct TIdentity;

// Main thread only. Created for one modal showing and destroyed when closed. Every change is
// written to its list file at once (the whole file), so the next connection check sees it.
class TSiteManagerForm final : public QDialog {
    Q_OBJECT
public:
    // Creates either list file empty when missing and loads both; opens on the Allowed tab.
    TSiteManagerForm(const TIdentity& identity, std::filesystem::path dataFolder, QWidget* parent = nullptr);

    // Adds the edit text's site (host, ":" and port when one is given, case as typed) to the
    // selected tab's list; a port that is not a number adds nothing and shows the error.
    void btnAddClick();
    // Removes the selected entry of the selected tab's list.
    void deleteBtnClick();
    // Empties the selected tab's list, without asking.
    void clearBtnClick();

private:
    TSiteList SelectedList() const;
    QListWidget* SelectedListBox() const;
    void UpdateCaption();
    void Load(TSiteList list, QListWidget* listBox);
    void Save(TSiteList list, const QListWidget* listBox);
    void ShowError(const std::string& text);

    const TIdentity& m_identity;
    TSiteLists m_lists;
    QLabel* m_label1 = nullptr;
    QTabWidget* m_pageControl1 = nullptr;
    QListWidget* m_allowedLst = nullptr;
    QListWidget* m_blockedLst = nullptr;
    QLineEdit* m_txtURL = nullptr;
    QPushButton* m_btnAdd = nullptr;
    QPushButton* m_deleteBtn = nullptr;
    QPushButton* m_clearBtn = nullptr;
};

} // namespace vlpt
