// The parameters of a scan job, read from the request's "data" and checked.
#pragma once

#include "messaging/JsonWriter.h"

#include <cstdint>
#include <string>

namespace vlpt {

enum class TPixelMode { Gray, Color };
enum class TScanImageFormat { Jpeg, Png, Tiff };

// A plain value; any thread once made.
class TClientScanJobParser {
public:
    // Reads every member (a missing one, or one of another JSON type, takes its default) and runs
    // the checks in their order: "scanner_name", "pixel_mode", "resolution",
    // "output_image_format". Throws EScanJob with the first failure's text.
    explicit TClientScanJobParser(const TJson& data);

    // The members as the page gave them (or their defaults).
    std::int32_t PixelModeValue() const { return m_pixelMode; }
    std::int32_t Resolution() const { return m_resolution; }
    std::int32_t OutputImageFormatValue() const { return m_outputImageFormat; }
    const std::string& ScannerName() const { return m_scannerName; }
    bool EnableDuplex() const { return m_enableDuplex; }
    bool EnableFeeder() const { return m_enableFeeder; }
    std::int32_t FeederCount() const { return m_feederCount; }

    // 0 is gray, every other accepted value colour.
    TPixelMode PixelMode() const { return m_pixelMode == 0 ? TPixelMode::Gray : TPixelMode::Color; }
    // 1 PNG, 2 TIFF; 0 and the negative values that pass the check JPEG.
    TScanImageFormat OutputImageFormat() const;

private:
    std::int32_t m_pixelMode = 1;
    std::int32_t m_resolution = 0;
    std::int32_t m_outputImageFormat = 0;
    std::string m_scannerName;
    bool m_enableDuplex = false;
    bool m_enableFeeder = false;
    std::int32_t m_feederCount = 1;
};

} // namespace vlpt
