// File descriptors from JSON: the kind choice, every key with its default, the range checks and
// the password decryptor's use.
#include "jobs/JobFileInfoFactory.h"

#include "engines/printers/ArboPrinters.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace vlpt::test {
namespace {

using nlohmann::json;

// Feeds JSON texts to the descriptor factory and checks what comes back: the dynamic type of the
// descriptor, the values it holds, or the exact text of the error. Most tests go through two
// helpers, one that parses and creates, and one that casts the result to the expected kind so that
// its own members can be read. The later tests go past creation, to the lazy password decryption
// and to an engine table with nothing registered. No test needs a printer, a server or a file on
// disk.
std::unique_ptr<TJobFileInfo> Make(const std::string& text)
{
    return TJobFileInfoFactory::Create(json::parse(text));
}

// Returns a reference into the object that `info` owns, so the caller must keep the pointer in a
// named variable for as long as the reference is used. The cast also accepts a class derived from
// T; a wrong kind throws with the actual type's name, which fails the test at once instead of
// dereferencing null.
template <typename T>
const T& As(const std::unique_ptr<TJobFileInfo>& info)
{
    const auto* typed = dynamic_cast<const T*>(info.get());
    if (!typed)
        throw std::runtime_error(std::string("descriptor is ") + typeid(*info).name());
    return *typed;
}

// The number decides first and the name is only the fallback, and the two do not reach the same
// kinds. A .tif name gives an image and .xls a generic document, while file_type 8 and 4 give the
// TIF and XLS kinds. A .pdf name whose file_type is the string "5" ends as the generic file, not
// as a PDF.
TEST(JobFileInfoFactory, KindByFileTypeAndByName)
{
    struct TCase {
        std::string Json;
        // A reference, because std::type_info cannot be copied.
        const std::type_info& Kind;
    };
    const TCase cases[] = {
        {R"({"file_name":"x.bin","copies":1,"file_type":0})", typeid(TJobFileImageInfo)},
        {R"({"file_name":"x.bin","copies":1,"file_type":2})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name":"x.bin","copies":1,"file_type":3})", typeid(TJobFileDOCInfo)},
        {R"({"file_name":"x.bin","copies":1,"file_type":4})", typeid(TJobFileXLSInfo)},
        {R"({"file_name":"x.bin","copies":1,"file_type":5})", typeid(TJobFilePDFInfo)},
        {R"({"file_name":"x.bin","copies":1,"file_type":6})", typeid(TJobFileTXTInfo)},
        {R"({"file_name":"x.bin","copies":1,"file_type":7})", typeid(TJobFileGroupInfo)},
        {R"({"file_name":"x.bin","copies":1,"file_type":8})", typeid(TJobFileTIFInfo)},
        // 1, missing, unlisted values and other JSON types: by the name
        {R"({"file_name":"photo.png","copies":1})", typeid(TJobFileImageInfo)},
        {R"({"file_name":"scan.TIF","copies":1,"file_type":1})", typeid(TJobFileImageInfo)},
        {R"({"file_name":"letter.DOCX","copies":1})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name":"sheet.xls","copies":1,"file_type":9})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name":"a.odt","copies":1,"file_type":-1})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name":"a.pps","copies":1})", typeid(TJobFileDocumentGenericInfo)},
        {R"({"file_name":"data.xyz","copies":1})", typeid(TJobFileGenericInfo)},
        {R"({"file_name":"a.pdf","copies":1,"file_type":"5"})", typeid(TJobFileGenericInfo)},
        {R"({"file_name":"noextension","copies":1})", typeid(TJobFileGenericInfo)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Json);
        const auto info = Make(c.Json);
        // typeid on the dereferenced pointer gives the dynamic type, and the comparison is exact:
        // a base class or a subclass of the expected kind fails here.
        EXPECT_EQ(typeid(*info), c.Kind);
    }
}

