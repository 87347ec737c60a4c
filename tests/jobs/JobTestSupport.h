// Helpers of the job tests: containers, ZIP archives, payload streams and a private temporary folder.
#pragma once

#include "engines/FileRAW.h"
#include "jobs/EngineTable.h"
#include "server/FileStream.h"
#include "support/TempFolder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace vlpt::test {

// The engine table with the raw engine, as the start-up fills it.
inline const TEngineTable& RawEngines()
{
    static const TEngineTable table = [] {
        TEngineTable engines;
        TFileRAW::Register(engines);
        return engines;
    }();
    return table;
}

// A ClientPrintJob payload: N (little-endian), the data part, the JSON part.
inline std::string Container(const std::string& data, const std::string& json)
{
    const auto n = static_cast<std::uint32_t>(data.size());
    std::string payload;
    for (int shift = 0; shift < 32; shift += 8)
        payload += static_cast<char>((n >> shift) & 0xFF);
    return payload + data + json;
}

// The little-endian bytes of a 32-bit value.
inline std::string LittleEndian32(std::uint32_t value)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes += static_cast<char>((value >> shift) & 0xFF);
    return bytes;
}

// A ClientPrintJobGroup payload: the jobs count, M, the containers one after the other, and the
// index of their first and last bytes.
inline std::string GroupContainer(const std::vector<std::string>& containers)
{
    std::string jobs;
    std::string index = "[";
    for (const std::string& container : containers) {
        if (index.size() > 1)
            index += ",";
        index += R"({"startIndex":)" + std::to_string(jobs.size()) + R"(,"endIndex":)"
            + std::to_string(jobs.size() + container.size() - 1) + "}";
        jobs += container;
    }
    index += "]";
    return LittleEndian32(static_cast<std::uint32_t>(containers.size())) + LittleEndian32(static_cast<std::uint32_t>(jobs.size()))
        + jobs + index;
}

// A ZIP archive of the entries (name, content), stored or deflated as libzip chooses, as bytes.
inline std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("zip_open_from_source failed");
    zip_source_keep(buffer);
    for (const auto& [name, content] : entries) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            throw std::runtime_error(std::string("zip_file_add failed: ") + zip_strerror(archive));
        }
    }
    if (zip_close(archive) < 0)
        throw std::runtime_error("zip_close failed");
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    return bytes;
}

// The archive `zip` with the uncompressed size that its headers declare for `name` replaced by
// `size`, in the local header and in the central directory: a size that lies.
inline std::string WithDeclaredSize(std::string zip, const std::string& name, std::uint32_t size)
{
    const auto read16 = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) | (static_cast<unsigned char>(zip[at + 1]) << 8)); };
    const auto write32 = [&](std::size_t at) {
        for (int k = 0; k < 4; ++k)
            zip[at + k] = static_cast<char>((size >> (8 * k)) & 0xFF);
    };
    int patched = 0;
    for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
        if (zip.compare(at, 4, "PK\x03\x04", 4) == 0 && zip.compare(at + 30, name.size(), name) == 0 && read16(at + 26) == name.size()) {
            write32(at + 22);
            ++patched;
        } else if (zip.compare(at, 4, "PK\x01\x02", 4) == 0 && zip.compare(at + 46, name.size(), name) == 0
                   && read16(at + 28) == name.size()) {
            write32(at + 24);
            ++patched;
        }
    }
    if (patched != 2)
        throw std::runtime_error("entry not found in both headers: " + name);
    return zip;
}

