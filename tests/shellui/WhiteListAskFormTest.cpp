// The permission prompt: what it shows, how each way of answering counts, and what it remembers.
#include "ShellUiTestSupport.h"

#include "shell/Identity.h"
#include "shell/ui/WhiteListAskForm.h"
#include "sites/SiteLists.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace vlpt {
namespace {

using test::ReadFile;
using test::WhenModal;

// Answers the permission prompt in each way a user can, then checks the returned answer, the site
// shown and the two list files. Ask reduces the origin to its site key, arms a callback for the
// modal form and calls AskSite, which blocks until that callback has answered. What the callback
// saw reaches the tests through m_shown and m_rememberEnabled, because the form is only sure to
// exist while AskSite runs. The layout test builds the form directly and asks nothing.
enum class TAnswerBy { AllowButton, BlockButton, EnterKey, EscapeKey, TitleBar };

class WhiteListAskFormTest : public ::testing::Test {
protected:
    // Asks through the site-prompt role as the connection check does: the origin's site key.
    TSiteAnswer Ask(const std::string& origin, bool tickRemember, TAnswerBy answer)
    {
        // The folder is handed over as a function that captures this; the prompt lives only for
        // this call, so the fixture outlasts it.
        TQtSitePrompt prompt(m_identity, [this] { return m_folder.Path(); });
        WhenModal<TWhiteListAskForm>([&](TWhiteListAskForm* form) {
            // The label carries zero-width spaces so that long host names can wrap. They are
            // removed here, or a comparison with the plain name would fail.
            m_shown = test::VisibleText(form->findChild<QLabel*>("lblSite")->text());
            auto* remember = form->findChild<QCheckBox*>("chkRemember");
            // Read before the click and the answer, while the form is still open.
            m_rememberEnabled = remember->isEnabled();
            // The click is aimed near the left edge, at the box itself, because the middle of a
            // wide check box can lie outside its clickable part. A disabled check box ignores the
            // click, so rows without a host can still ask for it.
            if (tickRemember)
                QTest::mouseClick(remember, Qt::LeftButton, {}, QPoint(8, remember->height() / 2));
            switch (answer) {
            case TAnswerBy::AllowButton:
                QTest::mouseClick(form->findChild<QPushButton*>("btnAllow"), Qt::LeftButton);
                break;
            case TAnswerBy::BlockButton:
                QTest::mouseClick(form->findChild<QPushButton*>("btnBlock"), Qt::LeftButton);
                break;
            case TAnswerBy::EnterKey:
                // Return goes to the form, not to a button, so it is the default button, btnAllow,
                // that answers.
                QTest::keyClick(form, Qt::Key_Return);
                break;
            case TAnswerBy::EscapeKey:
                QTest::keyClick(form, Qt::Key_Escape);
                break;
            case TAnswerBy::TitleBar:
                form->close();
                break;
            }
        });
        return prompt.AskSite(TSiteLists::SiteKey(origin));
    }

    // A list that was never created reads as "", the same as an empty one.
    std::string List(const char* name) const { return ReadFile(m_folder.Path() / name); }

