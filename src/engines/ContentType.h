// The type of a file's content, told by its bytes alone.
#pragma once

#include <string>

namespace vlpt {

// The MIME type of a file from its content (libmagic's database), not its name. Any thread; each
// call opens the database anew, so nothing is shared.
class TContentType {
public:
    // What a file of no known type is reported as.
    static constexpr const char* kUnknown = "application/octet-stream";

    // The MIME type of the file at `path` ("text/plain", "application/postscript", kUnknown for
    // bytes of no known type). Throws std::runtime_error with the reason when the file or the
    // database cannot be read.
    static std::string OfFile(const std::string& path);
};

} // namespace vlpt