// Several inputs are wrong in two ways to pin the order of the checks. {} lacks both name and
// copies but reports the name; rotation 9 with sizing 9 reports the rotation; alignment -1 with
// orientation -1 reports the alignment.
TEST(JobFileInfoFactory, NameAndCopiesAreCheckedNameFirst)
{
    struct TCase {
        std::string Json;
        std::string Message;
    };
    const TCase cases[] = {
        {R"({})", "FileInfo invalid. Must have file_name property"},
        {R"({"file_name":"","copies":1})", "FileInfo invalid. Must have file_name property"},
        {R"({"file_name":7,"copies":1})", "FileInfo invalid. Must have file_name property"},
        {R"({"file_name":"a"})", "FileInfo invalid. Must have copies property and must be greater than 0"},
        {R"({"file_name":"a","copies":0})", "FileInfo invalid. Must have copies property and must be greater than 0"},
        {R"({"file_name":"a","copies":-3})", "FileInfo invalid. Must have copies property and must be greater than 0"},
        {R"({"file_name":"a","copies":"2"})", "FileInfo invalid. Must have copies property and must be greater than 0"},
        {R"({"file_name":"a","copies":1,"file_type":5,"rotation":4})", "FileInfo invalid. PageRotation out of range"},
        {R"({"file_name":"a","copies":1,"file_type":8,"rotation":-1})", "FileInfo invalid. PageRotation out of range"},
        {R"({"file_name":"a","copies":1,"file_type":5,"sizing":2})", "FileInfo invalid. Sizing out of range"},
        {R"({"file_name":"a","copies":1,"file_type":8,"sizing":-1})", "FileInfo invalid. Sizing out of range"},
        {R"({"file_name":"a","copies":1,"file_type":5,"rotation":9,"sizing":9})", "FileInfo invalid. PageRotation out of range"},
        {R"({"file_name":"a","copies":1,"file_type":6,"alignment":5})", "FileInfo invalid. Alignment out of range"},
        {R"({"file_name":"a","copies":1,"file_type":6,"orientation":4})", "FileInfo invalid. Orientation out of range"},
        {R"({"file_name":"a","copies":1,"file_type":6,"alignment":-1,"orientation":-1})", "FileInfo invalid. Alignment out of range"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Json);
        try {
            Make(c.Json);
            // Reached only when nothing was thrown. The failure is recorded and the loop goes on,
            // so one run reports every wrongly accepted case.
            ADD_FAILURE() << "accepted";
        } catch (const EJobInvalid& error) {
            EXPECT_EQ(error.what(), c.Message);
        }
    }
    // Range checks belong to their kinds only.
    EXPECT_NO_THROW(Make(R"({"file_name":"a","copies":1,"file_type":6,"rotation":9,"sizing":9})"));
    EXPECT_NO_THROW(Make(R"({"file_name":"a","copies":1,"file_type":5,"alignment":9,"orientation":9})"));
}

// Only name, copies and file_type are given here, so each other value read below is the one used
// for a missing key. A page sending a minimal descriptor depends on these values; changing one
// changes its printout without any error.
TEST(JobFileInfoFactory, DefaultsOfEveryKey)
{
    const auto pdf = Make(R"({"file_name":"a.pdf","copies":2,"file_type":5})");
    const auto& p = As<TJobFilePDFInfo>(pdf);
    EXPECT_EQ(p.FileName(), "a.pdf");
    EXPECT_EQ(p.Copies(), 2);
    EXPECT_EQ(p.Range(), "");
    EXPECT_FALSE(p.ManualDuplex());
    EXPECT_FALSE(p.Reverse());
    EXPECT_EQ(p.DuplexMessage(), "");
    EXPECT_EQ(p.EncryptedPassword(), "");
    EXPECT_FALSE(p.Options.Grayscale);
    EXPECT_FALSE(p.Annotations);
    EXPECT_FALSE(p.Options.AutoRotate);
    EXPECT_FALSE(p.Options.AutoCenter);
    EXPECT_EQ(p.Options.Rotation, 0);
    EXPECT_EQ(p.Options.Sizing, 0);

    const auto txt = Make(R"({"file_name":"a.txt","copies":1,"file_type":6})");
    // The options belong to the descriptor held by `txt`, which therefore has to outlive this
    // reference.
    const TTextOptions& t = As<TJobFileTXTInfo>(txt).Options;
    EXPECT_EQ(t.FontName, "");
    EXPECT_EQ(t.Color, "#000000");
    EXPECT_EQ(t.FontSize, 10);
    EXPECT_DOUBLE_EQ(t.MarginLeft, 0.5);
    EXPECT_DOUBLE_EQ(t.MarginTop, 0.5);
    EXPECT_DOUBLE_EQ(t.MarginRight, 0.5);
    EXPECT_DOUBLE_EQ(t.MarginBottom, 0.5);
    EXPECT_FALSE(t.Bold || t.Italic || t.Underline || t.Strikethrough);
    EXPECT_EQ(t.Alignment, 0);
    EXPECT_EQ(t.Orientation, 0);

    const auto xls = Make(R"({"file_name":"a.xls","copies":1,"file_type":4})");
    EXPECT_EQ(As<TJobFileXLSInfo>(xls).FromPage(), 0);
    EXPECT_EQ(As<TJobFileXLSInfo>(xls).ToPage(), 0);
}

