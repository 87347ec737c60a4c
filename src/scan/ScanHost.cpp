// The scanner program's requests.
#include "scan/ScanHost.h"

#include "messaging/JsonWriter.h"
#include "scan/SaneScanner.h"
#include "scan/ScanErrors.h"
#include "scan/ScanHostChannel.h"
#include "scan/ScannersWatcher.h"

#include <charconv>
#include <condition_variable>
#include <memory>
#include <thread>

namespace vlpt {

namespace {

constexpr int kChannelDescriptor = 3;
constexpr const char* kNoScannerAccess = "Could not establish a connection with scanner. Check if TWAIN is installed";
constexpr const char* kCouldNotPerform = "Could not perform scan job. ";
constexpr std::uint64_t kMaxCommandSize = 0; // the service's frames carry nothing

// The service's Go and Cancel, read on a thread of their own while the main thread scans.
class TCommands {
public:
    explicit TCommands(TScanHostChannel& channel)
        : m_channel(channel)
        , m_thread([this] { Read(); })
    {
    }
    ~TCommands() { m_thread.join(); } // once the channel is shut down

    // Whether the service said Go (true) or stopped the run (false).
    bool WaitForGo()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_go || m_stopped; });
        return m_go && !m_stopped;
    }

    // From now on a stop cancels `scanner`; at once when the service has stopped the run already.
    void Attach(TSaneScanner* scanner)
    {
        std::lock_guard lock(m_mutex);
        m_scanner = scanner;
        if (m_stopped && m_scanner)
            m_scanner->Cancel();
    }

private:
    void Read()
    {
        for (;;) {
            const auto frame = m_channel.Receive(kMaxCommandSize);
            std::lock_guard lock(m_mutex);
            if (frame && frame->Kind == TScanHostMessage::Go) {
                m_go = true;
            } else {
                m_stopped = true;
                if (m_scanner)
                    m_scanner->Cancel();
            }
            m_changed.notify_all();
            if (!frame)
                return;
        }
    }

    TScanHostChannel& m_channel;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_go = false;
    bool m_stopped = false;
    TSaneScanner* m_scanner = nullptr;
    std::thread m_thread; // last: started once everything above is in place
};

} // namespace

TScanHost::TScanHost(std::vector<std::string> arguments)
    : m_arguments(std::move(arguments))
{
}

int TScanHost::Run()
{
    if (m_arguments.size() == 1 && m_arguments[0] == "list")
        return List();
    if (m_arguments.size() == 4 && m_arguments[0] == "scan")
        return Scan();
    return 2;
}

int TScanHost::List()
{
    TScanHostChannel channel{TFileDescriptor(kChannelDescriptor)};
    TJson list = TJson::array();
    try {
        const TSaneSession session;
        for (const TScannerSource& source : session.Sources())
            list.push_back({source.DeviceName, source.Vendor, source.Model});
    } catch (const TSWException&) {
        // No SANE: no scanners.
    }
    channel.Send(TScanHostMessage::Sources, list.dump(-1, ' ', false, TJson::error_handler_t::replace));
    return 0;
}

int TScanHost::Scan()
{
    std::uint64_t maxRawPageSize = 0;
    const std::string& size = m_arguments[2];
    if (std::from_chars(size.data(), size.data() + size.size(), maxRawPageSize).ec != std::errc())
        return 2;
    const TJson data = TJson::parse(m_arguments[3], nullptr, false);

    TScanHostChannel channel{TFileDescriptor(kChannelDescriptor)};
    TCommands commands(channel);
    const auto answer = [&](TScanHostMessage kind, const std::string& text = {}) {
        channel.Send(kind, text);
    };
    {
        std::unique_ptr<TSaneSession> session;
        std::unique_ptr<TSaneScanner> scanner;
        try {
            session = std::make_unique<TSaneSession>();
        } catch (const TSWException&) {
            answer(TScanHostMessage::Error, kNoScannerAccess);
        }
        if (session) {
            try {
                const TClientScanJobParser parameters(data);
                scanner = std::make_unique<TSaneScanner>(m_arguments[1], parameters, maxRawPageSize);
                commands.Attach(scanner.get());
                answer(TScanHostMessage::Ready);
            } catch (const std::exception& error) {
                answer(TScanHostMessage::Error, error.what());
            }
        }
        if (scanner && commands.WaitForGo()) {
            try {
                scanner->Scan([&](std::string&& page) {
                    if (!channel.SendInFile(TScanHostMessage::Page, page))
                        answer(TScanHostMessage::Page, page);
                });
                answer(TScanHostMessage::Done);
            } catch (const EScanJob& error) {
                answer(TScanHostMessage::Error, error.what());
            } catch (const std::exception& error) {
                answer(TScanHostMessage::Error, kCouldNotPerform + std::string(error.what()));
            }
        }
        // The reader lets go of the scanner before it closes.
        commands.Attach(nullptr);
        channel.Shutdown();
        // Closes the device, then ends SANE.
    }
    return 0;
}

} // namespace vlpt
