// Message boxes and the print dialog as the core sees them through its roles.
#include "ShellUiTestSupport.h"

#include "shell/ui/QtRoles.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPrintDialog>
#include <QTest>

namespace vlpt {
namespace {

using test::WhenModal;

// Drives the real message boxes and the print dialog, then compares what was on screen and what
// the call returned. ShowMessage and ChoosePrinter block in a modal loop, so each test first arms
// WhenModal, whose timer fires inside that loop. The callback copies what it sees into locals of
// the test, then presses a button or closes the window so that the blocked call can return. The
// expectations run only after that, against the copies. DisplayText is checked directly, without a
// window.
enum class TPress { Ok, Cancel, Yes, No, Escape, TitleBar };

// One row of the table: Kind, Buttons and Press go in; Icon, Shown and Result are expected out.
// The rows fill the fields by position, so a new or moved field means changing each row.
struct TBoxCase {
    const char* Name;
    TMessageKind Kind;
    TMessageButtons Buttons;
    TPress Press;
    QMessageBox::Icon Icon;
    QMessageBox::StandardButtons Shown;
    TMessageResult Result;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TBoxCase. Without it a failing case is printed as raw bytes.
void PrintTo(const TBoxCase& c, std::ostream* out)
{
    *out << c.Name;
}


class QtMessageBoxesTest : public ::testing::TestWithParam<TBoxCase> {};

TEST_P(QtMessageBoxesTest, ShowsKindAndButtonsAndReturnsThePressedOne)
{
    const TBoxCase& c = GetParam();
    QString caption;
    QString text;
    // No row expects NoIcon, so if the callback never runs the icon check fails instead of passing
    // by chance.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons shown;
    bool onTop = false;
    // Has to be armed before ShowMessage, which does not return until the box is dismissed.
    // Capturing locals by reference works because the callback runs while ShowMessage is still on
    // the stack.
    WhenModal<QMessageBox>([&](QMessageBox* box) {
        caption = box->windowTitle();
        text = box->text();
        icon = box->icon();
        shown = box->standardButtons();
        onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        switch (c.Press) {
        case TPress::Ok:
            // button() gives null for a standard button the box does not have, so a row's Press
            // must be among its Buttons.
            box->button(QMessageBox::Ok)->click();
            break;
        case TPress::Cancel:
            box->button(QMessageBox::Cancel)->click();
            break;
        case TPress::Yes:
            box->button(QMessageBox::Yes)->click();
            break;
        case TPress::No:
            box->button(QMessageBox::No)->click();
            break;
        // Escape and the title bar press no button themselves; the box has to map them to one. The
        // rows expect Ok from a lone Ok, Cancel from OkCancel and No from YesNo.
        case TPress::Escape:
            QTest::keyClick(box, Qt::Key_Escape);
            break;
        case TPress::TitleBar:
            box->close();
            break;
        }
    });
    TQtMessageBoxes boxes("Vellumport");
    const TMessageResult result =
        boxes.ShowMessage("First half printed.\r\nPlease flip the papers and click [OK];", c.Kind, c.Buttons);
    EXPECT_EQ(result, c.Result);
    EXPECT_EQ(caption, "Vellumport");
    // The message went in with "\r\n" and must be shown with a single "\n", the same conversion
    // DisplayText is tested for below.
    EXPECT_EQ(text, "First half printed.\nPlease flip the papers and click [OK];");
    EXPECT_EQ(icon, c.Icon);
    EXPECT_EQ(shown, c.Shown);
    EXPECT_TRUE(onTop);
}

// The last argument turns Name into the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, QtMessageBoxesTest,
    ::testing::Values(
        TBoxCase{"InformationOk", TMessageKind::Information, TMessageButtons::Ok, TPress::Ok, QMessageBox::Information,
                 QMessageBox::Ok, TMessageResult::Ok},
        TBoxCase{"InformationClosed", TMessageKind::Information, TMessageButtons::Ok, TPress::TitleBar,
                 QMessageBox::Information, QMessageBox::Ok, TMessageResult::Ok},
        TBoxCase{"WarningCancel", TMessageKind::Warning, TMessageButtons::OkCancel, TPress::Cancel, QMessageBox::Warning,
                 QMessageBox::Ok | QMessageBox::Cancel, TMessageResult::Cancel},
        TBoxCase{"WarningOk", TMessageKind::Warning, TMessageButtons::OkCancel, TPress::Ok, QMessageBox::Warning,
                 QMessageBox::Ok | QMessageBox::Cancel, TMessageResult::Ok},
        TBoxCase{"ErrorOk", TMessageKind::Error, TMessageButtons::Ok, TPress::Ok, QMessageBox::Critical, QMessageBox::Ok,
                 TMessageResult::Ok},
        TBoxCase{"ErrorEscape", TMessageKind::Error, TMessageButtons::Ok, TPress::Escape, QMessageBox::Critical,
                 QMessageBox::Ok, TMessageResult::Ok},
        TBoxCase{"ConfirmationYes", TMessageKind::Confirmation, TMessageButtons::YesNo, TPress::Yes,
                 QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, TMessageResult::Yes},
        TBoxCase{"ConfirmationNo", TMessageKind::Confirmation, TMessageButtons::YesNo, TPress::No, QMessageBox::Question,
                 QMessageBox::Yes | QMessageBox::No, TMessageResult::No},
        TBoxCase{"ConfirmationEscape", TMessageKind::Confirmation, TMessageButtons::YesNo, TPress::Escape,
                 QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, TMessageResult::No},
        TBoxCase{"OkCancelEscape", TMessageKind::Information, TMessageButtons::OkCancel, TPress::Escape,
                 QMessageBox::Information, QMessageBox::Ok | QMessageBox::Cancel, TMessageResult::Cancel}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(QtRolesTest, DisplayTextBreaksLinesOnCrLfCrAndLf)
{
    // Three different breaks give exactly three "\n": the pair "\r\n" counts as one break, not
    // two.
    EXPECT_EQ(DisplayText("a\r\nb\rc\nd"), "a\nb\nc\nd");
    EXPECT_EQ(DisplayText("Configurations updated: \r\n\r\nPort=1\r\n"), "Configurations updated: \n\nPort=1\n");
    EXPECT_EQ(DisplayText("caf\xc3\xa9"), QString::fromUtf8("café"));
}

TEST(QtPrintDialogTest, CancellingChoosesNothingAndSelectsNothing)
{
    TQtPrintDialog dialog("Vellumport");
    bool selected = false;
    // The second callback only records that a printer was selected; cancelling must not reach it.
    dialog.SetPrinterSelection([] { return std::string(); }, [&](const std::string&) { selected = true; });
    QString caption;
    WhenModal<QPrintDialog>([&](QPrintDialog* window) {
        caption = window->windowTitle();
        window->reject();
    });
    EXPECT_EQ(dialog.ChoosePrinter(), std::nullopt);
    EXPECT_FALSE(selected);
    EXPECT_EQ(caption, "Vellumport");
}

} // namespace
} // namespace vlpt
