// A scan job's device, driven through the scanner program.
#include "scan/ScannerDevice.h"

#include "messaging/JsonWriter.h"
#include "scan/ScanErrors.h"

namespace vlpt {

namespace {

// Runs one scan job inside a run of the scanner program. Construction claims the scanner, starts
// the run and waits for it to report ready; Scan then gives the go-ahead and hands each page frame
// to the caller until the run says it is done. Cancel leaves a time stamp and a flag and sends a
// message; the scanning thread learns of them through GiveUp, the condition it passes to its
// receive call. Close ends the run before it gives up the claim, and m_mutex keeps m_host alive
// while Cancel uses it.
constexpr const char* kCouldNotStart = "Could not start scan job. ";
constexpr const char* kCouldNotPerform = "Could not perform scan job. ";
constexpr const char* kHostEnded = "The scanner program ended unexpectedly";
constexpr const char* kCancelled = "Operation was cancelled";
// A device that warms up or looks for its paper takes its time before it answers.
constexpr std::chrono::seconds kOpenTimeout{60};
// How long a cancelled scan may take to stop, and a finished run to close its device.
constexpr std::chrono::seconds kCancelGrace{5};
constexpr std::uint64_t kMaxTextSize = 1u << 20;
// No page encodes to more; a longer frame is a broken stream.
constexpr std::uint64_t kMaxPageSize = 1ull << 36;

std::string Arguments(const TClientScanJobParser& parameters)
{
    return TJson{{"scanner_name", parameters.ScannerName()},
                 {"pixel_mode", parameters.PixelModeValue()},
                 {"resolution", parameters.Resolution()},
                 {"output_image_format", parameters.OutputImageFormatValue()},
                 {"enable_duplex", parameters.EnableDuplex()},
                 {"enable_feeder", parameters.EnableFeeder()},
                 {"feeder_count", parameters.FeederCount()}}
        .dump();
}

} // namespace

TScannerDevice::TScannerDevice(TScannersWatcher& scanners, const TClientScanJobParser& parameters,
                               std::uint64_t maxRawPageSize)
    : m_claim(scanners.Open(parameters.ScannerName()))
{
    // If anything from here on throws, ~TScannerDevice does not run, but the members already built
    // are destroyed, so m_claim still frees the scanner for other jobs.
    try {
        m_host = scanners.StartHost({"scan", m_claim->DeviceName(), std::to_string(maxRawPageSize), Arguments(parameters)});
    } catch (const std::exception& error) {
        throw EScanJob(kCouldNotStart + std::string(error.what()));
    }
    const auto deadline = std::chrono::steady_clock::now() + kOpenTimeout;
    const auto frame = m_host->Channel().Receive(kMaxTextSize, [&] { return std::chrono::steady_clock::now() >= deadline; });
    if (frame && frame->Kind == TScanHostMessage::Ready)
        return;
    m_host.reset();
    // The run's own error text is passed on unchanged; no frame, or one of another kind, gets the
    // general text.
    if (frame && frame->Kind == TScanHostMessage::Error)
        throw EScanJob(frame->Payload);
    throw EScanJob(std::string(kCouldNotStart) + kHostEnded);
}

TScannerDevice::~TScannerDevice()
{
    Close();
}

void TScannerDevice::Scan(const std::function<void(std::string&& page)>& page)
{
    TScanHostChannel& channel = m_host->Channel();
    if (!channel.Send(TScanHostMessage::Go))
        throw EScanJob(std::string(kCouldNotStart) + kHostEnded);
    for (;;) {
        auto frame = channel.Receive(kMaxPageSize, [this] { return GiveUp(); });
        // Tested before the frame: a page that arrives after the cancel is dropped, and a stream
        // that ended because of the kill counts as cancelled, not as an unexpected end.
        if (m_cancelled)
            throw EScanJob(std::string(kCouldNotPerform) + kCancelled);
        if (!frame)
            throw EScanJob(std::string(kCouldNotPerform) + kHostEnded);
        switch (frame->Kind) {
        case TScanHostMessage::Page:
            page(std::move(frame->Payload));
            break;
        case TScanHostMessage::Done:
            return;
        case TScanHostMessage::Error:
            throw EScanJob(frame->Payload);
        default:
            throw EScanJob(std::string(kCouldNotPerform) + kHostEnded);
        }
    }
}

bool TScannerDevice::GiveUp()
{
    if (!m_cancelled)
        return false;
    // With a grace of 5 s, a cancel at second 10 lets the run go on until second 15; the first
    // call after that kills it.
    const std::chrono::steady_clock::time_point cancelled{std::chrono::steady_clock::duration{m_cancelledAt.load()}};
    if (std::chrono::steady_clock::now() < cancelled + kCancelGrace)
        return false;
    m_host->Kill();
    return true;
}

void TScannerDevice::Cancel()
{
    // The stamp is stored before the flag, so whoever sees the flag also sees the new stamp. The
    // other way round, GiveUp could take the initial 0 for the time of the cancel and kill the run
    // without any grace.
    m_cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
    m_cancelled = true;
    std::lock_guard lock(m_mutex);
    if (m_host)
        m_host->Channel().Send(TScanHostMessage::Cancel);
}

void TScannerDevice::Close()
{
    // Scan uses m_host without this lock, so Close must not overlap it. A second call finds both
    // pointers empty and does nothing, which the destructor relies on.
    std::lock_guard lock(m_mutex);
    if (m_host) {
        // The end of the stream tells the run to stop whatever it still does.
        m_host->Channel().Shutdown();
        m_host->End(kCancelGrace);
        m_host.reset();
    }
    // Last, so that the next job cannot claim the device while this run may still hold it open.
    m_claim.reset();
}

} // namespace vlpt
