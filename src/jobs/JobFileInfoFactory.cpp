// File descriptors from their JSON.
#include "jobs/JobFileInfoFactory.h"

#include "messaging/JsonReader.h"
#include "shell/Text.h"

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace vlpt {

namespace {

// Turns the JSON description of a job's files into typed descriptors. CreateList parses the text
// and passes each array element to Create, which checks name and copies, picks the descriptor
// class by the file_type number and lets the Read helpers fill in that class's options. Members
// are read through the Json helpers, which look them up with Member, so a missing or mistyped one
// becomes a default. Rotation, sizing, alignment and orientation outside their ranges throw
// EJobInvalid instead. No state is kept between calls.
const nlohmann::json* Member(const nlohmann::json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    // The pointer leads into `object`, so it must not outlive it.
    return found == object.end() ? nullptr : &*found;
}

// The lower-cased extension with its dot, or empty.
std::string LowerExtension(const std::string& fileName)
{
    return AsciiLower(std::filesystem::path(fileName).extension().string());
}

// The file is not written yet when its descriptor is made, so only its name is asked about: the
// library is never pointed at a path the page chose.
bool IsImageName(const std::string& fileName)
{
    const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(fileName.c_str());
    // A format that the library knows but cannot read does not count as an image; ByFileName then
    // goes on to the document extensions.
    return format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format);
}

std::unique_ptr<TJobFileInfo> ByFileName(const std::string& fileName)
{
    // The image test comes first, so a name that FreeImage can read never reaches the document
    // list.
    if (IsImageName(fileName))
        return std::make_unique<TJobFileImageInfo>();
    static const char* const kDocuments[] = {".doc", ".docx", ".rtf", ".xls", ".xlsx", ".ppt", ".pps", ".pptx", ".odt"};
    const std::string extension = LowerExtension(fileName);
    // "Report.DOCX" gives ".docx" and matches. A bare ".doc" is a name without an extension to
    // std::filesystem, so it ends up generic.
    if (std::find(std::begin(kDocuments), std::end(kDocuments), extension) != std::end(kDocuments))
        return std::make_unique<TJobFileDocumentGenericInfo>();
    return std::make_unique<TJobFileGenericInfo>();
}

// The range is stored as sent: checking it with IsValidPageRange takes a page count, which is not
// at hand here.
void ReadDuplexable(TJobFileInfoDuplexable& info, const nlohmann::json& object)
{
    info.SetManualDuplex(JsonBool(object, "manual_duplex", false));
    info.SetReverse(JsonBool(object, "reverse", false));
    info.SetDuplexMessage(JsonText(object, "duplex_message"));
    info.SetRange(JsonText(object, "range"));
}

// `annotations` is separate because TPageImageOptions, shared with TIFF, has no such field; it is
// left untouched when `withAnnotations` is false.
void ReadPageImage(TPageImageOptions& options, const nlohmann::json& object, bool withAnnotations, bool& annotations)
{
    options.Grayscale = JsonBool(object, "grayscale", false);
    if (withAnnotations)
        annotations = JsonBool(object, "annotations", false);
    options.AutoRotate = JsonBool(object, "auto_rotate", false);
    options.AutoCenter = JsonBool(object, "auto_center", false);
    const int rotation = JsonInt(object, "rotation", 0);
    // Checked while still an int: after the cast to eight bits, 256 would have become 0 and
    // passed.
    if (rotation < 0 || rotation > 3)
        throw EJobInvalid("FileInfo invalid. PageRotation out of range");
    options.Rotation = static_cast<std::uint8_t>(rotation);
    options.Sizing = JsonInt(object, "sizing", 0);
    if (options.Sizing < 0 || options.Sizing > 1)
        throw EJobInvalid("FileInfo invalid. Sizing out of range");
}

// Every field is assigned here, so these fallbacks override the initial values in TTextOptions;
// the two sets are equal and have to be changed together.
void ReadText(TTextOptions& options, const nlohmann::json& object)
{
    options.FontName = JsonText(object, "font_name");
    options.Color = JsonText(object, "color", "#000000");
    options.FontSize = JsonInt(object, "font_size", 10);
    options.MarginLeft = JsonDouble(object, "margin_left", 0.5);
    options.MarginTop = JsonDouble(object, "margin_top", 0.5);
    options.MarginRight = JsonDouble(object, "margin_right", 0.5);
    options.MarginBottom = JsonDouble(object, "margin_bottom", 0.5);
    options.Bold = JsonBool(object, "bold", false);
    options.Italic = JsonBool(object, "italic", false);
    options.Underline = JsonBool(object, "underline", false);
    options.Strikethrough = JsonBool(object, "strikethrough", false);
    options.Alignment = JsonInt(object, "alignment", 0);
    if (options.Alignment < 0 || options.Alignment > 4)
        throw EJobInvalid("FileInfo invalid. Alignment out of range");
    options.Orientation = JsonInt(object, "orientation", 0);
    if (options.Orientation < 0 || options.Orientation > 3)
        throw EJobInvalid("FileInfo invalid. Orientation out of range");
}

} // namespace

