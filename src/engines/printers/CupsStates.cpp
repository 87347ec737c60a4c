// Mapping of CUPS job and printer states onto the Windows status flags.
#include "engines/printers/CupsStates.h"

#include <algorithm>
#include <string_view>

namespace vlpt {

namespace {

bool EndsWith(std::string_view text, std::string_view suffix)
{
    // The size test must come first: for a shorter text the subtraction would wrap round and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps the length, so a text shorter than the prefix simply compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool Contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

bool AnyOf(std::string_view word, std::initializer_list<std::string_view> words)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The flags of one printer-state-reasons keyword.
std::uint32_t ReasonFlags(std::string_view reason)
{
    using namespace PrinterStatus;
    std::uint32_t flags = 0;
    bool isError = false;
    // The severity suffix is cut off once, so the tests below see the bare keyword:
    // "media-jam-error" becomes "media-jam" with isError set, "toner-low-warning" becomes
    // "toner-low" without it. Only the local view shrinks; the caller's string is untouched.
    for (std::string_view suffix : {"-error", "-warning", "-report"}) {
        if (EndsWith(reason, suffix)) {
            isError = suffix == "-error";
            reason.remove_suffix(suffix.size());
            break;
        }
    }
    if (isError)
        flags |= kError;

    // From here on the first match returns, so one keyword gets the flags of one group, together
    // with kError when it was set above. "media-empty-error" gives kError, kPaperOut and
    // kUserIntervention: 0x2 + 0x10 + 0x100000 = 0x100012.
    if (AnyOf(reason, {"paused", "moving-to-paused"}))
        return flags | kPaused;
    if (reason == "media-jam" || reason == "input-media-tray-jam" || (StartsWith(reason, "media-path-") && Contains(reason, "jam")))
        return flags | kPaperJam | kUserIntervention;
    if (AnyOf(reason, {"media-empty", "media-needed", "media-path-input-empty"}))
        return flags | kPaperOut | kUserIntervention;
    if (AnyOf(reason, {"input-manual-input-request", "media-path-input-request"}))
        return flags | kManualFeed;
    // The severity suffix is gone by now, so a keyword that ended in "-feed-error" is recognised
    // by "-feed".
    if (AnyOf(reason, {"input-tray-missing", "output-tray-missing", "input-cannot-feed-size-selected", "media-path-failure"})
        || (StartsWith(reason, "input-media-") && EndsWith(reason, "-change")) || EndsWith(reason, "-feed-error")
        || EndsWith(reason, "-feed"))
        return flags | kPaperProblem;
    if (AnyOf(reason, {"offline", "shutdown", "timed-out"}))
        return flags | kOffline;
    if (reason == "connecting-to-device")
        return flags | kIoActive;
    if (AnyOf(reason, {"output-area-full", "media-path-output-full"}))
        return flags | kOutputBinFull;
    if (AnyOf(reason, {"deactivated", "stopping", "hold-new-jobs"}))
        return flags | kNotAvailable;
    if (reason == "cups-waiting-for-job-completed")
        return flags | kWaiting;
    if (AnyOf(reason, {"power-up", "printer-manual-reset", "printer-nms-reset"}))
        return flags | kInitializing;
    if (EndsWith(reason, "-warming-up") || reason == "warming-up")
        return flags | kWarmingUp;
    if (AnyOf(reason, {"toner-low", "marker-supply-low", "marker-supply-almost-empty", "marker-ink-almost-empty", "developer-low"}))
        return flags | kTonerLow;
    if (AnyOf(reason, {"toner-empty", "marker-supply-empty", "marker-ink-empty", "marker-toner-missing", "developer-empty"}))
        return flags | kNoToner | kUserIntervention;
    if (reason == "interpreter-complex-page-encountered")
        return flags | kPagePunt;
    if (AnyOf(reason, {"interpreter-resource-unavailable", "spool-area-full"}) || EndsWith(reason, "memory-exhausted"))
        return flags | kOutOfMemory;
    if (AnyOf(reason, {"door-open", "cover-open", "interlock-open"}) || EndsWith(reason, "-cover-open")
        || EndsWith(reason, "-interlock-open"))
        return flags | kDoorOpen | kUserIntervention;
    if (reason == "power-down" || EndsWith(reason, "power-saver"))
        return flags | kPowerSave;
    // An error with an unknown keyword still asks for attention; an unknown warning, report or
    // plain keyword such as "none" adds nothing.
    if (isError)
        return flags | kUserIntervention;
    return flags;
}

} // namespace

std::uint32_t PrinterStatusFromCups(int printerState, const std::vector<std::string>& reasons, bool accepting)
{
    using namespace PrinterStatus;
    std::uint32_t flags = 0;
    if (printerState == 4)
        flags |= kPrinting | kProcessing;
    else if (printerState == 5)
        flags |= kPaused;
    if (!accepting)
        flags |= kNotAvailable;
    // The reasons accumulate on top of the state. A stopped printer (5) that accepts jobs and
    // reports "media-jam-error" gives 0x1 + 0x2 + 0x8 + 0x100000 = 0x10000B.
    for (const auto& reason : reasons)
        flags |= ReasonFlags(reason);
    return flags;
}

std::uint32_t JobStatusFromCups(int jobState, const std::vector<std::string>& reasons, std::uint32_t printerStatus)
{
    using namespace JobStatus;
    // This compares the whole keyword; unlike ReasonFlags it strips no severity suffix.
    const auto has = [&reasons](std::string_view reason) {
        return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
    };
    switch (static_cast<TCupsJobState>(jobState)) {
    case TCupsJobState::Pending:
        // A waiting job has no flag of its own; it shows as paused only while its printer is.
        return (printerStatus & PrinterStatus::kPaused) ? kPaused : 0;
    case TCupsJobState::Held:
        // A held job whose data is still arriving is spooling, not paused.
        return has("job-incoming") ? kSpooling : kPaused;
    case TCupsJobState::Processing: {
        std::uint32_t flags = kPrinting;
        bool cancelling = has("processing-to-stop-point");
        // The prefix covers the whole family, for example "job-canceled-by-user".
        for (const auto& reason : reasons)
            cancelling = cancelling || StartsWith(reason, "job-canceled-");
        if (cancelling)
            flags |= kDeleting;
        // The printer's flags are translated one at a time because the two sets number them
        // differently: paper out is 0x10 for a printer but 0x40 for a job, offline 0x80 against
        // 0x20. Copying the bits would set the wrong flags.
        if (printerStatus & PrinterStatus::kPaperOut)
            flags |= kPaperOut;
        if (printerStatus & PrinterStatus::kUserIntervention)
            flags |= kUserIntervention;
        if (printerStatus & PrinterStatus::kError)
            flags |= kError;
        if (printerStatus & PrinterStatus::kOffline)
            flags |= JobStatus::kOffline;
        return flags;
    }
    case TCupsJobState::Stopped:
        return kError | ((printerStatus & PrinterStatus::kPaused) ? kPaused : 0);
    case TCupsJobState::Canceled:
        return kDeleted;
    case TCupsJobState::Aborted:
        // An aborted job carries kError beside kDeleted, which tells it from a cancelled one.
        return kError | kDeleted;
    case TCupsJobState::Completed:
        return kPrinted | kComplete;
    }
    // Reached for numbers outside 3 to 9, which the cast lets through.
    return 0;
}

bool JobStateIsFinal(int jobState)
{
    // This relies on the three final states being the consecutive values 7, 8 and 9.
    return jobState >= static_cast<int>(TCupsJobState::Canceled) && jobState <= static_cast<int>(TCupsJobState::Completed);
}

} // namespace vlpt
