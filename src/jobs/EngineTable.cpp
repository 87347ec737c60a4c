// The engine table.
#include "jobs/EngineTable.h"

#include "jobs/FileBase.h"

#include <string>

namespace vlpt {

// Keeps one engine factory per file kind and builds engines on demand. Register fills the map and
// Create looks up the file's kind there, so a kind must be registered before a file of that kind
// is printed.
void TEngineTable::Register(TFileKind kind, TEngineFactory factory)
{
    m_factories[kind] = std::move(factory);
}

std::unique_ptr<TFileBase> TEngineTable::Create(TJobFileInfo& file, TPrinter& printer) const
{
    // Uses find because operator[] would insert an empty factory for an unknown kind and cannot be
    // called on a const map.
    const auto found = m_factories.find(file.Kind());
    if (found == m_factories.end())
        throw EJobNotSupported("Printing of " + std::string(KindName(file.Kind())) + " files is not available in this version");
    return found->second(file, printer);
}

std::string_view TEngineTable::KindName(TFileKind kind)
{
    switch (kind) {
    case TFileKind::Raw:
        return "raw";
    case TFileKind::Image:
        return "image";
    case TFileKind::Generic:
        return "other";
    case TFileKind::DocumentGeneric:
        return "document";
    case TFileKind::Spreadsheet:
        return "spreadsheet";
    case TFileKind::WordProcessor:
        return "word processor";
    case TFileKind::Pdf:
        return "PDF";
    case TFileKind::Tiff:
        return "TIFF";
    case TFileKind::Text:
        return "text";
    case TFileKind::Group:
        return "file group";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "unknown";
}

} // namespace vlpt