    test::TTempFolder m_folder{"shellui"};
    TIdentity m_identity = TIdentity::BuiltIn();
    QString m_shown;
    bool m_rememberEnabled = false;
};

TEST_F(WhiteListAskFormTest, WindowHasItsSizeTextsAndButtons)
{
    TWhiteListAskForm form(m_identity, m_folder.Path());
    EXPECT_EQ(form.size(), QSize(442, 228));
    EXPECT_EQ(form.windowTitle(), "Vellumport");
    EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(form.findChild<QLabel*>("Label1")->text(), "This website is trying to connect to Vellumport");
    auto* site = form.findChild<QLabel*>("lblSite");
    // The label has a fixed area, which is why long names depend on word wrap.
    EXPECT_EQ(site->size(), QSize(408, 104));
    EXPECT_TRUE(site->wordWrap());
    EXPECT_EQ(site->font().pointSize(), 16);
    EXPECT_EQ(site->font().family(), "Arial");
    auto* remember = form.findChild<QCheckBox*>("chkRemember");
    EXPECT_EQ(remember->text(), "Don't ask again for this site");
    EXPECT_FALSE(remember->isChecked());
    EXPECT_EQ(form.findChild<QPushButton*>("btnAllow")->text(), "Allow");
    // This is what makes the Enter key count as Allow in the answer cases below.
    EXPECT_TRUE(form.findChild<QPushButton*>("btnAllow")->isDefault());
    EXPECT_EQ(form.findChild<QPushButton*>("btnBlock")->text(), "Block");
}

// One row: Origin, Remember and Answer go in, the rest is expected. Both list fields are compared
// with the whole file, so a stray line or a wrong line break fails the case.
struct TPromptCase {
    const char* Name;
    std::string Origin;
    bool Remember;
    TAnswerBy Answer;
    QString Shown;
    bool Allowed;
    std::string AllowList; // file contents afterwards
    std::string BlockList;
};

void PrintTo(const TPromptCase& c, std::ostream* out)
{
    *out << c.Name;
}


class WhiteListAskFormAnswerTest : public WhiteListAskFormTest, public ::testing::WithParamInterface<TPromptCase> {};

TEST_P(WhiteListAskFormAnswerTest, AnswersAndRemembers)
{
    const TPromptCase& c = GetParam();
    // Ask fills m_shown as a side effect, so it has to run before the expectations.
    const TSiteAnswer answer = Ask(c.Origin, c.Remember, c.Answer);
    EXPECT_EQ(m_shown, c.Shown);
    EXPECT_EQ(answer.Allowed, c.Allowed);
    EXPECT_EQ(List("allow_list"), c.AllowList);
    EXPECT_EQ(List("block_list"), c.BlockList);
}

// With Remember false both files stay empty, whether the site was allowed or refused. With it
// true, the line goes to the allow list after Allow and to the block list after a refusal, unless
// the origin has no host.
INSTANTIATE_TEST_SUITE_P(Cases, WhiteListAskFormAnswerTest,
    ::testing::Values(
        // The key is shown in lower case and remembered so.
        TPromptCase{"AllowRemembered", "https://Example.test:8443", true, TAnswerBy::AllowButton, "example.test:8443",
                    true, "example.test:8443\r\n", ""},
        // Closing by the title bar is a refusal, remembered in the block list.
        TPromptCase{"TitleBarCloseBlocksAndRemembers", "https://example.test", true, TAnswerBy::TitleBar,
                    "example.test", false, "", "example.test\r\n"},
        TPromptCase{"BlockRemembered", "http://shop.example.test:8080/cart", true, TAnswerBy::BlockButton,
                    "shop.example.test:8080", false, "", "shop.example.test:8080\r\n"},
        TPromptCase{"EnterAllows", "https://example.test", false, TAnswerBy::EnterKey, "example.test", true, "", ""},
        TPromptCase{"EscapeBlocks", "https://example.test", false, TAnswerBy::EscapeKey, "example.test", false, "", ""},
        TPromptCase{"AllowWithoutRemembering", "https://example.test", false, TAnswerBy::AllowButton, "example.test",
                    true, "", ""},
        // An origin without a host: nothing to remember, whatever the user does.
        TPromptCase{"EmptyHostAllowed", "https://", true, TAnswerBy::AllowButton, "Unknown Website", true, "", ""},
        TPromptCase{"EmptyHostBlocked", "", true, TAnswerBy::BlockButton, "Unknown Website", false, "", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(WhiteListAskFormTest, EmptyHostDisablesRemembering)
{
    Ask("https://", true, TAnswerBy::AllowButton);
    EXPECT_FALSE(m_rememberEnabled);
    // Checks for the file itself, since List would give "" for a missing file and for an empty
    // one.
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path() / "allow_list"));
}

TEST_F(WhiteListAskFormTest, RememberingAppendsToTheExistingList)
{
    // The second line ends in a bare "\n" on purpose. It comes back as "\r\n", which shows that
    // the file is rewritten as a whole and not merely extended.
    test::WriteFile(m_folder.Path() / "allow_list", "first.test\r\nsecond.test\n");
    Ask("https://third.test", true, TAnswerBy::AllowButton);
    EXPECT_EQ(List("allow_list"), "first.test\r\nsecond.test\r\nthird.test\r\n");
}

TEST_F(WhiteListAskFormTest, AWriteFailureIsShownAndTheAnswerStands)
{
    // A folder where the list file should be: it can be neither read nor written as a file.
    std::filesystem::create_directory(m_folder.Path() / "allow_list");
    QString caption;
    QString text;
    // Two callbacks wait at the same time: this one and the one Ask arms for the prompt. Each
    // reacts only to its own window type, so this one keeps polling past the prompt until the
    // error box appears. It has to be armed first because both windows open inside Ask.
    WhenModal<QMessageBox>([&](QMessageBox* box) {
        caption = box->windowTitle();
        text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    const TSiteAnswer answer = Ask("https://example.test", true, TAnswerBy::AllowButton);
    // Failing to remember the site must not turn the user's Allow into a refusal.
    EXPECT_TRUE(answer.Allowed);
    EXPECT_EQ(caption, "Vellumport - Error");
    EXPECT_TRUE(text.startsWith("Cannot write to Allow/Block Lists: ")) << text.toStdString();
    // Longer than the fixed prefix, so some reason has to follow it.
    EXPECT_GT(text.size(), QString("Cannot write to Allow/Block Lists: ").size());
}

} // namespace
} // namespace vlpt
