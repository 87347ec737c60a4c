// Raw data printing.
#include "engines/FileRAW.h"

#include "engines/printers/ArboPrinters.h"
#include "shell/Owned.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace vlpt {

void TFileRAW::Register(TEngineTable& table)
{
    table.Register(TFileKind::Raw, [](TJobFileInfo& file, TPrinter& printer) {
        return std::make_unique<TFileRAW>(file.FilePath(), printer, file);
    });
}

namespace {

constexpr std::size_t kChunkSize = 256 * 1024;

class TReadOnlyFile {
public:
    explicit TReadOnlyFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (!m_fd)
            throw EPrinter(std::strerror(errno));
    }

    // Up to `count` bytes at the position; 0 at the end. Throws EPrinter.
    std::size_t Read(void* buffer, std::size_t count)
    {
        while (true) {
            const ssize_t got = ::read(m_fd.Get(), buffer, count);
            if (got >= 0)
                return static_cast<std::size_t>(got);
            if (errno != EINTR)
                throw EPrinter(std::strerror(errno));
        }
    }
    void Rewind()
    {
        if (::lseek(m_fd.Get(), 0, SEEK_SET) < 0)
            throw EPrinter(std::strerror(errno));
    }

private:
    TFileDescriptor m_fd;
};

// Hands every byte to the open document, again with the rest while the spooler takes part.
void WriteAll(TPrinter& printer, const unsigned char* data, std::size_t count)
{
    while (count > 0) {
        std::size_t written = 0;
        if (!printer.Write(data, count, written) || written == 0)
            throw EPrinter("Could not send the raw data to the printer");
        written = std::min(written, count);
        data += written;
        count -= written;
    }
}

} // namespace

TFileRAW::TFileRAW(std::string filePath, TPrinter& printer, TJobFileInfo& info)
    : TFileBase(std::move(filePath), printer, info)
{
}

std::uint32_t TFileRAW::PrintAll()
{
    // The file is streamed once per copy instead of being held whole: jobs may be gigabytes.
    TReadOnlyFile file(FilePath());
    TPrinter& printer = PrinterDevice();
    printer.SetRawMode(true);
    printer.BeginDoc();
    try {
        std::vector<unsigned char> buffer(kChunkSize);
        for (int copy = 0; copy < Info().Copies(); ++copy) {
            file.Rewind();
            while (const std::size_t got = file.Read(buffer.data(), buffer.size()))
                WriteAll(printer, buffer.data(), got);
        }
    } catch (...) {
        if (printer.Printing())
            printer.Abort();
        throw;
    }
    return printer.EndDoc();
}

std::uint32_t TFileRAW::PrintPages(const std::vector<std::string>&)
{
    return PrintAll();
}

} // namespace vlpt
