// Scan job parameters.
#include "scan/ClientScanJobParser.h"

#include "scan/ScanErrors.h"

#include <limits>

namespace vlpt {

namespace {

// A 32-bit signed member; anything else (a fraction, a text, a number out of range) is the default.
std::int32_t IntMember(const TJson& data, const char* key, std::int32_t fallback)
{
    // is_number_integer also accepts unsigned values, which are compared as 64-bit unsigned first;
    // read as signed, a huge one could wrap to a negative number and pass. So 2147483647 is kept,
    // while 3000000000 and 300.0 give the fallback.
    const auto found = data.find(key);
    if (found == data.end() || !found->is_number_integer())
        return fallback;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                   ? fallback
                   : static_cast<std::int32_t>(value);
    }
    const auto value = found->get<std::int64_t>();
    return value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()
               ? fallback
               : static_cast<std::int32_t>(value);
}

bool BoolMember(const TJson& data, const char* key, bool fallback)
{
    const auto found = data.find(key);
    // Only true and false count; 1 or "true" gives the fallback.
    return found != data.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

std::string TextMember(const TJson& data, const char* key)
{
    const auto found = data.find(key);
    return found != data.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

TClientScanJobParser::TClientScanJobParser(const TJson& data)
{
    // Data that is not an object leaves the defaults in place and is then refused for its empty
    // scanner name.
    if (data.is_object()) {
        // Passing the member as its own fallback keeps the initial value from the class
        // definition.
        m_pixelMode = IntMember(data, "pixel_mode", m_pixelMode);
        m_resolution = IntMember(data, "resolution", m_resolution);
        m_outputImageFormat = IntMember(data, "output_image_format", m_outputImageFormat);
        m_scannerName = TextMember(data, "scanner_name");
        m_enableDuplex = BoolMember(data, "enable_duplex", m_enableDuplex);
        m_enableFeeder = BoolMember(data, "enable_feeder", m_enableFeeder);
        m_feederCount = IntMember(data, "feeder_count", m_feederCount);
    }
    if (m_scannerName.empty())
        throw EScanJob("Scanner name is required");
    if (m_pixelMode > 2)
        throw EScanJob("Invalid pixel mode");
    // Zero is also the default, so a missing resolution, or one sent as the text "300", ends here
    // too.
    if (m_resolution == 0)
        throw EScanJob("Resolution is required");
    if (m_outputImageFormat > 2)
        throw EScanJob("Invalid output image format");
}

TScanImageFormat TClientScanJobParser::OutputImageFormat() const
{
    // The constructor has refused values above 2, so only 0 and negative numbers reach the default
    // branch.
    switch (m_outputImageFormat) {
    case 1:
        return TScanImageFormat::Png;
    case 2:
        return TScanImageFormat::Tiff;
    default:
        return TScanImageFormat::Jpeg;
    }
}

} // namespace vlpt
