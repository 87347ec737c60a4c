// The Windows status numbers computed from CUPS job and printer states.
#include "engines/printers/CupsStates.h"

#include <gtest/gtest.h>

namespace vlpt {
namespace {

// Pins the bit masks that PrinterStatusFromCups and JobStatusFromCups build from numeric CUPS
// states and reason keywords, and the job states that JobStateIsFinal counts as ended. The first
// two tests are tables with one call per row, and masks such as 0x4400 and 0x104412, expected from
// the printer function, serve as input to the job function. No server is involved and no state
// passes from one row to the next.
TEST(CupsStates, PrinterStatusFromStateReasonsAndAcceptance)
{
    struct TCase {
        int State;
        std::vector<std::string> Reasons;
        bool Accepting;
        std::uint32_t Expected;
    };
    // Reasons add bits to those of the state: state 4 alone gives 0x4400 and media-empty-error
    // adds 0x100012, which makes 0x104412. A "-report" ending does not silence a reason, since
    // toner-low-report still gives 0x20000 while media-low-report gives 0.
    static const TCase kCases[] = {
        {3, {"none"}, true, 0x0},
        {4, {"none"}, true, 0x4400},
        {4, {"connecting-to-device"}, true, 0x4500},
        {4, {"cups-waiting-for-job-completed"}, true, 0x6400},
        {5, {"paused"}, true, 0x1},
        {3, {"none"}, false, 0x1000},
        {4, {"media-empty-error"}, true, 0x104412},
        {3, {"toner-low-report"}, true, 0x20000},
        {4, {"offline-report"}, true, 0x4480},
        {5, {"media-jam-error", "door-open-error"}, true, 0x50000b},
        {3, {"cover-open-warning"}, true, 0x500000},
        {3, {"marker-supply-empty-error"}, true, 0x140002},
        {3, {"input-tray-missing"}, true, 0x40},
        {3, {"spool-area-full"}, true, 0x200000},
        {3, {"other-error"}, true, 0x100002},
        {3, {"media-low-report", "identify-printer-requested", "cups-insecure-filter-warning"}, true, 0x0},
        {3, {"power-saver"}, true, 0x1000000},
        {3, {"fuser-warming-up"}, true, 0x10000},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(c.Expected, PrinterStatusFromCups(c.State, c.Reasons, c.Accepting))
            << c.State << " " << (c.Reasons.empty() ? "" : c.Reasons.front());
}

TEST(CupsStates, JobStatusFromJobStateReasonsAndPrinter)
{
    struct TCase {
        int State;
        std::vector<std::string> Reasons;
        std::uint32_t Printer;
        std::uint32_t Expected;
    };
    // The printer's mask is translated, not copied: 0x4400 adds nothing to a printing job's 0x10,
    // while 0x104412 adds 0x442 and gives 0x452.
    static const TCase kCases[] = {
        {3, {"none"}, 0x0, 0x0},
        {3, {"printer-stopped"}, 0x1, 0x1},
        {4, {"job-incoming"}, 0x0, 0x8},
        {4, {"job-hold-until-specified"}, 0x0, 0x1},
        {5, {"job-printing"}, 0x4400, 0x10},
        {5, {"processing-to-stop-point"}, 0x4400, 0x14},
        {5, {"job-canceled-by-user"}, 0x4400, 0x14},
        {5, {"job-printing"}, 0x104412, 0x452},
        {5, {"job-printing"}, 0x4480, 0x30},
        {6, {"job-completed-with-errors"}, 0x0, 0x2},
        {6, {"job-completed-with-errors"}, 0x1, 0x3},
        {7, {"job-canceled-by-user"}, 0x0, 0x100},
        {8, {"aborted-by-system"}, 0x0, 0x102},
        {9, {"job-completed-successfully"}, 0x0, 0x1080},
        {9, {"processing-to-stop-point"}, 0x0, 0x1080},
    };
    // The failure message reads the first reason unchecked, so a row needs at least one.
    for (const auto& c : kCases)
        EXPECT_EQ(c.Expected, JobStatusFromCups(c.State, c.Reasons, c.Printer)) << c.State << " " << c.Reasons.front();
}

TEST(CupsStates, OnlyCanceledAbortedAndCompletedHaveLeftTheSpooler)
{
    for (int state = 3; state <= 9; ++state)
        EXPECT_EQ(state >= 7, JobStateIsFinal(state)) << state;
}

} // namespace
} // namespace vlpt
