// The printing engines by file kind: filled by the start-up, asked by the printer targets.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string_view>

namespace vlpt {

class TFileBase;
class TJobFileInfo;
class TPrinter;

// The kinds of file descriptors a container can hold.
enum class TFileKind { Raw, Image, Generic, DocumentGeneric, Spreadsheet, WordProcessor, Pdf, Tiff, Text, Group };

// A new engine for `file` on `printer` (neither owned; both outlive the engine).
using TEngineFactory = std::function<std::unique_ptr<TFileBase>(TJobFileInfo& file, TPrinter& printer)>;

// Filled on the main thread before the server starts, then only read (any thread).
class TEngineTable {
public:
    // Registers the engine of `kind`, replacing an earlier one.
    void Register(TFileKind kind, TEngineFactory factory);

    // A new engine for the file's kind. Throws EJobNotSupported "Printing of <kind> files is not
    // available in this version" when no engine is registered for it.
    std::unique_ptr<TFileBase> Create(TJobFileInfo& file, TPrinter& printer) const;

    // The kind's name in that text ("PDF", "text", ...).
    static std::string_view KindName(TFileKind kind);

private:
    std::map<TFileKind, TEngineFactory> m_factories;
};

} // namespace vlpt
