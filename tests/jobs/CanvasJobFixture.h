// The canvas engines through the print job path: the tests' server with every engine registered,
// file group jobs of one file, and the printed PDF looked at with poppler's tools.
#pragma once

#include "ServerFixture.h"

#include "engines/FileGroup.h"
#include "engines/FileImage.h"
#include "engines/FileRAW.h"
#include "engines/FileWPDF.h"
#include "engines/FileWTIF.h"
#include "engines/FileWTXT.h"
#include "engines/printers/ArboPrinters.h"
#include "jobs/PrintJobHandler.h"
#include "messaging/JsonWriter.h"
#include "shell/Limits.h"
#include "support/Process.h"
#include "support/TempFolder.h"
#include "support/TestEnv.h"
#include "watch/PrintJobsWatcher.h"

#include "JobMessages.h"
#include "JobTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vlpt::test {

// Fills `engines` as the start-up fills its table.
inline void RegisterCanvasEngines(TEngineTable& engines)
{
    const TLimits limits;
    TFileRAW::Register(engines);
    TFileWPDF::Register(engines);
    TFileImage::Register(engines, limits);
    TFileWTIF::Register(engines, limits);
    TFileWTXT::Register(engines, limits);
    TFileGroup::Register(engines, limits);
}

// The engine table as the start-up fills it; filled where it stays, since groups refer to it.
inline const TEngineTable& CanvasEngines()
{
    static TEngineTable table;
    static const bool filled = (RegisterCanvasEngines(table), true);
    (void)filled;
    return table;
}

// A rectangle in points on the sheet, from its top-left corner.
struct TRectPt {
    double Left = 0;
    double Top = 0;
    double Right = 0;
    double Bottom = 0;

    double Width() const { return Right - Left; }
    double Height() const { return Bottom - Top; }
    double CentreX() const { return (Left + Right) / 2; }
    double CentreY() const { return (Top + Bottom) / 2; }
};

inline std::ostream& operator<<(std::ostream& out, const TRectPt& r)
{
    return out << "(" << r.Left << ", " << r.Top << ") - (" << r.Right << ", " << r.Bottom << ")";
}

// One page rendered by pdftoppm: 8-bit RGB, the top row first.
class TRaster {
public:
    TRaster(int width, int height, int dpi, std::string rgb) : m_width(width), m_height(height), m_dpi(dpi), m_rgb(std::move(rgb)) {}

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    const unsigned char* Pixel(int x, int y) const
    {
        return reinterpret_cast<const unsigned char*>(m_rgb.data()) + (static_cast<std::size_t>(y) * m_width + x) * 3;
    }
    // The bounds, in points, of the pixels that match; empty (all zero) when none does.
    TRectPt Bounds(const std::function<bool(const unsigned char*)>& match) const
    {
        int left = m_width, top = m_height, right = -1, bottom = -1;
        for (int y = 0; y < m_height; ++y)
            for (int x = 0; x < m_width; ++x)
                if (match(Pixel(x, y))) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        if (right < 0)
            return {};
        const double scale = 72.0 / m_dpi;
        return {left * scale, top * scale, (right + 1) * scale, (bottom + 1) * scale};
    }
    // Pixels where some channel differs from the others.
    std::size_t ColouredPixels() const
    {
        std::size_t count = 0;
        for (std::size_t i = 0; i + 2 < m_rgb.size(); i += 3)
            count += m_rgb[i] != m_rgb[i + 1] || m_rgb[i] != m_rgb[i + 2];
        return count;
    }
    const std::string& Rgb() const { return m_rgb; }

private:
    int m_width;
    int m_height;
    int m_dpi;
    std::string m_rgb;
};

inline bool Inked(const unsigned char* p)
{
    return std::min({p[0], p[1], p[2]}) < 200;
}
inline bool Red(const unsigned char* p)
{
    return p[0] > 180 && p[1] < 90 && p[2] < 90;
}
inline bool Blue(const unsigned char* p)
{
    return p[2] > 100 && p[0] < 90 && p[1] < 90;
}

