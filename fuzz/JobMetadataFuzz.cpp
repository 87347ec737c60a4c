// The "metadata.json" of a file group: the input is its text, put into a well-formed ZIP beside a
// few files it may name, inside a container for the default printer.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vlpt::fuzz;
    const std::string zip = Zip({
        {"metadata.json", std::string(Text(data, size))},
        {"a.pdf", "%PDF-1.4 not really a pdf"},
        {"b.txt", "text"},
        {"docs/c.png", "\x89PNG\r\n\x1a\n"},
    }, TZipMethod::Store);
    ParseJobContainer(Container(zip, R"({"type":0})"));
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vlpt::fuzz::PrivateTempFolder();
    return 0;
}
