// Serial port sessions.
#include "serial/SerialHandler.h"

#include "messaging/HandlerTable.h"
#include "messaging/SubscriberManager.h"

#include <thread>

namespace vlpt {

namespace {

// Carries one page's serial session. The constructor checks the request, tries the port until it
// opens or time runs out, sets it up and starts receiving; from then on Deliver acts on the page's
// messages while Received and Failed bring in what happens at the port. Both sides share m_ended:
// whichever sets it first through End finishes the session, and the other then does nothing.
// Serial data travels in JSON as text with one character per byte, converted by BytesOfText and
// TextOfBytes.
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// A member of the JSON type asked for, else the default.
int IntMember(const TJson& data, const char* key, int fallback)
{
    if (!data.is_object())
        return fallback;
    const auto found = data.find(key);
    if (found == data.end() || !found->is_number_integer())
        return fallback;
    // Read as 64 bits so that the range is checked before narrowing: 4294967297 yields the
    // fallback, where a plain cast would make it 1.
    const auto value = found->get<std::int64_t>();
    return value < INT32_MIN || value > INT32_MAX ? fallback : static_cast<int>(value);
}

std::string TextMember(const TJson& data, const char* key, const std::string& fallback)
{
    if (!data.is_object())
        return fallback;
    const auto found = data.find(key);
    return found != data.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Presence alone counts, whatever the value, even null: enough for "cts" and "dsr", which only ask
// for a state.
bool Has(const TJson& data, const char* key)
{
    return data.is_object() && data.contains(key);
}

// Only a JSON true counts; a missing key, 1 or "true" gives false.
bool BoolMember(const TJson& data, const char* key)
{
    const auto found = data.find(key);
    return found != data.end() && found->is_boolean() && found->get<bool>();
}

// The fallback of -1 lies outside, so a missing or mistyped parameter is refused just like one out
// of range.
bool InRange(int value, int last)
{
    return value >= 0 && value <= last;
}

} // namespace

TSerialHandler::TSerialHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id,
                               const TJson& data, const TSerialRoles& roles)
    : TSubscriber(dispatcher, kind, id)
    , m_portName(TextMember(data, "port", ""))
    , m_flowControl(IntMember(data, "flow_control", -1))
    , m_terminator(BytesOfText(TextMember(data, "end", "\r\n")))
{
    const int baudRate = IntMember(data, "baud_rate", 0);
    const int dataBits = IntMember(data, "data_bits", -1);
    const int parity = IntMember(data, "parity", -1);
    const int stopBits = IntMember(data, "stop_bits", -1);
    // A negative speed is no speed: the line takes rates in bits per second.
    if (m_portName.empty() || baudRate <= 0 || !InRange(dataBits, 3) || !InRange(m_flowControl, 3)
        || !InRange(parity, 4) || !InRange(stopBits, 2))
        throw ESerialParameters();

    TSerialSettings settings;
    settings.BaudRate = static_cast<unsigned>(baudRate);
    // The page sends a code that counts down from 8: 0 means 8 data bits, 3 means 5.
    settings.DataBits = 8 - dataBits;
    // The casts rely on the enumerators having the same values as the page's codes, 0 to 4 here
    // and 0 to 2 for the stop bits; reordering them would change what a page's request means.
    settings.Parity = static_cast<TParity>(parity);
    settings.StopBits = static_cast<TStopBits>(stopBits);
    // 0 and 3 both give None here but differ in Deliver, which works the control lines only for 0.
    settings.FlowControl = m_flowControl == 1 ? TFlowControl::Software
                         : m_flowControl == 2 ? TFlowControl::Hardware
                                              : TFlowControl::None;

    // Tries until the port opens or the time is up, pausing between tries; the main thread serves
    // other connections in the pauses. A path that is there but is no serial device will not
    // become one: it fails at once, without a byte written to it.
    bool notSerial = false;
    // True means "stop trying", not "opened": a path that is no serial device also returns true
    // and leaves m_port empty, so m_port is what tells the outcome. That case is recognised by the
    // end of the exception's text, which must stay in step with TSerialPort.
    const auto open = [&] {
        try {
            m_port = std::make_unique<TSerialPort>(m_portName);
            return true;
        } catch (const ESerialPort& error) {
            notSerial = std::string(error.what()).ends_with(": not a serial device");
            return notSerial;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + roles.OpenTimeout;
    if (IMainThread* main = Context().MainThread) {
        main->WaitFor(open, deadline, kRetryPause);
    } else {
        // The port is tried before the clock is checked, so even a timeout of zero gets one
        // attempt.
        while (!open() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kRetryPause);
    }
    if (m_port) {
        try {
            m_port->Configure(settings);
        } catch (const ESerialPort& error) {
            m_port.reset();
            ReportError(error.what(), TReportMode::Both);
            // The constructor returns normally, leaving an object without a port; m_ended makes
            // Deliver return before it would use m_port.
            m_ended = true;
            Finish();
            return;
        }
    }
    if (!m_port) {
        ReportError("Could not open the port " + m_portName + ". Timeout", TReportMode::Both);
        m_ended = true;
        Finish();
        return;
    }
    if (roles.ModemLines)
        m_port->SetModemLines(roles.ModemLines());
    // Sent before receiving starts, so that the page gets "Open" ahead of any data.
    SendMessage(TJson{{"result", "Open"}});
    m_port->StartReceiving([this](std::string_view bytes) { Received(bytes); },
                           [this](const std::string& reason) { Failed(reason); });
}

TSerialHandler::~TSerialHandler()
{
    // Set before the port goes, so that a callback still running finds the session ended and
    // neither reports nor finishes an object under destruction.
    m_ended = true;
    m_port.reset(); // joins the port's thread: no callback runs past this line
}

void TSerialHandler::Deliver(const TJson& data)
{
    if (!data.is_object() || m_ended)
        return;
    // A close wins over everything else in the same message. End is false when the loss of the
    // port has already finished the session.
    if (BoolMember(data, "close")) {
        if (End())
            Finish();
        return;
    }
    // For other flow control codes these members are ignored without a reply. Each line is set
    // before its counterpart is read, so one message can raise RTS and ask for CTS. An exception
    // skips the lines still to come, but the data below is written all the same.
    if (m_flowControl == 0) {
        try {
            if (Has(data, "rts") && data["rts"].is_boolean())
                m_port->SetLine(TModemLine::Rts, data["rts"].get<bool>());
            if (Has(data, "cts"))
                SendMessage(TJson{{"cts", m_port->Line(TModemLine::Cts)}});
            if (Has(data, "dtr") && data["dtr"].is_boolean())
                m_port->SetLine(TModemLine::Dtr, data["dtr"].get<bool>());
            if (Has(data, "dsr"))
                SendMessage(TJson{{"dsr", m_port->Line(TModemLine::Dsr)}});
        } catch (const ESerialPort& error) {
            // The session goes on: only this line is out of reach (a pty has none).
            ReportError("The control lines of port " + m_portName + " are not available: " + error.what(),
                        TReportMode::Page);
        }
    }
    const std::string text = TextMember(data, "data", "");
    if (!text.empty())
        m_port->Write(BytesOfText(text));
}

void TSerialHandler::Received(std::string_view bytes)
{
    if (m_ended)
        return;
    m_receiveBuffer.append(bytes);
    // The whole buffer is searched, so a terminator split between two reads is found. All of it is
    // then sent, including what follows the terminator: with "\r\n", the reads "AB" and "C\r\nD"
    // go out as one piece, "ABC\r\nD".
    if (m_terminator.empty() || m_receiveBuffer.find(m_terminator) == std::string::npos)
        return;
    SendMessage(TJson{{"data", TextOfBytes(m_receiveBuffer)}});
    m_receiveBuffer.clear();
}

void TSerialHandler::Failed(const std::string& reason)
{
    // After a close or during destruction this is false, and the loss goes unreported. m_port is
    // left for the destructor, since destroying it joins the port's thread, which must not wait
    // for itself.
    if (!End())
        return;
    ReportError("The port " + m_portName + " was lost: " + reason, TReportMode::Page);
    Finish();
}

std::string TSerialHandler::BytesOfText(const std::string& text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Two-byte sequences for U+0080..U+00FF start with 0xC2 or 0xC3.
        if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()
            && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            // The lead byte's low two bits become the top two of the result: U+00E9 is 0xC3 0xA9,
            // and (3 << 6) | 0x29 gives 0xE9.
            bytes += static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            i += 2;
        } else {
            // Covers ASCII, a lead byte without its continuation, and longer sequences, whose
            // bytes pass one at a time: the euro sign stays 0xE2 0x82 0xAC.
            bytes += text[i];
            ++i;
        }
    }
    return bytes;
}

std::string TSerialHandler::TextOfBytes(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
        } else {
            // The reverse of BytesOfText: 0xE9 becomes 0xC3 0xA9. Whatever the device sends is
            // thus valid UTF-8, which the JSON text needs.
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

void RegisterSerialHandler(THandlerTable& table, TSerialRoles roles)
{
    // roles is captured by value because the table keeps the function after this call returns.
    // Creating the handler includes the wait for the port, and ESerialParameters passes out
    // through here.
    table.Register(TOperation::Serial, [roles](TSubscriberManager& dispatcher, TOperation kind, const std::string& id,
                                               const TJson& data) -> std::unique_ptr<TSubscriber> {
        return std::make_unique<TSerialHandler>(dispatcher, kind, id, data, roles);
    });
}

} // namespace vlpt