// A printed PDF, kept in a file of its own for poppler's command-line tools.
class TPrintedPdf {
public:
    explicit TPrintedPdf(const std::string& bytes) : m_file(m_folder / "printed.pdf")
    {
        std::ofstream(m_file, std::ios::binary) << bytes;
    }
    TPrintedPdf(const TPrintedPdf&) = delete;
    TPrintedPdf& operator=(const TPrintedPdf&) = delete;

    const std::filesystem::path& File() const { return m_file; }

    // pdfinfo's "Pages:"; -1 when it cannot read the file.
    int Pages() const
    {
        const TProcessResult info = RunProcess({"pdfinfo", m_file.string()});
        if (!info.Exit.Succeeded())
            return -1;
        return std::stoi(Field(info.Output, "Pages:"));
    }
    // The page's size in points, from pdfinfo.
    std::pair<double, double> PageSize(int page) const
    {
        const TProcessResult info = RunProcess({"pdfinfo", "-f", std::to_string(page), "-l", std::to_string(page), m_file.string()});
        std::istringstream size(Field(info.Output, "Page" + std::string(5 - std::to_string(page).size(), ' ') + std::to_string(page) + " size:"));
        double width = 0;
        double height = 0;
        std::string x;
        size >> width >> x >> height;
        return {width, height};
    }
    // pdftotext of one page, or of all.
    std::string Text(int page = 0) const
    {
        std::vector<std::string> argv{"pdftotext"};
        if (page > 0)
            argv.insert(argv.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
        argv.insert(argv.end(), {m_file.string(), "-"});
        return RunProcess(argv).Output;
    }
    // pdftoppm of one page at `dpi`.
    TRaster Raster(int page, int dpi) const
    {
        const std::filesystem::path out = m_folder / ("page" + std::to_string(page));
        const TProcessResult rendered = RunProcess({"pdftoppm", "-r", std::to_string(dpi), "-f", std::to_string(page), "-l",
                                                    std::to_string(page), "-singlefile", m_file.string(), out.string()});
        EXPECT_TRUE(rendered.Exit.Succeeded()) << rendered.Errors;
        std::ifstream in(out.string() + ".ppm", std::ios::binary);
        std::string magic;
        int width = 0, height = 0, maximum = 0;
        in >> magic >> width >> height >> maximum;
        in.get();
        std::string rgb(static_cast<std::size_t>(width) * height * 3, '\0');
        in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
        return TRaster(width, height, dpi, std::move(rgb));
    }
    // pdfimages -list: one row per image, its columns split at spaces.
    std::vector<std::vector<std::string>> Images() const
    {
        const TProcessResult list = RunProcess({"pdfimages", "-list", m_file.string()});
        std::vector<std::vector<std::string>> rows;
        std::istringstream lines(list.Output);
        std::string line;
        for (int skip = 0; skip < 2 && std::getline(lines, line); ++skip) {
        }
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::vector<std::string> row;
            for (std::string field; fields >> field;)
                row.push_back(field);
            if (!row.empty())
                rows.push_back(row);
        }
        return rows;
    }

private:
    static std::string Field(const std::string& output, const std::string& name)
    {
        const std::size_t found = output.find(name);
        if (found == std::string::npos)
            return "-1";
        const std::size_t end = output.find('\n', found);
        return output.substr(found + name.size(), end - found - name.size());
    }

    // Under /tmp: TMPDIR belongs to the service that printed.
    TTempFolder m_folder{"printed", "/tmp"};
    std::filesystem::path m_file;
};

