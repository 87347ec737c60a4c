// The Windows job and printer status numbers computed from CUPS states, so pages read the same values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlpt {

// Job status flags.
namespace JobStatus {
constexpr std::uint32_t kPaused = 0x1;
constexpr std::uint32_t kError = 0x2;
constexpr std::uint32_t kDeleting = 0x4;
constexpr std::uint32_t kSpooling = 0x8;
constexpr std::uint32_t kPrinting = 0x10;
constexpr std::uint32_t kOffline = 0x20;
constexpr std::uint32_t kPaperOut = 0x40;
constexpr std::uint32_t kPrinted = 0x80;
constexpr std::uint32_t kDeleted = 0x100;
constexpr std::uint32_t kUserIntervention = 0x400;
constexpr std::uint32_t kComplete = 0x1000;
} // namespace JobStatus

// Printer status flags.
namespace PrinterStatus {
constexpr std::uint32_t kPaused = 0x1;
constexpr std::uint32_t kError = 0x2;
constexpr std::uint32_t kPaperJam = 0x8;
constexpr std::uint32_t kPaperOut = 0x10;
constexpr std::uint32_t kManualFeed = 0x20;
constexpr std::uint32_t kPaperProblem = 0x40;
constexpr std::uint32_t kOffline = 0x80;
constexpr std::uint32_t kIoActive = 0x100;
constexpr std::uint32_t kPrinting = 0x400;
constexpr std::uint32_t kOutputBinFull = 0x800;
constexpr std::uint32_t kNotAvailable = 0x1000;
constexpr std::uint32_t kWaiting = 0x2000;
constexpr std::uint32_t kProcessing = 0x4000;
constexpr std::uint32_t kInitializing = 0x8000;
constexpr std::uint32_t kWarmingUp = 0x10000;
constexpr std::uint32_t kTonerLow = 0x20000;
constexpr std::uint32_t kNoToner = 0x40000;
constexpr std::uint32_t kPagePunt = 0x80000;
constexpr std::uint32_t kUserIntervention = 0x100000;
constexpr std::uint32_t kOutOfMemory = 0x200000;
constexpr std::uint32_t kDoorOpen = 0x400000;
constexpr std::uint32_t kServerUnknown = 0x800000;
constexpr std::uint32_t kPowerSave = 0x1000000;
} // namespace PrinterStatus

// CUPS job-state values (3 pending ... 9 completed).
enum class TCupsJobState { Pending = 3, Held = 4, Processing = 5, Stopped = 6, Canceled = 7, Aborted = 8, Completed = 9 };

// Printer status flags from printer-state (3 idle, 4 processing, 5 stopped), printer-state-reasons
// and printer-is-accepting-jobs.
std::uint32_t PrinterStatusFromCups(int printerState, const std::vector<std::string>& reasons, bool accepting);

// Job status flags from job-state, the job's real job-state-reasons and its printer's status flags.
std::uint32_t JobStatusFromCups(int jobState, const std::vector<std::string>& reasons, std::uint32_t printerStatus);

// Whether a job in this state has left the spooler (canceled, aborted, completed).
bool JobStateIsFinal(int jobState);

} // namespace vlpt
