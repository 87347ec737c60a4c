// The print dialog and the printer list against the private CUPS server: the dialog lists its
// queues, opens on the printer device's selection and hands the chosen queue to it; a printers
// change refreshes the device's list.
#include "ShellUiTestSupport.h"

#include "engines/printers/ArboPrinters.h"
#include "shell/CommandLine.h"
#include "shell/Identity.h"
#include "shell/ui/MainForm.h"
#include "support/TestEnv.h"

#include <QComboBox>
#include <QPrintDialog>

#include <algorithm>

namespace vlpt {
namespace {

using test::WhenModal;

class PrintDialogIntegrationTest : public ::testing::Test {
protected:
    test::TTestEnv m_env = test::TTestEnv::Running();
    test::TTempFolder m_root{"shellui"};
    test::TPrivateMachine m_machine{m_root.Path()};
    TIdentity m_identity = TIdentity::BuiltIn();
    TCommandLine m_commandLine{std::vector<std::string>{"vellumport"}};
    TMainForm m_form{m_identity, m_commandLine, "vellumport"};
};

// The dialog's list of queues (Qt's own widget: the combo box that holds the queue names).
QComboBox* QueueList(QPrintDialog* dialog)
{
    for (QComboBox* box : dialog->findChildren<QComboBox*>()) {
        if (box->findText(QString::fromUtf8(test::kRawQueue.data(), test::kRawQueue.size())) >= 0)
            return box;
    }
    return nullptr;
}

TEST_F(PrintDialogIntegrationTest, ListsTheQueuesAndTheChoiceBecomesTheSelectedPrinter)
{
    Printer().Refresh();
    Printer().SelectPrinter(std::string(test::kRawQueue2));
    QStringList listed;
    QString openedOn;
    WhenModal<QPrintDialog>([&](QPrintDialog* dialog) {
        QComboBox* queues = QueueList(dialog);
        if (!queues) {
            // Closed all the same: the test fails rather than waits on an open dialog.
            ADD_FAILURE() << "the dialog lists no queue of the test server";
            dialog->reject();
            return;
        }
        for (int i = 0; i < queues->count(); ++i)
            listed << queues->itemText(i);
        openedOn = queues->currentText();
        queues->setCurrentIndex(queues->findText(QString::fromUtf8(test::kPdfQueue.data(), test::kPdfQueue.size())));
        dialog->accept();
    });
    const std::optional<std::string> chosen = m_form.PrintDialog().ChoosePrinter();

    for (std::string_view queue : {test::kRawQueue, test::kRawQueue2, test::kPdfQueue, test::kDriverQueue})
        EXPECT_TRUE(listed.contains(QString::fromUtf8(queue.data(), queue.size()))) << queue;
    EXPECT_EQ(openedOn.toStdString(), test::kRawQueue2);
    EXPECT_EQ(chosen, std::string(test::kPdfQueue));
    EXPECT_EQ(Printer().PrinterName(), test::kPdfQueue);
}

TEST_F(PrintDialogIntegrationTest, CancellingLeavesTheSelectedPrinter)
{
    Printer().Refresh();
    Printer().SelectPrinter(std::string(test::kRawQueue));
    // The dialog must really have another queue chosen when it is cancelled, or the test shows nothing.
    QString chosenBeforeCancel;
    WhenModal<QPrintDialog>([&](QPrintDialog* dialog) {
        if (QComboBox* queues = QueueList(dialog)) {
            queues->setCurrentIndex(queues->findText(QString::fromUtf8(test::kPdfQueue.data(), test::kPdfQueue.size())));
            chosenBeforeCancel = queues->currentText();
        }
        dialog->reject();
    });
    EXPECT_EQ(m_form.PrintDialog().ChoosePrinter(), std::nullopt);
    ASSERT_EQ(chosenBeforeCancel.toStdString(), test::kPdfQueue) << "the dialog lists no queue of the test server";
    EXPECT_EQ(Printer().PrinterName(), test::kRawQueue);
}

TEST_F(PrintDialogIntegrationTest, APrintersChangeRefreshesTheDevicesList)
{
    const auto listed = [](const std::string& name) {
        const std::vector<std::string>& printers = Printer().Printers();
        return std::find(printers.begin(), printers.end(), name) != printers.end();
    };
    Printer().Refresh();
    std::string added;
    {
        test::TTestQueue queue(m_env, "shellui-refresh");
        added = queue.Name();
        EXPECT_FALSE(listed(added));
        m_form.PrintersChanged();
        EXPECT_TRUE(listed(added));
    }
    m_form.PrintersChanged();
    EXPECT_FALSE(listed(added));
}

} // namespace
} // namespace vlpt