// Each value differs from its default, so a key that is not read shows up as a failure. Rotation
// 3, sizing 1, alignment 4 and orientation 3 are also the highest values accepted: the next one up
// is rejected in the range test.
TEST(JobFileInfoFactory, EveryKeyIsReadForItsKinds)
{
    const auto pdf = Make(R"({"file_name":"a.pdf","copies":3,"file_type":5,"range":"1-2","manual_duplex":true,
        "reverse":true,"duplex_message":"turn","password":"c2VjcmV0","grayscale":true,"annotations":true,
        "auto_rotate":true,"auto_center":true,"rotation":3,"sizing":1})");
    const auto& p = As<TJobFilePDFInfo>(pdf);
    EXPECT_EQ(p.Range(), "1-2");
    EXPECT_TRUE(p.ManualDuplex());
    EXPECT_TRUE(p.Reverse());
    EXPECT_EQ(p.DuplexMessage(), "turn");
    EXPECT_EQ(p.EncryptedPassword(), "c2VjcmV0");
    EXPECT_TRUE(p.Options.Grayscale && p.Annotations && p.Options.AutoRotate && p.Options.AutoCenter);
    EXPECT_EQ(p.Options.Rotation, 3);
    EXPECT_EQ(p.Options.Sizing, 1);

    const auto tif = Make(R"({"file_name":"a.tif","copies":1,"file_type":8,"grayscale":true,"annotations":true,
        "rotation":2,"password":"x","range":"2"})");
    const auto& f = As<TJobFileTIFInfo>(tif);
    EXPECT_TRUE(f.Options.Grayscale);
    EXPECT_EQ(f.Options.Rotation, 2);
    EXPECT_EQ(f.Range(), "2");
    EXPECT_EQ(f.EncryptedPassword(), ""); // TIFF takes no password

    // The margins mix whole and fractional numbers, so an integer in the JSON has to be read as a
    // double too. The right margin of 0 shows that an explicit zero is kept and not replaced by
    // the 0.5 default.
    const auto txt = Make(R"({"file_name":"a.txt","copies":1,"file_type":6,"font_name":"DejaVu Sans","color":"#FF0000",
        "font_size":12,"margin_left":1,"margin_top":1.5,"margin_right":0,"margin_bottom":2,"bold":true,"italic":true,
        "underline":true,"strikethrough":true,"alignment":4,"orientation":3,"password":"x"})");
    const TTextOptions& t = As<TJobFileTXTInfo>(txt).Options;
    EXPECT_EQ(t.FontName, "DejaVu Sans");
    EXPECT_EQ(t.Color, "#FF0000");
    EXPECT_EQ(t.FontSize, 12);
    EXPECT_DOUBLE_EQ(t.MarginLeft, 1);
    EXPECT_DOUBLE_EQ(t.MarginTop, 1.5);
    EXPECT_DOUBLE_EQ(t.MarginRight, 0);
    EXPECT_DOUBLE_EQ(t.MarginBottom, 2);
    EXPECT_TRUE(t.Bold && t.Italic && t.Underline && t.Strikethrough);
    EXPECT_EQ(t.Alignment, 4);
    EXPECT_EQ(t.Orientation, 3);
    EXPECT_EQ(As<TJobFileTXTInfo>(txt).EncryptedPassword(), "");

    const auto xls = Make(R"({"file_name":"a.xls","copies":1,"file_type":4,"from_page":2,"to_page":5,"password":"p",
        "range":"1","manual_duplex":true})");
    EXPECT_EQ(As<TJobFileXLSInfo>(xls).FromPage(), 2);
    EXPECT_EQ(As<TJobFileXLSInfo>(xls).ToPage(), 5);
    EXPECT_EQ(As<TJobFileXLSInfo>(xls).EncryptedPassword(), "p");
    // manual_duplex was given as true, yet the kind itself decides: an XLS descriptor is not
    // duplexable whatever the JSON says.
    EXPECT_FALSE(xls->Duplexable());

    const auto doc = Make(R"({"file_name":"a.doc","copies":1,"file_type":3,"password":"p","reverse":true})");
    EXPECT_EQ(As<TJobFileDOCInfo>(doc).EncryptedPassword(), "p");
    EXPECT_TRUE(As<TJobFileDOCInfo>(doc).Reverse());

    // Members of another JSON type give the default.
    const auto typed = Make(R"({"file_name":"a.pdf","copies":1,"file_type":5,"reverse":1,"range":5,"rotation":"2"})");
    // The number 1 is not taken as true, and below, the string "2" gives rotation 0, neither
    // converted nor rejected. A wrong type thus behaves like a missing key, unlike file_name and
    // copies, where it is an error.
    EXPECT_FALSE(As<TJobFilePDFInfo>(typed).Reverse());
    EXPECT_EQ(As<TJobFilePDFInfo>(typed).Range(), "");
    EXPECT_EQ(As<TJobFilePDFInfo>(typed).Options.Rotation, 0);
}

