// libmagic's file typing.
#include "engines/ContentType.h"

#include "shell/Owned.h"

#include <magic.h>

#include <stdexcept>

namespace vlpt {

// Asks libmagic for a file's MIME type through a handle opened, loaded and closed within the call,
// and turns a failure at any step into an exception.
std::string TContentType::OfFile(const std::string& path)
{
    // MAGIC_ERROR makes an unreadable file a failure instead of a description returned as its
    // type.
    const TOwned<magic_set, magic_close> magic(::magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR));
    if (!magic)
        throw std::runtime_error("cannot tell the file's type: the type database cannot be opened");
    if (::magic_load(magic.get(), nullptr) != 0)
        throw std::runtime_error(std::string("cannot tell the file's type: ") + ::magic_error(magic.get()));
    const char* type = ::magic_file(magic.get(), path.c_str());
    if (!type)
        throw std::runtime_error(std::string("cannot tell the file's type: ") + ::magic_error(magic.get()));
    // The text belongs to the handle, so it is copied into the result before the handle closes.
    return type;
}

} // namespace vlpt
