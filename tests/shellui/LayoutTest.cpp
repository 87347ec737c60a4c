// The windows' fixed sizes hold their contents: no text is cut and no control sticks out, with the
// fonts this machine really has.
#include "ShellUiTestSupport.h"

#include "shell/CommandLine.h"
#include "shell/Identity.h"
#include "shell/ui/MainForm.h"
#include "shell/ui/SiteManagerForm.h"
#include "shell/ui/WhiteListAskForm.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>

namespace vlpt {
namespace {

using test::WhenModal;

// Checks every visible control of `window` as it is laid out now.
void ExpectNothingClipped(QWidget* window)
{
    // The search goes through all levels, so nested controls are checked too, each against its
    // direct parent.
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        // Controls on a tab page that is not in front are skipped here, which is why the site
        // manager test visits both tabs.
        if (!widget->isVisibleTo(window) || !widget->parentWidget())
            continue;
        const std::string name = widget->objectName().isEmpty() ? widget->metaObject()->className()
                                                                 : widget->objectName().toStdString();
        SCOPED_TRACE(name);
        // A widget's geometry is in its parent's coordinates, as is the parent's rect, so the two
        // compare directly.
        EXPECT_TRUE(widget->parentWidget()->rect().contains(widget->geometry()))
            << "sticks out of its parent";
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            if (!button->text().isEmpty()) {
                // The hint is worked out from the caption in the font really used; a smaller
                // button would cut it.
                EXPECT_GE(button->width(), button->minimumSizeHint().width());
                EXPECT_GE(button->height(), button->minimumSizeHint().height());
            }
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (label->text().isEmpty())
                continue;
            // contentsRect leaves out the frame but not the label's margin, so that is taken off
            // each side: 100 wide with a margin of 4 leaves 92.
            const QRect inside = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                               -label->margin());
            // What the text needs when laid out in the label's box: wider or taller is cut.
            const QRect needed = label->fontMetrics().boundingRect(
                inside, (label->wordWrap() ? Qt::TextWordWrap : 0) | int(label->alignment()), label->text());
            EXPECT_LE(needed.width(), inside.width()) << label->text().toStdString();
            EXPECT_LE(needed.height(), inside.height()) << label->text().toStdString();
        } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            // Only the height matters, since a line edit scrolls text that is too long.
            EXPECT_GE(edit->height(), edit->minimumSizeHint().height());
        } else if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
            // A tab has to be wider than its text and icon together, with some room left over.
            for (int tab = 0; tab < tabs->count(); ++tab)
                EXPECT_GT(tabs->tabRect(tab).width(),
                          tabs->fontMetrics().horizontalAdvance(tabs->tabText(tab)) + tabs->iconSize().width());
        }
    }
}

TEST(LayoutTest, AboutWindow)
{
    test::TTempFolder folder{"shellui"};
    const TIdentity identity = TIdentity::BuiltIn();
    const TCommandLine commandLine(std::vector<std::string>{"vellumport"});
    TMainForm form(identity, commandLine, "vellumport");
    // Set up before AboutClick, which shows the window modally and returns only once it is closed.
    WhenModal<TMainForm>([](TMainForm* window) {
        ExpectNothingClipped(window);
        window->close();
    });
    form.AboutClick();
}

struct TPromptCase {
    const char* Name;
    std::string Key;
};

// GoogleTest finds this by its name and argument type, and prints the case's name in place of raw
// bytes.
void PrintTo(const TPromptCase& c, std::ostream* out)
{
    *out << c.Name;
}

class PromptLayoutTest : public ::testing::TestWithParam<TPromptCase> {};

TEST_P(PromptLayoutTest, PermissionPrompt)
{
    test::TTempFolder folder{"shellui"};
    TWhiteListAskForm form(TIdentity::BuiltIn(), folder.Path());
    WhenModal<TWhiteListAskForm>([](TWhiteListAskForm* window) {
        ExpectNothingClipped(window);
        // Only a name that cannot fit is made smaller.
        const int points = window->findChild<QLabel*>("lblSite")->font().pointSize();
        // Keys of 22 and 0 characters must keep 16 points; those of 82 and 259 may shrink, but not
        // below 7.
        if (GetParam().Key.size() < 30)
            EXPECT_EQ(points, 16);
        else
            EXPECT_GE(points, 7);
        // Ends the modal showing so that Ask returns; the answer itself is not looked at.
        window->reject();
    });
    form.Ask(GetParam().Key);
}

// The last argument turns each case's Name into part of the test's name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sites, PromptLayoutTest,
    ::testing::Values(TPromptCase{"Short", "shop.example.test:8443"}, TPromptCase{"UnknownWebsite", ""},
                      // No dots or dashes to wrap at, and the longest name DNS allows.
                      TPromptCase{"LongLabel", std::string(63, 'w') + ".example.test:65535"},
                      TPromptCase{"LongestName", std::string(63, 'a') + "." + std::string(63, 'b') + "."
                                                     + std::string(63, 'c') + "." + std::string(61, 'd') + ":65535"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(LayoutTest, SiteManagerOnBothTabs)
{
    test::TTempFolder folder{"shellui"};
    TSiteManagerForm form(TIdentity::BuiltIn(), folder.Path());
    form.show();
    QApplication::processEvents();
    for (int tab : {0, 1}) {
        SCOPED_TRACE(tab);
        form.findChild<QTabWidget*>("pageControl1")->setCurrentIndex(tab);
        // Qt lays out a newly shown page through posted events; without delivering them the old
        // geometry would be measured.
        QApplication::processEvents();
        ExpectNothingClipped(&form);
    }
    form.hide();
}

} // namespace
} // namespace vlpt
