// File group printing: the archive unpacked beside it, its members printed run by run into one document.
#include "engines/FileGroup.h"

#include "engines/CanvasPages.h"
#include "engines/FreeBitmap.h"
#include "engines/printers/ArboPrinters.h"
#include "shell/Owned.h"
#include "jobs/ZipArchive.h"
#include "messaging/JsonReader.h"
#include "server/Stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

constexpr char kMetadataName[] = "metadata.json";

bool IsRegularFile(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The whole file; the caller has bounded its size.
std::string ReadWholeFile(const std::string& path)
{
    const TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file)
        throw EStream(std::strerror(errno));
    std::string text;
    char buffer[16 * 1024];
    ssize_t got = 0;
    while ((got = ::read(file.Get(), buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// The group's folder: beside the group file, named after the file up to its first ".".
std::string GroupFolderOf(const std::string& filePath)
{
    const fs::path path(filePath);
    const std::string name = path.filename().string();
    return (path.parent_path() / (name.substr(0, name.find('.')) + "_files")).string();
}

// Members take every option at its zero value: the group's descriptor carries no member options.
std::unique_ptr<TJobFileInfo> MemberInfo(int fileType)
{
    switch (fileType) {
    case 0:
    case 1:
        return std::make_unique<TJobFileImageInfo>();
    case 5:
        return std::make_unique<TJobFilePDFInfo>();
    case 6: {
        auto text = std::make_unique<TJobFileTXTInfo>();
        text->Options.FontSize = 0;
        text->Options.MarginLeft = text->Options.MarginTop = text->Options.MarginRight = text->Options.MarginBottom = 0;
        return text;
    }
    case 8:
        return std::make_unique<TJobFileTIFInfo>();
    default:
        return nullptr;
    }
}

} // namespace

void TFileGroup::Register(TEngineTable& table, const TLimits& limits)
{
    table.Register(TFileKind::Group, [&table, limits](TJobFileInfo& file, TPrinter& printer) {
        return std::make_unique<TFileGroup>(file.FilePath(), printer, static_cast<TJobFileGroupInfo&>(file), table, limits);
    });
}

TFileGroup::TFileGroup(std::string filePath, TPrinter& printer, TJobFileGroupInfo& info, const TEngineTable& engines,
                       const TLimits& limits)
    : TFileBase(std::move(filePath), printer, info)
    , m_groupFolder(GroupFolderOf(FilePath()))
{
    Unpack(engines, limits);
}

TFileGroup::~TFileGroup() = default;

void TFileGroup::Unpack(const TEngineTable& engines, const TLimits& limits)
{
    // One new folder: an existing one (another group of the same stem) is never written into.
    if (::mkdir(m_groupFolder.c_str(), 0700) != 0)
        throw EJobInvalid(kFolderError);

    {
        TZipArchive archive(FilePath());
        const std::vector<std::string> names = archive.EntryNames();
        // The group is a page's file like any other: no entry may land outside its folder.
        for (const std::string& name : names)
            if (!IsNameInsideFolder(name))
                throw EJobInvalid(kZipCorrupt + std::string("The entry \"") + name + "\" is outside the group file folder");
        std::error_code failed;
        const auto groupSize = static_cast<std::int64_t>(fs::file_size(FilePath(), failed));
        const std::uint64_t share = ExtractionShare(limits, failed ? 0 : groupSize);
        std::map<std::string, std::uint64_t> extracted;
        for (const std::string& name : names) {
            const fs::path target = fs::path(m_groupFolder) / name;
            fs::create_directories(target.parent_path());
            TExtractionBound bound = ExtractionBound(share, limits, extracted, m_groupFolder, name);
            if (name == kMetadataName && limits.MaxMetadataSize < bound.Bytes)
                bound = TExtractionBound{limits.MaxMetadataSize,
                                         kZipCorrupt + std::string("The entry \"") + kMetadataName + "\" is larger than "
                                             + std::to_string(limits.MaxMetadataSize) + " bytes",
                                         false};
            if (const auto written = archive.Extract(name, target.string(), bound))
                extracted[name] = *written;
        }
    }

    const std::string metadataPath = m_groupFolder + "/" + kMetadataName;
    if (!IsRegularFile(metadataPath))
        throw EJobInvalid(kMetadataMissing);
    nlohmann::json metadata;
    try {
        metadata = ParseJson<nlohmann::json>(ReadWholeFile(metadataPath), limits.MaxJsonDepth, limits.MaxJsonValues);
    } catch (const nlohmann::json::exception&) {
        throw EJobInvalid(kMetadataCorrupt);
    } catch (const EJsonRefused&) {
        throw EJobInvalid(kMetadataCorrupt);
    }
    if (!metadata.is_array())
        throw EJobInvalid(kMetadataCorrupt);
    if (metadata.size() > limits.MaxGroupMembers)
        throw EJobInvalid("Corrupted File range. More than " + std::to_string(limits.MaxGroupMembers) + " files in the group");

    for (const nlohmann::json& element : metadata) {
        const auto name = element.is_object() ? element.find("file_name") : element.end();
        const auto type = element.is_object() ? element.find("file_type") : element.end();
        if (!element.is_object() || name == element.end() || type == element.end() || !name->is_string() || !type->is_number())
            throw EJobInvalid(kMetadataCorrupt);
        const std::string fileName = name->get<std::string>();
        if (!IsNameInsideFolder(fileName))
            throw EJobInvalid(kZipCorrupt + std::string("The file name \"") + fileName + "\" is outside the group file folder");
        const std::string path = m_groupFolder + "/" + fileName;
        if (!IsRegularFile(path))
            throw EJobInvalid("Corrupted file range. " + path + " not found");
        const int fileType = JsonInt(element, "file_type", -1);
        if (fileType == 1 && !IsReadableImage(path))
            continue;
        TMember member;
        member.Info = MemberInfo(fileType);
        if (!member.Info)
            throw EJobInvalid("Invalid File Range. File " + path + " not supported");
        member.Info->SetFolder(m_groupFolder + "/");
        member.Info->SetFileName(fileName);
        member.Engine = engines.Create(*member.Info, PrinterDevice());
        m_members.push_back(std::move(member));
    }
}

int TFileGroup::PageCount()
{
    if (!m_pageCount) {
        int total = 0;
        for (const TMember& member : m_members)
            total += member.Engine->PageCount();
        m_pageCount = total;
    }
    return *m_pageCount;
}

std::uint32_t TFileGroup::PrintPages(const std::vector<std::string>& pages)
{
    if (pages.empty())
        return 0;
    // The runs first: a bad number fails before anything is printed.
    std::vector<std::pair<std::size_t, std::vector<std::string>>> runs;
    const int total = PageCount();
    for (const std::string& entry : pages) {
        const std::optional<int> number = PageNumber(entry);
        if (!number || *number > total)
            throw EJobInvalid(Info().FileName() + ": Invalid Page Range");
        std::size_t index = 0;
        int skipped = 0;
        while (m_members[index].Engine->PageCount() < *number - skipped) {
            skipped += m_members[index].Engine->PageCount();
            ++index;
        }
        if (runs.empty() || runs.back().first != index)
            runs.emplace_back(index, std::vector<std::string>{});
        runs.back().second.push_back(std::to_string(*number - skipped));
    }

    TPrinter& printer = PrinterDevice();
    printer.SetRawMode(false);
    // Restored before every run: a member that turns the paper (an image's "PO=" token) turns it
    // for its own pages only.
    const int orientation = printer.Orientation();
    printer.BeginDoc();
    try {
        for (std::size_t run = 0; run < runs.size(); ++run) {
            if (run > 0)
                printer.NewPage();
            printer.SetOrientation(orientation);
            PrintRun(m_members[runs[run].first], runs[run].second);
        }
    } catch (...) {
        if (printer.Printing())
            printer.Abort();
        throw;
    }
    return printer.EndDoc();
}

void TFileGroup::PrintRun(TMember& member, const std::vector<std::string>& localPages)
{
    TFileBase& engine = *member.Engine;
    engine.SetCustomPaperSize(CustomPaperSize());
    // Straight to the member's pages: its descriptor has no range, duplex or reverse of its own,
    // and the document's job id is the group's, so the spooler lookup of a whole printing is moot.
    if (member.Info->Duplexable()) {
        engine.PrintPages(localPages);
        return;
    }
    // A single-page member listed more than once in a row prints once per listing.
    for (std::size_t k = 0; k < localPages.size(); ++k) {
        if (k > 0)
            PrinterDevice().NewPage();
        engine.PrintAll();
    }
}

} // namespace vlpt