// A temporary stream holding `bytes`, positioned at 0.
inline TFileStream StreamOf(const std::string& bytes)
{
    TFileStream stream = TFileStream::CreateTemporary();
    stream.Write(bytes.data(), bytes.size());
    stream.Seek(0, TSeekOrigin::Begin);
    return stream;
}

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "pfg" and 32 upper-case hexadecimal digits.
inline bool IsJobFolderName(const std::string& name)
{
    return name.size() == 35 && name.rfind("pfg", 0) == 0
        && std::all_of(name.begin() + 3, name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// TMPDIR pointed at a new private folder for the scope; the folder is removed afterwards.
class TScopedTempDir {
public:
    TScopedTempDir()
    {
        if (const char* old = std::getenv("TMPDIR")) {
            m_had = true;
            m_old = old;
        }
        ::setenv("TMPDIR", m_path.c_str(), 1);
    }
    ~TScopedTempDir()
    {
        if (m_had)
            ::setenv("TMPDIR", m_old.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    TScopedTempDir(const TScopedTempDir&) = delete;
    TScopedTempDir& operator=(const TScopedTempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // Every path below the folder, relative, sorted; payload streams ("tmp...") left out.
    std::vector<std::string> Contents() const
    {
        std::vector<std::string> all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_path)) {
            const std::string relative = std::filesystem::relative(entry.path(), m_path).string();
            if (relative.rfind("tmp", 0) != 0)
                all.push_back(relative);
        }
        std::sort(all.begin(), all.end());
        return all;
    }

private:
    TTempFolder m_folder{"jobs"};
    std::filesystem::path m_path = m_folder.Path();
    std::string m_old;
    bool m_had = false;
};

// Accepts one connection and keeps every byte until the peer closes.
class TTcpSink {
public:
    TTcpSink() : m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0})
    {
        m_thread = std::thread([this] {
            boost::asio::ip::tcp::socket socket(m_io);
            m_acceptor.accept(socket);
            std::vector<char> buffer(1 << 16);
            boost::system::error_code error;
            while (true) {
                const std::size_t got = socket.read_some(boost::asio::buffer(buffer), error);
                if (error)
                    break;
                m_bytes.append(buffer.data(), got);
            }
        });
    }
    ~TTcpSink()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    int Port() const { return m_acceptor.local_endpoint().port(); }
    // Waits for the connection's end.
    const std::string& Bytes()
    {
        m_thread.join();
        return m_bytes;
    }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::string m_bytes;
    std::thread m_thread;
};

// Accepts one connection and never reads from it, holding it open until destroyed: a printer
// that has stopped taking data.
class TTcpSilentPeer {
public:
    TTcpSilentPeer() : m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0})
    {
        m_thread = std::thread([this] {
            boost::system::error_code ignored;
            m_acceptor.accept(m_socket, ignored);
            m_accepted = true;
        });
    }
    ~TTcpSilentPeer()
    {
        if (!m_accepted) { // nobody came: come ourselves, so that the accept returns
            boost::asio::ip::tcp::socket poke(m_io);
            boost::system::error_code ignored;
            poke.connect(m_acceptor.local_endpoint(), ignored);
        }
        m_thread.join();
    }
    int Port() const { return m_acceptor.local_endpoint().port(); }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::ip::tcp::socket m_socket{m_io};
    std::atomic<bool> m_accepted{false};
    std::thread m_thread;
};

// A pseudo-terminal of the test's own: a real character device that takes bytes only while
// the test reads them at the other end. Raw, so that bytes pass unchanged. Any thread.
class TLocalPty {
public:
    TLocalPty()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        m_slavePath = ::ptsname(m_master);
        // Held open so that the raw settings stay while the code under test opens and closes it.
        m_slave = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios settings {};
        if (m_slave < 0 || ::tcgetattr(m_slave, &settings) != 0)
            throw std::runtime_error("pseudo-terminal not usable");
        ::cfmakeraw(&settings);
        ::tcsetattr(m_slave, TCSANOW, &settings);
        struct stat info {};
        ::fstat(m_slave, &info);
        m_major = ::major(info.st_rdev);
        m_minor = ::minor(info.st_rdev);
    }
    ~TLocalPty()
    {
        ::close(m_slave);
        ::close(m_master);
    }
    TLocalPty(const TLocalPty&) = delete;
    TLocalPty& operator=(const TLocalPty&) = delete;

    // The device the code under test opens.
    const std::string& Path() const { return m_slavePath; }
    unsigned Major() const { return m_major; }
    unsigned Minor() const { return m_minor; }

    // Reads at the other end until `count` bytes have come (or the end).
    std::string Read(std::size_t count)
    {
        std::string got;
        char buffer[65536];
        while (got.size() < count) {
            const ssize_t n = ::read(m_master, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    unsigned m_major = 0;
    unsigned m_minor = 0;
};

} // namespace vlpt::test
