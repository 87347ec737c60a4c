// The site manager: loading, adding as typed, deleting and clearing, each written to its file at once.
#include "ShellUiTestSupport.h"

#include "shell/Identity.h"
#include "shell/ui/SiteManagerForm.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

namespace vlpt {
namespace {

using test::ReadFile;
using test::WhenModal;
using test::WriteFile;

// Works the site manager through its child widgets and checks both the list on screen and the file
// behind it. A test writes allow_list and block_list into its own temporary folder, calls Open,
// then picks a tab and types or clicks. The files have to be written before Open, because
// constructing the form is what loads them. Items reads the widget and List reads the disk, so a
// change that reaches only one of the two is noticed. These two numbers are the tab positions in
// pageControl1.
constexpr int kAllowedTab = 0;
constexpr int kBlockedTab = 1;

class SiteManagerFormTest : public ::testing::Test {
protected:
    // Has to run before Child, Items, SelectTab or Add, which all go through m_form. A second call
    // replaces the form with a new one that loads the files again.
    TSiteManagerForm& Open()
    {
        m_form = std::make_unique<TSiteManagerForm>(m_identity, m_folder.Path());
        return *m_form;
    }
    // Searches the whole widget tree by object name and type, and gives null when either does not
    // match. The tests use the result directly, so the form's object names are part of what they
    // rely on.
    template <class T>
    T* Child(const char* name)
    {
        return m_form->findChild<T*>(name);
    }
    QStringList Items(const char* listName)
    {
        QStringList items;
        auto* list = Child<QListWidget>(listName);
        for (int row = 0; row < list->count(); ++row)
            items << list->item(row)->text();
        return items;
    }
    void SelectTab(int index) { Child<QTabWidget>("pageControl1")->setCurrentIndex(index); }
    // Types at the cursor without clearing the field first. The click runs the form's handler
    // before it returns, so the files can be checked right afterwards.
    void Add(const QString& text)
    {
        QTest::keyClicks(Child<QLineEdit>("txtURL"), text);
        QTest::mouseClick(Child<QPushButton>("btnAdd"), Qt::LeftButton);
    }
    // A missing file reads as "" just like an empty one; a test that cares about the difference
    // has to ask exists() as well.
    std::string List(const char* name) const { return ReadFile(m_folder.Path() / name); }

    test::TTempFolder m_folder{"shellui"};
    TIdentity m_identity = TIdentity::BuiltIn();
    // Declared last so that it is destroyed first, while the identity and the folder the form was
    // built with still exist.
    std::unique_ptr<TSiteManagerForm> m_form;
};

TEST_F(SiteManagerFormTest, WindowHasItsSizeTabsAndCaptions)
{
    TSiteManagerForm& form = Open();
    EXPECT_EQ(form.size(), QSize(538, 383));
    EXPECT_EQ(form.windowTitle(), "Site Manager");
    EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    auto* tabs = Child<QTabWidget>("pageControl1");
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), "Allowed");
    EXPECT_EQ(tabs->tabText(1), "Blocked");
    EXPECT_FALSE(tabs->tabIcon(0).isNull());
    EXPECT_FALSE(tabs->tabIcon(1).isNull());
    EXPECT_EQ(tabs->currentIndex(), kAllowedTab);
    EXPECT_EQ(Child<QLabel>("Label1")->text(), "Authorized Sites with permanent access");
    SelectTab(kBlockedTab);
    // Both tabs share this one label, so its text has to follow the tab in both directions.
    EXPECT_EQ(Child<QLabel>("Label1")->text(), "Banned Sites");
    SelectTab(kAllowedTab);
    EXPECT_EQ(Child<QLabel>("Label1")->text(), "Authorized Sites with permanent access");
    EXPECT_EQ(Child<QPushButton>("btnAdd")->text(), "Add");
    EXPECT_EQ(Child<QPushButton>("deleteBtn")->text(), "Delete");
    EXPECT_EQ(Child<QPushButton>("clearBtn")->text(), "Clear all");
}

TEST_F(SiteManagerFormTest, LoadsBothListsAndCreatesMissingFiles)
{
    // Only the allow list is written; the block list is left out so that opening the form has to
    // create it.
    WriteFile(m_folder.Path() / "allow_list", "a.example.test\r\nb.example.test:8080\r\n");
    Open();
    EXPECT_EQ(Items("allowedLst"), (QStringList{"a.example.test", "b.example.test:8080"}));
    EXPECT_TRUE(Items("blockedLst").isEmpty());
    EXPECT_TRUE(std::filesystem::exists(m_folder.Path() / "block_list"));
    EXPECT_EQ(List("block_list"), "");
}

// One row: Typed goes into the text field while Tab is selected, and Entry is the line that must
// come out.
struct TAddCase {
    const char* Name;
    int Tab;
    QString Typed;
    QString Entry;
};

void PrintTo(const TAddCase& c, std::ostream* out)
{
    *out << c.Name;
}


