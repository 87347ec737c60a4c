// The kinds of file descriptors and the factory that builds them from their JSON.
#pragma once

#include "jobs/EngineTable.h"
#include "jobs/FileBase.h"
#include "shell/Limits.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vlpt {

// Raw printer data: the file "raw" of a raw job.
class TJobFileRAW final : public TJobFileInfo {
public:
    TFileKind Kind() const override { return TFileKind::Raw; }
};

class TJobFileImageInfo final : public TJobFileInfo {
public:
    TFileKind Kind() const override { return TFileKind::Image; }
};

class TJobFileGenericInfo final : public TJobFileInfo {
public:
    TFileKind Kind() const override { return TFileKind::Generic; }
};

class TJobFileDocumentGenericInfo final : public TJobFileInfo {
public:
    TFileKind Kind() const override { return TFileKind::DocumentGeneric; }
};

class TJobFileXLSInfo final : public TJobFileInfo {
public:
    bool SupportsPassword() const override { return true; }
    TFileKind Kind() const override { return TFileKind::Spreadsheet; }

    int FromPage() const { return m_fromPage; }
    int ToPage() const { return m_toPage; }
    void SetPages(int fromPage, int toPage) { m_fromPage = fromPage; m_toPage = toPage; }

private:
    int m_fromPage = 0;
    int m_toPage = 0;
};

class TJobFileDOCInfo final : public TJobFileInfoDuplexable {
public:
    bool SupportsPassword() const override { return true; }
    TFileKind Kind() const override { return TFileKind::WordProcessor; }
};

// Options shared by the page-image kinds (PDF and TIFF).
struct TPageImageOptions {
    bool Grayscale = false;
    bool AutoRotate = false;
    bool AutoCenter = false;
    std::uint8_t Rotation = 0; // 0..3 quarter turns
    int Sizing = 0;            // 0..1
};

class TJobFilePDFInfo final : public TJobFileInfoDuplexable {
public:
    bool SupportsPassword() const override { return true; }
    TFileKind Kind() const override { return TFileKind::Pdf; }

    TPageImageOptions Options;
    bool Annotations = false;
};

class TJobFileTIFInfo final : public TJobFileInfoDuplexable {
public:
    TFileKind Kind() const override { return TFileKind::Tiff; }

    TPageImageOptions Options;
};

struct TTextOptions {
    int Alignment = 0; // 0..4
    std::string FontName;
    int FontSize = 10;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool Strikethrough = false;
    std::string Color = "#000000";
    double MarginLeft = 0.5;
    double MarginTop = 0.5;
    double MarginRight = 0.5;
    double MarginBottom = 0.5;
    int Orientation = 0; // 0..3
};

class TJobFileTXTInfo final : public TJobFileInfoDuplexable {
public:
    TFileKind Kind() const override { return TFileKind::Text; }

    TTextOptions Options;
};

class TJobFileGroupInfo final : public TJobFileInfoDuplexable {
public:
    TFileKind Kind() const override { return TFileKind::Group; }
};

// Builds file descriptors from their JSON. Stateless; any thread.
class TJobFileInfoFactory {
public:
    // One descriptor from one JSON object (a value that is not an object reads as an empty one).
    // Throws EJobInvalid with the descriptor texts ("FileInfo invalid. ...").
    static std::unique_ptr<TJobFileInfo> Create(const nlohmann::json& description);
    // The descriptors of a JSON array text, in array order. Throws nlohmann::json::exception for
    // text that is not JSON, EJsonTooDeep when it nests deeper than `maxDepth`, EJobInvalid
    // "FileInfo invalid. Must be an array of file descriptors" when the root is not an array, and
    // the texts of Create.
    static std::vector<std::unique_ptr<TJobFileInfo>> CreateList(const std::string& text,
                                                                 std::uint64_t maxDepth = TLimits{}.MaxJsonDepth);
};

// Helpers for reading JSON members with a type and a default: a member that is missing or of
// another JSON type gives the default. Numbers outside 32 bits give the default; fractions are cut.
int JsonInt(const nlohmann::json& object, const char* key, int fallback);
double JsonDouble(const nlohmann::json& object, const char* key, double fallback);
bool JsonBool(const nlohmann::json& object, const char* key, bool fallback);
std::string JsonText(const nlohmann::json& object, const char* key, const std::string& fallback = {});

} // namespace vlpt
