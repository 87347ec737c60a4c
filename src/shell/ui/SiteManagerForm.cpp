// The site manager.
#include "shell/ui/SiteManagerForm.h"

#include "shell/Identity.h"
#include "shell/ui/QtRoles.h"
#include "shell/ui/ShellPictures.h"
#include "sites/SiteUrl.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <exception>
#include <vector>

namespace vlpt {

namespace {

// Edits two site lists in a dialog whose list boxes hold the working copy. The constructor
// prepares the files and fills both boxes; each button then changes the box of the current tab and
// hands all its rows to Save. The tab index is the only record of which list is meant:
// SelectedList translates it, and SelectedListBox and UpdateCaption build on that. Failures while
// parsing, reading or writing are caught on the spot and shown by ShowError, so they don't escape
// into the event loop.
constexpr int kClientWidth = 538;
constexpr int kClientHeight = 383;
constexpr int kButtonWidth = 96;

} // namespace

// The identity is kept by reference and read again for error boxes, so it has to outlive the
// dialog.
TSiteManagerForm::TSiteManagerForm(const TIdentity& identity, std::filesystem::path dataFolder, QWidget* parent)
    : QDialog(parent)
    , m_identity(identity)
    , m_lists(std::move(dataFolder))
{
    setObjectName(QStringLiteral("SiteManagerForm"));
    setWindowTitle(QStringLiteral("Site Manager"));
    setWindowIcon(TShellPictures::WindowIcon());
    // CustomizeWindowHint turns off the default title bar hints, so only those listed apply; there
    // is no maximize button, in keeping with the fixed size.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    setFixedSize(kClientWidth, kClientHeight);

    m_label1 = new QLabel(this);
    m_label1->setObjectName(QStringLiteral("Label1"));

    m_pageControl1 = new QTabWidget(this);
    m_pageControl1->setObjectName(QStringLiteral("pageControl1"));
    // Created without a parent: addTab below makes the tab widget the owner of the page and,
    // through it, of the list box.
    auto* allowedTab = new QWidget;
    allowedTab->setObjectName(QStringLiteral("allowedTab"));
    auto* blockedTab = new QWidget;
    blockedTab->setObjectName(QStringLiteral("blockedTab"));
    m_allowedLst = new QListWidget(allowedTab);
    m_allowedLst->setObjectName(QStringLiteral("allowedLst"));
    m_blockedLst = new QListWidget(blockedTab);
    m_blockedLst->setObjectName(QStringLiteral("blockedLst"));
    for (auto [tab, listBox] : {std::pair{allowedTab, m_allowedLst}, std::pair{blockedTab, m_blockedLst}}) {
        auto* tabLayout = new QVBoxLayout(tab);
        tabLayout->setContentsMargins(6, 6, 6, 6);
        tabLayout->addWidget(listBox);
    }
    // The order counts: SelectedList takes index 1 for the block list.
    m_pageControl1->addTab(allowedTab, TShellPictures::AllowedIcon(), QStringLiteral("Allowed"));
    m_pageControl1->addTab(blockedTab, TShellPictures::BlockedIcon(), QStringLiteral("Blocked"));

    m_txtURL = new QLineEdit(this);
    m_txtURL->setObjectName(QStringLiteral("txtURL"));
    m_txtURL->setPlaceholderText(QStringLiteral("https://example.com:8443"));
    m_btnAdd = new QPushButton(QStringLiteral("Add"), this);
    m_btnAdd->setObjectName(QStringLiteral("btnAdd"));
    m_deleteBtn = new QPushButton(QStringLiteral("Delete"), this);
    m_deleteBtn->setObjectName(QStringLiteral("deleteBtn"));
    m_clearBtn = new QPushButton(QStringLiteral("Clear all"), this);
    m_clearBtn->setObjectName(QStringLiteral("clearBtn"));
    for (QPushButton* button : {m_btnAdd, m_deleteBtn, m_clearBtn}) {
        button->setFixedWidth(kButtonWidth);
        // Buttons in a QDialog are auto-default, so Enter in the edit field would click one of
        // them, possibly Delete or Clear all.
        button->setAutoDefault(false);
    }

    auto* sideButtons = new QVBoxLayout;
    // The top margin equals the tab bar's height, so Delete lines up with the page and not with
    // the tabs. The tabs have to exist by now, or the size hint would not count them.
    sideButtons->setContentsMargins(0, m_pageControl1->tabBar()->sizeHint().height(), 0, 0);
    sideButtons->addWidget(m_deleteBtn);
    sideButtons->addWidget(m_clearBtn);
    sideButtons->addStretch();

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setHorizontalSpacing(10);
    layout->setVerticalSpacing(8);
    layout->addWidget(m_label1, 0, 0, 1, 2);
    layout->addWidget(m_pageControl1, 1, 0);
    layout->addLayout(sideButtons, 1, 1);
    layout->addWidget(m_txtURL, 2, 0);
    layout->addWidget(m_btnAdd, 2, 1);
    layout->setColumnStretch(0, 1);
    layout->setRowStretch(1, 1);

    connect(m_pageControl1, &QTabWidget::currentChanged, this, &TSiteManagerForm::UpdateCaption);
    connect(m_btnAdd, &QPushButton::clicked, this, &TSiteManagerForm::btnAddClick);
    connect(m_deleteBtn, &QPushButton::clicked, this, &TSiteManagerForm::deleteBtnClick);
    connect(m_clearBtn, &QPushButton::clicked, this, &TSiteManagerForm::clearBtnClick);

    // Comes before the loads, which read what it prepares. A failure is shown, and both loads are
    // still tried.
    try {
        m_lists.Prepare();
    } catch (const std::exception& failure) {
        ShowError(failure.what());
    }
    Load(TSiteList::Allow, m_allowedLst);
    Load(TSiteList::Block, m_blockedLst);
    m_pageControl1->setCurrentIndex(0);
    // Setting index 0 emits no signal when that tab is already current, so the caption needs this
    // direct call.
    UpdateCaption();
    m_txtURL->setFocus();
}

void TSiteManagerForm::btnAddClick()
{
    std::string entry;
    try {
        // Parsed before the list is touched: bad input returns with the list and the typed text
        // unchanged, ready to be corrected.
        entry = TSiteUrl::Parse(m_txtURL->text().toStdString()).SiteKey();
    } catch (const std::exception& failure) {
        ShowError(failure.what());
        return;
    }
    QListWidget* listBox = SelectedListBox();
    listBox->addItem(QString::fromStdString(entry));
    Save(SelectedList(), listBox);
    m_txtURL->clear();
}

void TSiteManagerForm::deleteBtnClick()
{
    QListWidget* listBox = SelectedListBox();
    const int row = listBox->currentRow();
    // The row is −1 when no entry is current, as in an empty list.
    if (row < 0)
        return;
    // takeItem hands ownership to the caller; without the delete the item would leak.
    delete listBox->takeItem(row);
    Save(SelectedList(), listBox);
}

void TSiteManagerForm::clearBtnClick()
{
    QListWidget* listBox = SelectedListBox();
    listBox->clear();
    Save(SelectedList(), listBox);
}

TSiteList TSiteManagerForm::SelectedList() const
{
    // Every index other than 1 means the allow list, including the −1 of a tab widget without
    // pages.
    return m_pageControl1->currentIndex() == 1 ? TSiteList::Block : TSiteList::Allow;
}

QListWidget* TSiteManagerForm::SelectedListBox() const
{
    return SelectedList() == TSiteList::Block ? m_blockedLst : m_allowedLst;
}

void TSiteManagerForm::UpdateCaption()
{
    m_label1->setText(SelectedList() == TSiteList::Block ? QStringLiteral("Banned Sites")
                                                         : QStringLiteral("Authorized Sites with permanent access"));
}

void TSiteManagerForm::Load(TSiteList list, QListWidget* listBox)
{
    // Cleared before the read, so a failed read leaves an empty box and not old rows.
    listBox->clear();
    try {
        for (const std::string& entry : m_lists.Read(list))
            listBox->addItem(QString::fromStdString(entry));
    } catch (const std::exception& failure) {
        ShowError(failure.what());
    }
}

void TSiteManagerForm::Save(TSiteList list, const QListWidget* listBox)
{
    // Collects the rows in display order. An empty box gives an empty vector, which is how
    // clearBtnClick empties the stored list.
    std::vector<std::string> entries;
    entries.reserve(static_cast<std::size_t>(listBox->count()));
    for (int row = 0; row < listBox->count(); ++row)
        entries.push_back(listBox->item(row)->text().toStdString());
    try {
        m_lists.Write(list, entries);
    } catch (const std::exception& failure) {
        // The box keeps the change after a failed write, so it differs from the file until a later
        // write succeeds.
        ShowError(failure.what());
    }
}

void TSiteManagerForm::ShowError(const std::string& text)
{
    TQtMessageBoxes::Show(QString::fromStdString(m_identity.ProductName), text, TMessageKind::Error, TMessageButtons::Ok);
}

} // namespace vlpt
