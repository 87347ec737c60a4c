// Helpers of the scan tests: the requests, decoding a page with an independent decoder
// (FreeImage), and the page geometry SANE itself gives for the same settings (scanimage).
#pragma once

#include "messaging/JsonWriter.h"
#include "support/Process.h"
#include "support/TempFolder.h"

#include <FreeImage.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

namespace vlpt::test {

// The two scanners of the test backend, as "scanner_list" names them.
inline const std::string kTest0 = "Noname frontend-tester (test:0)";
inline const std::string kTest1 = "Noname frontend-tester (test:1)";

// A "scan_job" request; "data" travels as JSON text inside a string.
inline std::string ScanJob(const std::string& id, const TJson& data)
{
    return TJson{{"id", id}, {"type", "scan_job"}, {"data", data.dump()}}.dump();
}

inline std::string Request(const std::string& id, const std::string& type)
{
    return TJson{{"id", id}, {"type", type}}.dump();
}

enum class TMagic { Unknown, Jpeg, Png, Tiff };

// The file kind by its first bytes.
inline TMagic MagicOf(const std::string& bytes)
{
    if (bytes.rfind("\xFF\xD8\xFF", 0) == 0)
        return TMagic::Jpeg;
    if (bytes.rfind("\x89PNG\r\n\x1A\n", 0) == 0)
        return TMagic::Png;
    if (bytes.rfind(std::string("II*\0", 4), 0) == 0 || bytes.rfind(std::string("MM\0*", 4), 0) == 0)
        return TMagic::Tiff;
    return TMagic::Unknown;
}

// A decoded page: 8-bit samples, top row first, 1 (gray) or 3 (R, G, B) per pixel.
struct TDecodedPage {
    unsigned Width = 0;
    unsigned Height = 0;
    int Channels = 0;
    double DotsPerInch = 0;
    std::vector<std::uint8_t> Samples;

    std::uint8_t At(unsigned x, unsigned y, int channel = 0) const
    {
        return Samples[(static_cast<std::size_t>(y) * Width + x) * static_cast<std::size_t>(Channels) + static_cast<std::size_t>(channel)];
    }
};

// Throws when FreeImage cannot read the bytes.
inline TDecodedPage Decode(const std::string& bytes)
{
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                            static_cast<DWORD>(bytes.size()));
    const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory, 0);
    FIBITMAP* bitmap = format == FIF_UNKNOWN ? nullptr : FreeImage_LoadFromMemory(format, memory, 0);
    FreeImage_CloseMemory(memory);
    if (!bitmap)
        throw std::runtime_error("FreeImage cannot decode the page");
    TDecodedPage page;
    page.Width = FreeImage_GetWidth(bitmap);
    page.Height = FreeImage_GetHeight(bitmap);
    page.DotsPerInch = FreeImage_GetDotsPerMeterX(bitmap) * 0.0254;
    const FREE_IMAGE_COLOR_TYPE type = FreeImage_GetColorType(bitmap);
    const unsigned bpp = FreeImage_GetBPP(bitmap);
    if (type == FIC_MINISBLACK && bpp == 8) {
        page.Channels = 1;
    } else if (type == FIC_RGB && bpp == 24) {
        page.Channels = 3;
    } else {
        FreeImage_Unload(bitmap);
        throw std::runtime_error("an unexpected kind of bitmap: " + std::to_string(type) + ", " + std::to_string(bpp) + " bits");
    }
    page.Samples.resize(static_cast<std::size_t>(page.Width) * page.Height * static_cast<std::size_t>(page.Channels));
    for (unsigned y = 0; y < page.Height; ++y) {
        // FreeImage keeps the bottom row first, and colour as B, G, R on this machine.
        const BYTE* row = FreeImage_GetScanLine(bitmap, static_cast<int>(page.Height - 1 - y));
        for (unsigned x = 0; x < page.Width; ++x) {
            std::uint8_t* out = page.Samples.data() + (static_cast<std::size_t>(y) * page.Width + x) * static_cast<std::size_t>(page.Channels);
            if (page.Channels == 1) {
                out[0] = row[x];
            } else {
                out[0] = row[3 * x + FI_RGBA_RED];
                out[1] = row[3 * x + FI_RGBA_GREEN];
                out[2] = row[3 * x + FI_RGBA_BLUE];
            }
        }
    }
    FreeImage_Unload(bitmap);
    return page;
}

// What scanimage gives for the same device and settings, from its PNM header.
struct TReferenceGeometry {
    unsigned Width = 0;
    unsigned Height = 0;
    bool Gray = false;
};

// `saneConfig` empty: the inherited SANE_CONFIG_DIR.
inline TReferenceGeometry ScanimageGeometry(const std::string& device, const std::string& mode, int resolution,
                                            const std::filesystem::path& saneConfig = {})
{
    TProcessOptions options;
    if (!saneConfig.empty())
        options.Environment.push_back("SANE_CONFIG_DIR=" + saneConfig.string());
    const TProcessResult result = RunProcess(
        {"scanimage", "-d", device, "--mode", mode, "--resolution", std::to_string(resolution), "--format=pnm"}, {},
        std::chrono::seconds(60), options);
    if (result.Exit.Code != 0)
        throw std::runtime_error("scanimage failed: " + result.Errors);
    // "P5" or "P6", comment lines, width and height.
    std::istringstream header(result.Output);
    std::string magic;
    std::getline(header, magic);
    while (header.peek() == '#') {
        std::string comment;
        std::getline(header, comment);
    }
    TReferenceGeometry geometry;
    header >> geometry.Width >> geometry.Height;
    geometry.Gray = magic == "P5";
    return geometry;
}

// A SANE configuration folder of the test's own: the test backend with these test.conf lines
// (none: no backend at all). Removed on destruction.
class TSaneConfig {
public:
    explicit TSaneConfig(const std::vector<std::string>& testConf, bool withBackend = true)
    {
        std::ofstream(m_folder / "dll.conf") << (withBackend ? "test\n" : "");
        std::ofstream conf(m_folder / "test.conf");
        for (const std::string& line : testConf)
            conf << line << "\n";
    }
    TSaneConfig(const TSaneConfig&) = delete;
    TSaneConfig& operator=(const TSaneConfig&) = delete;

    const std::filesystem::path& Folder() const { return m_folder; }

private:
    TTempFolder m_temp{"sane"};
    std::filesystem::path m_folder = m_temp.Path();
};

} // namespace vlpt::test