// The server with the print-job handler over every engine, the job watcher and the real device.
class CanvasJobTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        m_watcher.Start();
        m_main.RunSync([this] {
            m_context.PrintJobsWatcher = &m_watcher;
            RegisterPrintJobHandler(m_handlers, TPrintJobRoles{nullptr, nullptr, &CanvasEngines()});
            // The device is shared by the program's tests: each starts from the default queue.
            Printer().SetRawMode(false);
            Printer().Refresh();
        });
        m_client = OpenClient();
    }
    void TearDown() override
    {
        m_client.reset();
        ServerFixture::TearDown();
        m_watcher.Stop();
    }

    struct TPrinted {
        std::uint32_t JobId = 0;
        std::string Error; // the error reply's text; empty when the job was done
        std::vector<TJson> Statuses;
    };

    // Prints one file group of (name, bytes) described by `descriptor` ("file_name" and "copies"
    // filled in when missing) on `target`, and reads every reply to the end.
    TPrinted Print(const std::string& name, const std::string& bytes, nlohmann::json descriptor,
                   const nlohmann::json& target)
    {
        if (!descriptor.contains("file_name"))
            descriptor["file_name"] = name;
        if (!descriptor.contains("copies"))
            descriptor["copies"] = 1;
        const std::string metadata = nlohmann::json::array({descriptor}).dump();
        char id[16];
        std::snprintf(id, sizeof id, "CNV%05d", ++m_jobs % 100000);
        m_client->SendBinary(JobMessage(Container(Zip({{"metadata.json", metadata}, {name, bytes}}), target.dump()), id));
        EXPECT_EQ(m_client->ReadText(), Result(id, TPrintJobHandler::kParsingOk));
        TPrinted printed;
        int done = 0;
        while (true) {
            const std::string text = m_client->ReadText();
            if (text == Result(id, TPrintJobHandler::kDone)) {
                ++done;
                break;
            }
            const TJson message = TJson::parse(text);
            EXPECT_EQ(message["id"], id);
            if (message["type"] == "error") {
                printed.Error = message["data"].get<std::string>();
                break;
            }
            printed.Statuses.push_back(message["data"]);
        }
        EXPECT_EQ(m_client->ReadText(), Last(id));
        if (printed.Error.empty()) {
            EXPECT_EQ(done, 1);
            EXPECT_FALSE(printed.Statuses.empty());
            if (!printed.Statuses.empty() && printed.Statuses.front()["id"].is_number())
                printed.JobId = printed.Statuses.front()["id"].get<std::uint32_t>();
            for (const TJson& status : printed.Statuses)
                EXPECT_EQ(status["id"], printed.JobId) << status.dump();
            // The completion is the last status and only there.
            if (!printed.Statuses.empty()) {
                EXPECT_NE(printed.Statuses.back()["state"].get<std::uint32_t>() & 0x1000, 0u) << printed.Statuses.back().dump();
            }
        }
        ExpectNothingMore();
        return printed;
    }

    // Reads the printer list anew: queues made by the test appear in it.
    void RefreshPrinters()
    {
        m_main.RunSync([] { Printer().Refresh(); });
    }

    // The PDF that reached `queue` for the job.
    std::string Captured(std::string_view queue, std::uint32_t jobId) const
    {
        return m_env.WaitForJobCapture(queue, static_cast<int>(jobId)).Bytes();
    }

    void ExpectNothingMore()
    {
        const std::string id = "sentinel" + std::to_string(++m_sentinels);
        m_client->SendText(R"({"id":")" + id + R"(","type":"ping"})");
        EXPECT_EQ(m_client->ReadText(), Message(id, TJson{{"pong", nullptr}}));
        EXPECT_EQ(m_client->ReadText(), Last(id));
    }

    // An installed-printer target.
    static nlohmann::json Queue(std::string_view name, const std::string& paper = {})
    {
        nlohmann::json target{{"type", 1}, {"name", std::string(name)}};
        if (!paper.empty())
            target["paper"] = paper;
        return target;
    }

    TTestEnv m_env = TTestEnv::Running();
    TPrintJobsWatcher m_watcher;
    std::unique_ptr<TTestWebSocketClient> m_client;
    int m_jobs = 0;
    int m_sentinels = 0;
};

} // namespace vlpt::test