// The names are in reverse alphabetical order, so sorting by name would fail the test. CreateList
// takes the JSON text itself, whereas Create takes a parsed value.
TEST(JobFileInfoFactory, ListKeepsArrayOrder)
{
    const auto files = TJobFileInfoFactory::CreateList(
        R"([{"file_name":"b.txt","copies":1,"file_type":6},{"file_name":"a.pdf","copies":2,"file_type":5}])");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->FileName(), "b.txt");
    EXPECT_EQ(files[1]->FileName(), "a.pdf");
    EXPECT_EQ(files[1]->Copies(), 2);
}

// One decryptor and one counter serve all the descriptors, so the expected count stays at 1 after
// the first PDF; any further call, from whichever descriptor, would raise it.
TEST(JobFileInfoFactory, PasswordIsDecryptedAtMostOnceAndOnlyForItsKinds)
{
    int calls = 0;
    // Captures the counter by reference, so the descriptors holding this function must not use it
    // after the test body ends.
    const auto decryptor = [&](const std::string& encrypted) {
        ++calls;
        return "clear:" + encrypted;
    };
    auto pdf = Make(R"({"file_name":"a.pdf","copies":1,"file_type":5,"password":"enc"})");
    pdf->SetPasswordDecryptor(decryptor);
    EXPECT_TRUE(pdf->SupportsPassword());
    EXPECT_EQ(pdf->Password(), "clear:enc");
    // The second read has to return the same clear text without another call, so the result of the
    // first is kept in the descriptor.
    EXPECT_EQ(pdf->Password(), "clear:enc");
    EXPECT_EQ(calls, 1);

    auto empty = Make(R"({"file_name":"a.pdf","copies":1,"file_type":5})");
    empty->SetPasswordDecryptor(decryptor);
    EXPECT_EQ(empty->Password(), "");
    EXPECT_EQ(calls, 1) << "an empty password never reaches the decryptor";

    auto image = Make(R"({"file_name":"a.png","copies":1,"file_type":0,"password":"enc"})");
    image->SetPasswordDecryptor(decryptor);
    // A kind without password support ignores the key altogether: the password stays empty even
    // though one was sent and a decryptor is set.
    EXPECT_FALSE(image->SupportsPassword());
    EXPECT_EQ(image->Password(), "");
    EXPECT_EQ(calls, 1);

    auto noDecryptor = Make(R"({"file_name":"a.doc","copies":1,"file_type":3,"password":"enc"})");
    // Without a decryptor the result is empty; the encrypted text is never handed out in place of
    // the password.
    EXPECT_EQ(noDecryptor->Password(), "");
}

// A file can be described correctly and still have no engine to print it. The PNG carries no
// file_type, so this also covers a kind chosen by its name.
TEST(JobFileInfoFactory, KindsWithoutTheirEngineFailTheFileClearly)
{
    TPrinter printer; // the device without a back end: nothing may reach it
    for (const char* text : {R"({"file_name":"a.pdf","copies":1,"file_type":5})", R"({"file_name":"a.png","copies":1})",
                             R"({"file_name":"a.txt","copies":1,"file_type":6})"}) {
        auto info = Make(text);
        try {
            // A new table with nothing registered, so each lookup must fail with EJobNotSupported;
            // any other exception type leaves the loop and fails the test.
            TEngineTable().Create(*info, printer);
            ADD_FAILURE() << text;
        } catch (const EJobNotSupported& error) {
            EXPECT_NE(std::string(error.what()).find("not available"), std::string::npos);
        }
    }
}

} // namespace
} // namespace vlpt::test
