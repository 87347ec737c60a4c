// SANE: the device list, and a scan job's device with options from the job's parameters, frames to
// encoded pages.
#include "scan/SaneScanner.h"

#include "scan/ScanErrors.h"
#include "scan/ScannersWatcher.h"
#include "scan/ScanLineConverter.h"
#include "scan/ScanPageEncoder.h"

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace vlpt {

namespace {

constexpr const char* kNotInstalled = "Twain is not installed.";
// Both prefixes end in a space because the reason is appended directly. This one covers opening
// the device and the first sane_start, the next one whatever fails later.
constexpr const char* kCouldNotStart = "Could not start scan job. ";
constexpr const char* kCouldNotPerform = "Could not perform scan job. ";
// The most bytes one sane_read may return. It has no relation to the line size, so ReadPage puts
// lines together itself.
constexpr std::size_t kReadSize = 256 * 1024;
// Full value in an 8-bit sample, which is white for gray and, in all three channels, for RGB.
constexpr std::uint8_t kWhite = 255;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

// The words must already be lower case, like the text: neither is folded here.
bool Contains(const std::string& lower, std::initializer_list<const char*> words)
{
    return std::any_of(words.begin(), words.end(), [&](const char* word) { return lower.find(word) != std::string::npos; });
}

// Source values by what they are: SANE leaves their names to each backend.
bool IsDuplexSource(const std::string& value)
{
    return Contains(Lower(value), {"duplex"});
}

// A value that says only "Duplex" counts as a feeder too. A caller that wants single-sided feeding
// has to exclude duplex values itself, as Configure does.
bool IsFeederSource(const std::string& value)
{
    const std::string lower = Lower(value);
    return IsDuplexSource(value) || Contains(lower, {"adf", "feeder", "automatic document"});
}

// "normal" is compared as the whole value, so a longer name that merely contains the word is not
// taken for the glass.
bool IsFlatbedSource(const std::string& value)
{
    return Contains(Lower(value), {"flatbed", "platen"}) || Lower(value) == "normal";
}

// Mode values: the plain name first, else a name holding the word but not a dithered kind.
constexpr const char* kGrayNames[] = {"gray", "grayscale", "grey", "true gray"};
constexpr const char* kColorNames[] = {"color", "colour", "24bit color", "true color"};

// Returns the device's own spelling, since that is what has to be sent back to it. The names form
// the outer loop, so an earlier name wins whatever the device's order. With "Gray[Error
// Diffusion]" and "True Gray", the first pass finds "True Gray"; "24bit Color[Fast]" is found only
// by the second. With no match the caller leaves the mode alone.
std::optional<std::string> ChooseMode(const std::vector<std::string>& values, TPixelMode mode)
{
    const bool gray = mode == TPixelMode::Gray;
    const std::span<const char* const> plain = gray ? std::span<const char* const>(kGrayNames) : std::span<const char* const>(kColorNames);
    for (const char* name : plain) {
        for (const std::string& value : values) {
            if (Lower(value) == name)
                return value;
        }
    }
    for (const std::string& value : values) {
        const std::string lower = Lower(value);
        const bool named = gray ? Contains(lower, {"gray", "grey"}) : Contains(lower, {"color", "colour"});
        if (named && !Contains(lower, {"diffusion", "dither", "halftone"}))
            return value;
    }
    return std::nullopt;
}

// The options of one open handle, looked up by name each time: setting one may change the others.
class TOptions {
public:
    // Borrows the handle: TSaneScanner opens and closes it.
    explicit TOptions(SANE_Handle handle) : m_handle(handle) {}

    // The option's index when it exists, is active and can be set.
    std::optional<SANE_Int> Settable(const char* name) const
    {
        const std::optional<SANE_Int> index = Find(name);
        if (!index)
            return std::nullopt;
        const SANE_Option_Descriptor* option = sane_get_option_descriptor(m_handle, *index);
        // An inactive option exists but has no effect under the current settings, so it is treated
        // here like a missing one.
        if (!option || !SANE_OPTION_IS_ACTIVE(option->cap) || !SANE_OPTION_IS_SETTABLE(option->cap))
            return std::nullopt;
        return index;
    }

    // Option 0 holds the number of options, itself included, so the named ones run from 1 to count
    // - 1. The name is tested for null before strcmp because a descriptor need not have one.
    std::optional<SANE_Int> Find(const char* name) const
    {
        SANE_Int count = 0;
        if (sane_control_option(m_handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
            return std::nullopt;
        for (SANE_Int index = 1; index < count; ++index) {
            const SANE_Option_Descriptor* option = sane_get_option_descriptor(m_handle, index);
            if (option && option->name && std::strcmp(option->name, name) == 0)
                return index;
        }
        return std::nullopt;
    }

    const SANE_Option_Descriptor* Descriptor(SANE_Int index) const { return sane_get_option_descriptor(m_handle, index); }

    // Gives an empty list when the option is not a string or has no fixed list; the callers then
    // find nothing to choose and set nothing. SANE ends the list with a null pointer.
    std::vector<std::string> StringList(SANE_Int index) const
    {
        std::vector<std::string> values;
        const SANE_Option_Descriptor* option = Descriptor(index);
        if (option && option->type == SANE_TYPE_STRING && option->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
            for (const SANE_String_Const* value = option->constraint.string_list; value && *value; ++value)
                values.emplace_back(*value);
        }
        return values;
    }

    // Each setter's refusal is ignored: the device then keeps its own value.
    void SetString(SANE_Int index, const std::string& value)
    {
        const SANE_Option_Descriptor* option = Descriptor(index);
        if (!option || option->type != SANE_TYPE_STRING || option->size <= 0)
            return;
        std::vector<char> buffer(static_cast<std::size_t>(option->size), '\0');
        std::memcpy(buffer.data(), value.data(), std::min(value.size(), buffer.size() - 1));
        sane_control_option(m_handle, index, SANE_ACTION_SET_VALUE, buffer.data(), nullptr);
    }

    // A number, as the nearest value the option allows, in its type (integer or fixed point).
    void SetNumber(SANE_Int index, double value)
    {
        const SANE_Option_Descriptor* option = Descriptor(index);
        if (!option || (option->type != SANE_TYPE_INT && option->type != SANE_TYPE_FIXED) || option->size != sizeof(SANE_Word))
            return;
        const bool fixed = option->type == SANE_TYPE_FIXED;
        // Fixed point holds 16 bits before the point: what a page sends is brought within them.
        SANE_Word word = Nearest(*option, fixed ? SANE_FIX(std::clamp(value, -32767.0, 32767.0)) : ToInt(value));
        sane_control_option(m_handle, index, SANE_ACTION_SET_VALUE, &word, nullptr);
    }

    // The extra byte keeps the text terminated even if the backend fills the whole option size.
    // Reading an inactive option is refused, so its stale or meaningless value never reaches the
    // settings.
    std::optional<std::string> GetString(SANE_Int index) const
    {
        const SANE_Option_Descriptor* option = Descriptor(index);
        if (!option || option->type != SANE_TYPE_STRING || option->size <= 0 || !SANE_OPTION_IS_ACTIVE(option->cap))
            return std::nullopt;
        std::vector<char> buffer(static_cast<std::size_t>(option->size) + 1, '\0');
        if (sane_control_option(m_handle, index, SANE_ACTION_GET_VALUE, buffer.data(), nullptr) != SANE_STATUS_GOOD)
            return std::nullopt;
        return std::string(buffer.data());
    }

    // Undoes the fixed point scaling, so callers get the same unit whichever type the device uses:
    // the word 19660800 comes back as 300.
    std::optional<double> GetNumber(SANE_Int index) const
    {
        const SANE_Option_Descriptor* option = Descriptor(index);
        if (!option || (option->type != SANE_TYPE_INT && option->type != SANE_TYPE_FIXED) || option->size != sizeof(SANE_Word)
            || !SANE_OPTION_IS_ACTIVE(option->cap))
            return std::nullopt;
        SANE_Word word = 0;
        if (sane_control_option(m_handle, index, SANE_ACTION_GET_VALUE, &word, nullptr) != SANE_STATUS_GOOD)
            return std::nullopt;
        return option->type == SANE_TYPE_FIXED ? SANE_UNFIX(word) : static_cast<double>(word);
    }

    // Whether the option allows `value` (an integer option's word list or range).
    bool Allows(SANE_Int index, SANE_Word value) const
    {
        const SANE_Option_Descriptor* option = Descriptor(index);
        if (!option)
            return false;
        switch (option->constraint_type) {
        case SANE_CONSTRAINT_WORD_LIST: {
            const SANE_Word* list = option->constraint.word_list;
            // The first word is the count of those that follow: in {2, 8, 16} the search covers 8
            // and 16, never the 2.
            return list && std::find(list + 1, list + 1 + list[0], value) != list + 1 + list[0];
        }
        case SANE_CONSTRAINT_RANGE:
            return option->constraint.range && value >= option->constraint.range->min && value <= option->constraint.range->max;
        default:
            return true;
        }
    }

private:
    static SANE_Word ToInt(double value)
    {
        return static_cast<SANE_Word>(std::clamp(std::lround(value), static_cast<long>(std::numeric_limits<SANE_Word>::min()),
                                                 static_cast<long>(std::numeric_limits<SANE_Word>::max())));
    }

    // Takes and returns raw words. An unconstrained option, or one with an empty word list, gets
    // the value unchanged.
    static SANE_Word Nearest(const SANE_Option_Descriptor& option, SANE_Word value)
    {
        if (option.constraint_type == SANE_CONSTRAINT_WORD_LIST && option.constraint.word_list
            && option.constraint.word_list[0] > 0) {
            const SANE_Word* list = option.constraint.word_list;
            SANE_Word best = list[1];
            for (SANE_Int i = 1; i <= list[0]; ++i) {
                // The strict comparison keeps the earlier entry on a tie; for 400 among 150, 300
                // and 600 the result is 300. The differences are taken in long long because two
                // words far apart would overflow a SANE_Word.
                if (std::llabs(static_cast<long long>(list[i]) - value) < std::llabs(static_cast<long long>(best) - value))
                    best = list[i];
            }
            return best;
        }
        if (option.constraint_type == SANE_CONSTRAINT_RANGE && option.constraint.range) {
            const SANE_Range& range = *option.constraint.range;
            // std::clamp is undefined when its upper bound is below the lower one, so a reversed
            // range is left unapplied.
            if (range.max < range.min)
                return value;
            long long clamped = std::clamp<long long>(value, range.min, range.max);
            // Rounds to the nearest step counted from min, not from zero: with min 75 and step 25,
            // 310 gives (235 + 12) / 25 = 9 steps, so 75 + 225 = 300.
            if (range.quant > 0)
                clamped = range.min + (clamped - range.min + range.quant / 2) / range.quant * range.quant;
            // Rounding up may pass the end: in 0 to 110 by 30, 110 rounds to 120 and is brought
            // back to 110.
            return static_cast<SANE_Word>(std::min<long long>(clamped, range.max));
        }
        return value;
    }

    SANE_Handle m_handle;
};

// The fallback matters because building a std::string from a null pointer is undefined.
std::string StatusText(SANE_Status status)
{
    const char* text = sane_strstatus(status);
    return text ? text : "Unknown SANE status";
}

} // namespace

// When this throws, the destructor does not run, so sane_exit is called only after a successful
// sane_init.
TSaneSession::TSaneSession()
{
    SANE_Int version = 0;
    if (sane_init(&version, nullptr) != SANE_STATUS_GOOD)
        throw TSWException(kNotInstalled);
}

TSaneSession::~TSaneSession()
{
    sane_exit();
}

// A failed search looks the same as finding no device: both give an empty list. SANE_FALSE asks
// for network devices as well as local ones. The array belongs to SANE, so its texts are copied,
// with null ones turned into empty strings.
std::vector<TScannerSource> TSaneSession::Sources() const
{
    const SANE_Device** devices = nullptr;
    std::vector<TScannerSource> sources;
    if (sane_get_devices(&devices, SANE_FALSE) != SANE_STATUS_GOOD || !devices)
        return sources;
    for (const SANE_Device** device = devices; *device; ++device) {
        const SANE_Device& d = **device;
        sources.push_back({d.name ? d.name : "", d.vendor ? d.vendor : "", d.model ? d.model : ""});
    }
    return sources;
}

TSaneScanner::TSaneScanner(const std::string& deviceName, const TClientScanJobParser& parameters,
                           std::uint64_t maxRawPageSize)
    : m_parameters(parameters)
    , m_maxRawPageSize(maxRawPageSize)
{
    SANE_Handle handle = nullptr;
    const SANE_Status status = sane_open(deviceName.c_str(), &handle);
    if (status != SANE_STATUS_GOOD || !handle)
        throw EScanJob(kCouldNotStart + StatusText(status));
    m_handle = handle;
    // An exception from the constructor means the destructor will not run, so the handle has to be
    // closed here or the device would stay open.
    try {
        Configure();
    } catch (...) {
        sane_close(handle);
        throw;
    }
}

TSaneScanner::~TSaneScanner()
{
    sane_close(static_cast<SANE_Handle>(m_handle));
}

// Sets options from the job in the order source, mode, depth, resolution, then reads back what the
// device really holds. Scan and ReadPage rely on that result in m_settings, not on what was asked
// for.
void TSaneScanner::Configure()
{
    TOptions options(static_cast<SANE_Handle>(m_handle));

    // The source first: it decides which modes and resolutions the device offers.
    if (const auto source = options.Settable(SANE_NAME_SCAN_SOURCE)) {
        const std::vector<std::string> values = options.StringList(*source);
        // Gives the first value, in the device's order, that is of one kind and not of the other;
        // a null `except` excludes nothing.
        const auto first = [&](bool (*kind)(const std::string&), bool (*except)(const std::string&)) -> std::optional<std::string> {
            for (const std::string& value : values) {
                if (kind(value) && !(except && except(value)))
                    return value;
            }
            return std::nullopt;
        };
        std::optional<std::string> chosen;
        // Each choice falls through to the next. With "Flatbed", "ADF" and "ADF Duplex", a duplex
        // job takes "ADF Duplex", a feeder job "ADF", any other "Flatbed". A duplex job on a
        // device without duplex gets the plain feeder only if the feeder was enabled too. If
        // nothing matches, the source is not touched.
        if (m_parameters.EnableDuplex())
            chosen = first(&IsDuplexSource, nullptr);
        if (!chosen && m_parameters.EnableFeeder())
            chosen = first(&IsFeederSource, &IsDuplexSource);
        if (!chosen)
            chosen = first(&IsFlatbedSource, nullptr);
        if (chosen)
            options.SetString(*source, *chosen);
    }
    if (const auto mode = options.Settable(SANE_NAME_SCAN_MODE)) {
        if (const auto value = ChooseMode(options.StringList(*mode), m_parameters.PixelMode()))
            options.SetString(*mode, *value);
    }
    if (const auto depth = options.Settable(SANE_NAME_BIT_DEPTH)) {
        // Asked first because SetNumber would otherwise move 8 to the nearest listed depth, such
        // as 16. The line converter is later given the depth the device reports for the frame.
        if (options.Allows(*depth, 8))
            options.SetNumber(*depth, 8);
    }
    // A resolution below 1 dpi means nothing to a device: it keeps its own.
    if (m_parameters.Resolution() > 0) {
        if (const auto resolution = options.Settable(SANE_NAME_SCAN_RESOLUTION)) {
            options.SetNumber(*resolution, m_parameters.Resolution());
        } else {
            // Some devices have one resolution per axis instead of a common one; both are given
            // the same value, so the pixels stay square where the device accepts it.
            for (const char* name : {SANE_NAME_SCAN_X_RESOLUTION, SANE_NAME_SCAN_Y_RESOLUTION}) {
                if (const auto axis = options.Settable(name))
                    options.SetNumber(*axis, m_parameters.Resolution());
            }
        }
    }

    // What the device took.
    if (const auto source = options.Find(SANE_NAME_SCAN_SOURCE))
        m_settings.Source = options.GetString(*source).value_or("");
    if (const auto mode = options.Find(SANE_NAME_SCAN_MODE))
        m_settings.Mode = options.GetString(*mode).value_or("");
    std::optional<double> resolution;
    if (const auto index = options.Find(SANE_NAME_SCAN_RESOLUTION))
        resolution = options.GetNumber(*index);
    // The vertical resolution stands in when there is no readable common one.
    if (!resolution) {
        if (const auto index = options.Find(SANE_NAME_SCAN_Y_RESOLUTION))
            resolution = options.GetNumber(*index);
    }
    // 0 means unknown; the JPEG and PNG encoders then write no resolution.
    m_settings.Resolution = resolution.value_or(0);
    // Needs both the job's request and a feeder source in the device. If the device refused the
    // source and stayed on the glass, this is false and Scan stops after one page instead of
    // scanning the same sheet again.
    m_settings.Feeder = (m_parameters.EnableFeeder() || m_parameters.EnableDuplex()) && IsFeederSource(m_settings.Source);
    // The count applies only when the feeder itself was enabled: a job with duplex alone runs
    // until the feeder is empty.
    m_countPages = m_settings.Feeder && m_parameters.EnableFeeder() && m_parameters.FeederCount() > 0;
}

void TSaneScanner::Scan(const std::function<void(std::string&& page)>& page)
{
    const auto handle = static_cast<SANE_Handle>(m_handle);
    // Ends the device's scan whichever way this leaves, as SANE asks after the last frame.
    struct TEndScan {
        TSaneScanner& Scanner;
        // Cancel also sets m_cancelled, and nothing clears it, so one scanner object serves a
        // single Scan: a second one would throw as cancelled.
        ~TEndScan() { Scanner.Cancel(); }
    } endScan{*this};

    std::int64_t pages = 0;
    for (;;) {
        // Tested before sane_start, so no sheet beyond the count is drawn in. With a count of 2,
        // the third turn of the loop ends here.
        if (m_countPages && pages >= m_parameters.FeederCount())
            break;
        if (m_cancelled)
            throw EScanJob(std::string(kCouldNotPerform) + StatusText(SANE_STATUS_CANCELLED));
        // Noted before the call, not after it, so a Cancel from another thread during sane_start
        // already waits for this start.
        m_lastStart = std::chrono::steady_clock::now().time_since_epoch().count();
        const SANE_Status status = sane_start(handle);
        // Running out of paper is the normal end once a page has been delivered. With no page yet
        // it is an error and falls to the test below.
        if (status == SANE_STATUS_NO_DOCS && m_settings.Feeder && pages > 0)
            break;
        if (status != SANE_STATUS_GOOD)
            throw EScanJob((pages == 0 ? kCouldNotStart : kCouldNotPerform) + StatusText(status));
        page(ReadPage());
        ++pages;
        if (!m_settings.Feeder)
            break;
    }
}

// Must follow a successful sane_start, since only then are the frame's parameters exact. Bytes
// from sane_read are gathered into lines, converted to 8-bit samples and encoded, at once if the
// height is known, otherwise after the end of the page.
std::string TSaneScanner::ReadPage()
{
    const auto handle = static_cast<SANE_Handle>(m_handle);
    SANE_Parameters frame{};
    const SANE_Status status = sane_get_parameters(handle, &frame);
    if (status != SANE_STATUS_GOOD)
        throw EScanJob(kCouldNotPerform + StatusText(status));
    if (frame.format != SANE_FRAME_GRAY && frame.format != SANE_FRAME_RGB)
        throw EScanJob(std::string(kCouldNotPerform) + "Scanners that send a page in several passes are not supported");
    // Has to come before the casts below, which would turn a negative size into a huge unsigned
    // one.
    if (frame.pixels_per_line <= 0 || frame.bytes_per_line <= 0)
        throw EScanJob(std::string(kCouldNotPerform) + "The scanner reported lines of an impossible size");

    const TScanLineConverter converter(frame.format == SANE_FRAME_GRAY ? TFrameFormat::Gray : TFrameFormat::Rgb,
                                       frame.depth, static_cast<std::uint32_t>(frame.pixels_per_line),
                                       static_cast<std::size_t>(frame.bytes_per_line));
    TPageGeometry geometry;
    geometry.Width = static_cast<std::uint32_t>(frame.pixels_per_line);
    geometry.Channels = converter.Channels();
    geometry.Resolution = m_settings.Resolution;
    const std::size_t rowSize = converter.SamplesPerLine();
    // SANE reports -1 lines when the device cannot tell the height in advance.
    const bool heightKnown = frame.lines > 0;

    std::unique_ptr<TScanPageEncoder> encoder;
    // A page whose height comes only with its end (a hand scanner) is kept until then.
    std::vector<std::uint8_t> collected;
    std::uint32_t rows = 0;
    // Runs one piece of encoder work and rethrows its failure as an EScanJob with the usual
    // prefix, so callers of Scan get one type of error. An EScanJob passes through with its text
    // unchanged.
    const auto encode = [&](auto&& work) {
        try {
            work();
        } catch (const EScanJob&) {
            throw;
        } catch (const std::exception& error) {
            throw EScanJob(kCouldNotPerform + std::string(error.what()));
        }
    };
    if (heightKnown) {
        geometry.Height = static_cast<std::uint32_t>(frame.lines);
        // Made before any line is read, so a geometry the encoder refuses fails the job early.
        encode([&] { encoder = TScanPageEncoder::Create(m_parameters.OutputImageFormat(), geometry); });
    }

    std::vector<std::uint8_t> line(converter.BytesPerLine());
    std::vector<std::uint8_t> samples(rowSize);
    // Bytes of the current line received so far. It outlives each read, because a read may end in
    // the middle of a line.
    std::size_t filled = 0;
    std::vector<SANE_Byte> buffer(kReadSize);
    for (;;) {
        SANE_Int length = 0;
        const SANE_Status read = sane_read(handle, buffer.data(), static_cast<SANE_Int>(buffer.size()), &length);
        // Some backends end a cancelled page as if it were complete.
        if (m_cancelled)
            throw EScanJob(std::string(kCouldNotPerform) + StatusText(SANE_STATUS_CANCELLED));
        // Only whole lines count: bytes of a line still incomplete at this point are not encoded.
        if (read == SANE_STATUS_EOF)
            break;
        if (read != SANE_STATUS_GOOD)
            throw EScanJob(kCouldNotPerform + StatusText(read));
        std::size_t offset = 0;
        // A read may succeed with no bytes; the loop below is then skipped and the next read
        // follows.
        const auto available = static_cast<std::size_t>(std::max<SANE_Int>(length, 0));
        while (offset < available) {
            // Takes what completes the line or what is left, whichever is less. With 1000-byte
            // lines, a read of 2500 bytes completes two and leaves 500 in `line`; the next read
            // supplies the other 500 first.
            const std::size_t take = std::min(available - offset, line.size() - filled);
            std::memcpy(line.data() + filled, buffer.data() + offset, take);
            filled += take;
            offset += take;
            // The line is still short, so this read is used up; `filled` keeps the position for
            // the next one.
            if (filled < line.size())
                break;
            filled = 0;
            if (heightKnown) {
                // Lines past the announced height are read and dropped.
                if (rows < geometry.Height) {
                    converter.Convert(line.data(), samples.data());
                    encode([&] { encoder->WriteRow(samples.data()); });
                    ++rows;
                }
            } else {
                // Checked before growing, so the collected samples never exceed the limit. It
                // counts converted samples, not encoded bytes, and does not apply to pages of
                // known height.
                if (collected.size() + rowSize > m_maxRawPageSize)
                    throw EScanJob(std::string(kCouldNotPerform) + "The page is too long");
                collected.resize(collected.size() + rowSize);
                // The address is worked out after the resize, which may have moved the data; the
                // new row is the last rowSize bytes.
                converter.Convert(line.data(), collected.data() + collected.size() - rowSize);
                ++rows;
            }
        }
    }

    std::string bytes;
    if (heightKnown) {
        // A device that ends the page early: the rest of the page is white.
        std::fill(samples.begin(), samples.end(), kWhite);
        // The encoder was promised exactly Height rows, and libjpeg refuses to finish with fewer.
        // If 3000 of 3300 came, 300 white ones are added.
        for (; rows < geometry.Height; ++rows)
            encode([&] { encoder->WriteRow(samples.data()); });
        encode([&] { bytes = encoder->Finish(); });
    } else {
        // Without this a page of height 0 would be passed to the encoder.
        if (rows == 0)
            throw EScanJob(std::string(kCouldNotPerform) + "The scanner sent an empty page");
        geometry.Height = rows;
        encode([&] {
            encoder = TScanPageEncoder::Create(m_parameters.OutputImageFormat(), geometry);
            for (std::uint32_t row = 0; row < rows; ++row)
                encoder->WriteRow(collected.data() + static_cast<std::size_t>(row) * rowSize);
            collected = {};
            bytes = encoder->Finish();
        });
    }
    return bytes;
}

// The wait is counted from the start of the page, not from the call: a cancel 30 ms after
// sane_start sleeps another 70 ms, one after 500 ms does not sleep at all.
void TSaneScanner::LetTheReaderStart() const
{
    constexpr std::chrono::milliseconds kReaderStart{100};
    const std::chrono::steady_clock::time_point started{std::chrono::steady_clock::duration{m_lastStart.load()}};
    std::this_thread::sleep_until(started + kReaderStart);
}

// The flag is set before the lock and the wait, so Scan can see it at once, and before
// sane_cancel, so a read ended by it is recognised as cancelled even if the backend reports a
// normal end of page.
void TSaneScanner::Cancel()
{
    m_cancelled = true;
    // Scan's own closing Cancel can meet one from another thread; the lock makes them take turns
    // at the device.
    std::lock_guard lock(m_cancelMutex);
    LetTheReaderStart();
    sane_cancel(static_cast<SANE_Handle>(m_handle));
}

} // namespace vlpt
