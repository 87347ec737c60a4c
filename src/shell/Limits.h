// The bounds that keep one page from crashing, holding or flooding the service.
#pragma once

#include <chrono>
#include <cstdint>

namespace vlpt {

class TConfigManager;

// Plain values, read once at start-up and never changed while the service runs, so any thread may
// read them. Every member is a configuration key of the same name without the "m" prefix; a key
// that is missing, not a number or not positive gives the default; times past a week are a week.
struct TLimits {
    // Largest text message; a larger one closes the connection with 1009.
    std::uint64_t MaxTextMessageSize = 16ull << 20;
    // Outgoing bytes queued for one connection; a page that does not read past this is closed
    // with 1008 and its queue freed.
    std::uint64_t MaxSendQueueSize = 64ull << 20;
    // Longest request id (in bytes); a longer one gets the malformed-message error.
    std::uint64_t MaxRequestIdLength = 1024;
    // Deepest nesting of arrays and objects in any JSON a page sends.
    std::uint64_t MaxJsonDepth = 128;
    // Most values (objects, arrays, strings, numbers, booleans, nulls) in any one JSON text a
    // page sends: each costs tens of bytes once read, however few bytes it takes in the text.
    std::uint64_t MaxJsonValues = 1000000;
    // Requests of one connection in progress at once (subscriptions, jobs, sessions); a new
    // request past it gets an error reply.
    std::uint64_t MaxActiveRequests = 4096;
    // Largest "metadata.json" of a file group, and largest JSON part of a print-job container. Parsed
    // JSON costs up to 16 times its text: 1 MiB, thousands of file descriptors, costs some 20 MiB.
    std::uint64_t MaxMetadataSize = 1ull << 20;
    // Bytes a job may extract from its container: this many times the container's size (at least
    // ExtractionMinimum, for small containers of well-compressed files), and never past the
    // temporary folder's free space minus TempFolderReserve.
    std::uint64_t ExtractionFactor = 4;
    std::uint64_t ExtractionMinimum = 64ull << 20;
    std::uint64_t TempFolderReserve = 256ull << 20;
    // TLS handshake and WebSocket upgrade of a new connection.
    std::chrono::seconds HandshakeTimeout{10};
    // Open connections in all, and from one origin.
    std::uint64_t MaxConnections = 1024;
    std::uint64_t MaxConnectionsPerOrigin = 256;
    // A network or device printer that takes no data for this long fails the job.
    std::chrono::seconds SendTimeout{60};
    // Any one request to CUPS.
    std::chrono::seconds CupsTimeout{30};
    // Pixels of one image or page of a page set to print (width times height); a larger one
    // fails its file before it is decoded where its format gives the size first.
    std::uint64_t MaxImagePixels = 1ull << 28;
    // Raw bytes of one scanned page whose height the scanner does not tell beforehand (a hand
    // scanner), held until the page ends; a longer page fails its scan job.
    std::uint64_t MaxRawScanPageSize = 1ull << 30;
    // Files listed by one file group: each member keeps its document open while the group prints.
    std::uint64_t MaxGroupMembers = 1024;
    // Bytes of one plain text file to print, read whole and laid out before its first page (it
    // costs some three times its size while printing); a larger one fails its file unread.
    std::uint64_t MaxTextFileSize = 64ull << 20;
    // Bytes of one line of a plain text file: the typesetter holds some 64 bytes a character of
    // the line it lays out; a file with a longer line fails before any is laid out.
    std::uint64_t MaxTextLineLength = 1ull << 20;
    // One conversion of a document by LibreOffice; past it the converter and everything it started
    // are killed and the file fails.
    std::chrono::seconds OfficeTimeout{120};

    // The defaults, overridden by the configuration's keys.
    static TLimits FromConfig(const TConfigManager& config);
};

} // namespace vlpt