// WithParamInterface adds GetParam to the existing fixture, which itself stays usable for the
// plain TEST_F tests.
class SiteManagerFormAddTest : public SiteManagerFormTest, public ::testing::WithParamInterface<TAddCase> {};

TEST_P(SiteManagerFormAddTest, AddsTheSiteOfTheTypedTextToTheSelectedList)
{
    const TAddCase& c = GetParam();
    // Both files start with the same line, so an overwritten list and an entry that lands in the
    // wrong list both show up below.
    WriteFile(m_folder.Path() / "allow_list", "kept.test\r\n");
    WriteFile(m_folder.Path() / "block_list", "kept.test\r\n");
    Open();
    SelectTab(c.Tab);
    Add(c.Typed);
    // For "UrlWithPath" this is "kept.test\r\nshop.example.test\r\n"; for the empty text it is
    // "kept.test\r\n\r\n", an added empty line.
    const std::string expected = "kept.test\r\n" + c.Entry.toStdString() + "\r\n";
    EXPECT_EQ(List(c.Tab == kAllowedTab ? "allow_list" : "block_list"), expected);
    EXPECT_EQ(List(c.Tab == kAllowedTab ? "block_list" : "allow_list"), "kept.test\r\n");
    EXPECT_EQ(Items(c.Tab == kAllowedTab ? "allowedLst" : "blockedLst"), (QStringList{"kept.test", c.Entry}));
    EXPECT_TRUE(Child<QLineEdit>("txtURL")->text().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SiteManagerFormAddTest,
    ::testing::Values(TAddCase{"UrlWithPath", kAllowedTab, "https://shop.example.test/some/path?x=1", "shop.example.test"},
                      TAddCase{"HostAndPort", kAllowedTab, "example.test:8080", "example.test:8080"},
                      TAddCase{"UrlWithPortAndUser", kBlockedTab, "https://user@Shop.Example.test:8443/", "Shop.Example.test:8443"},
                      TAddCase{"BareHostKeepsItsCase", kBlockedTab, "Intranet", "Intranet"},
                      TAddCase{"EmptyTextAddsAnEmptyLine", kAllowedTab, "", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SiteManagerFormTest, APortThatIsNotANumberAddsNothingAndShowsTheError)
{
    Open();
    QString caption;
    QString text;
    // Armed before Add, because the click on btnAdd does not return until the error box has been
    // dismissed.
    WhenModal<QMessageBox>([&](QMessageBox* box) {
        caption = box->windowTitle();
        text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    Add("example.test:80a");
    EXPECT_EQ(caption, "Vellumport");
    EXPECT_EQ(text, "'80a' is not a valid port number");
    EXPECT_TRUE(Items("allowedLst").isEmpty());
    EXPECT_EQ(List("allow_list"), "");
}

TEST_F(SiteManagerFormTest, DeleteRemovesTheSelectedEntryOnly)
{
    WriteFile(m_folder.Path() / "allow_list", "one.test\r\ntwo.test\r\nthree.test\r\n");
    WriteFile(m_folder.Path() / "block_list", "two.test\r\n");
    Open();
    // Nothing selected: nothing removed.
    Child<QListWidget>("allowedLst")->setCurrentRow(-1);
    QTest::mouseClick(Child<QPushButton>("deleteBtn"), Qt::LeftButton);
    EXPECT_EQ(List("allow_list"), "one.test\r\ntwo.test\r\nthree.test\r\n");

    // Row 1 is "two.test", the middle entry, so both neighbours must survive in their order.
    Child<QListWidget>("allowedLst")->setCurrentRow(1);
    QTest::mouseClick(Child<QPushButton>("deleteBtn"), Qt::LeftButton);
    EXPECT_EQ(Items("allowedLst"), (QStringList{"one.test", "three.test"}));
    EXPECT_EQ(List("allow_list"), "one.test\r\nthree.test\r\n");
    // The block list holds the same "two.test" and must keep it: deleting acts on the list of the
    // selected tab, not on the site's name everywhere.
    EXPECT_EQ(List("block_list"), "two.test\r\n");
}

TEST_F(SiteManagerFormTest, ClearAllOnTheBlockedTabEmptiesOnlyTheBlockList)
{
    WriteFile(m_folder.Path() / "allow_list", "friend.test\r\n");
    WriteFile(m_folder.Path() / "block_list", "foe.test\r\n*.spam.test:*\r\n");
    Open();
    SelectTab(kBlockedTab);
    QTest::mouseClick(Child<QPushButton>("clearBtn"), Qt::LeftButton);
    EXPECT_TRUE(Items("blockedLst").isEmpty());
    EXPECT_EQ(List("block_list"), "");
    // The other tab's widget and file are both checked, since clearing must not reach past the
    // selected list.
    EXPECT_EQ(Items("allowedLst"), QStringList{"friend.test"});
    EXPECT_EQ(List("allow_list"), "friend.test\r\n");
}

} // namespace
} // namespace vlpt