int JsonInt(const nlohmann::json& object, const char* key, int fallback)
{
    const nlohmann::json* member = Member(object, key);
    if (!member || !member->is_number())
        return fallback;
    // Unsigned is tested first because is_number_integer is also true for unsigned values, and
    // reading 18446744073709551615 as a signed 64-bit number would give -1 instead of the
    // fallback.
    if (member->is_number_unsigned()) {
        const auto value = member->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? fallback : static_cast<int>(value);
    }
    if (member->is_number_integer()) {
        const auto value = member->get<std::int64_t>();
        return value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max() ? fallback
                                                                                                 : static_cast<int>(value);
    }
    // Cut toward zero before the range test: 2.9 gives 2, -2.9 gives -2, and 2147483647.5 still
    // fits.
    const double value = std::trunc(member->get<double>());
    // Written as a negated "in range" so that NaN, which fails every comparison, also takes the
    // fallback; casting such a value to int would be undefined.
    if (!(value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()))
        return fallback;
    return static_cast<int>(value);
}

double JsonDouble(const nlohmann::json& object, const char* key, double fallback)
{
    const nlohmann::json* member = Member(object, key);
    // Integers are accepted too, so a margin sent as 1 reads as 1.0.
    return member && member->is_number() ? member->get<double>() : fallback;
}

bool JsonBool(const nlohmann::json& object, const char* key, bool fallback)
{
    const nlohmann::json* member = Member(object, key);
    // There is no conversion from other types: 1 or "true" gives the fallback.
    return member && member->is_boolean() ? member->get<bool>() : fallback;
}

std::string JsonText(const nlohmann::json& object, const char* key, const std::string& fallback)
{
    const nlohmann::json* member = Member(object, key);
    return member && member->is_string() ? member->get<std::string>() : fallback;
}

std::unique_ptr<TJobFileInfo> TJobFileInfoFactory::Create(const nlohmann::json& description)
{
    const std::string fileName = JsonText(description, "file_name");
    // The fallback 0 lies below the allowed minimum, so a missing, mistyped or too large count
    // (3000000000, say) is rejected by the same check as an explicit 0.
    const int copies = JsonInt(description, "copies", 0);
    if (fileName.empty())
        throw EJobInvalid("FileInfo invalid. Must have file_name property");
    if (copies < 1)
        throw EJobInvalid("FileInfo invalid. Must have copies property and must be greater than 0");

    std::unique_ptr<TJobFileInfo> info;
    // A missing file_type reads as 1, which has no case of its own and so reaches the default,
    // where the name decides the kind. Unlisted numbers such as 9 go the same way.
    switch (JsonInt(description, "file_type", 1)) {
    case 0:
        info = std::make_unique<TJobFileImageInfo>();
        break;
    case 2:
        info = std::make_unique<TJobFileDocumentGenericInfo>();
        break;
    case 3: {
        // Held under its own type until the options are read, since ReadDuplexable needs a
        // TJobFileInfoDuplexable; only then does ownership move to `info`.
        auto doc = std::make_unique<TJobFileDOCInfo>();
        ReadDuplexable(*doc, description);
        doc->SetEncryptedPassword(JsonText(description, "password"));
        info = std::move(doc);
        break;
    }
    case 4: {
        auto xls = std::make_unique<TJobFileXLSInfo>();
        xls->SetEncryptedPassword(JsonText(description, "password"));
        // This kind is not duplexable and takes two page numbers instead of a range text; each is
        // 0 when not sent.
        xls->SetPages(JsonInt(description, "from_page", 0), JsonInt(description, "to_page", 0));
        info = std::move(xls);
        break;
    }
    case 5: {
        auto pdf = std::make_unique<TJobFilePDFInfo>();
        ReadDuplexable(*pdf, description);
        pdf->SetEncryptedPassword(JsonText(description, "password"));
        ReadPageImage(pdf->Options, description, true, pdf->Annotations);
        info = std::move(pdf);
        break;
    }
    case 6: {
        auto text = std::make_unique<TJobFileTXTInfo>();
        ReadDuplexable(*text, description);
        ReadText(text->Options, description);
        info = std::move(text);
        break;
    }
    case 7: {
        auto group = std::make_unique<TJobFileGroupInfo>();
        ReadDuplexable(*group, description);
        info = std::move(group);
        break;
    }
    case 8: {
        auto tif = std::make_unique<TJobFileTIFInfo>();
        ReadDuplexable(*tif, description);
        // Only fills the reference parameter; with `withAnnotations` false it is neither read nor
        // written.
        bool unused = false;
        ReadPageImage(tif->Options, description, false, unused);
        info = std::move(tif);
        break;
    }
    default:
        info = ByFileName(fileName);
        break;
    }
    // Set after the switch so that every kind gets them, whichever case built it.
    info->SetFileName(fileName);
    info->SetCopies(copies);
    return info;
}

std::vector<std::unique_ptr<TJobFileInfo>> TJobFileInfoFactory::CreateList(const std::string& text, std::uint64_t maxDepth)
{
    const nlohmann::json root = ParseJson<nlohmann::json>(text, maxDepth);
    if (!root.is_array())
        throw EJobInvalid("FileInfo invalid. Must be an array of file descriptors");
    std::vector<std::unique_ptr<TJobFileInfo>> files;
    // One bad element fails the whole list: Create throws and the descriptors built so far are
    // freed with the vector. An empty array gives an empty list.
    for (const nlohmann::json& element : root)
        files.push_back(Create(element));
    return files;
}

} // namespace vlpt
