// File descriptors' common base and the base of every printing engine with the common printing procedure.
#pragma once

#include "jobs/CustomPaperSize.h"
#include "jobs/EngineTable.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlpt {

class TFileBase;
class TPrinter;

// Shows the duplex message and returns when the user has turned the paper.
using TManualDuplexPrompt = std::function<void(const std::string& duplexMessage)>;
// Encrypted password text → clear text (empty on failure, which was reported already).
using TPasswordDecryptor = std::function<std::string(const std::string& encrypted)>;

// One file of a print job: its name, its folder once written, its copies and its kind's options.
// Created by the container parser, used by the one thread that handles the job.
class TJobFileInfo {
public:
    virtual ~TJobFileInfo() = default;

    virtual bool SupportsPassword() const { return false; }
    // Whether the kind has a page range, manual duplex and reverse order.
    virtual bool Duplexable() const { return false; }
    // The clear password: decrypted at most once (when a decryptor is set), then kept. Empty when
    // the kind takes no password or none was sent.
    virtual std::string Password();
    // The kind, by which the engine table finds the file's engine.
    virtual TFileKind Kind() const = 0;

    const TManualDuplexPrompt& ManualDuplexPrompt() const { return m_manualDuplexPrompt; }
    void SetManualDuplexPrompt(TManualDuplexPrompt prompt) { m_manualDuplexPrompt = std::move(prompt); }
    void SetPasswordDecryptor(TPasswordDecryptor decryptor) { m_passwordDecryptor = std::move(decryptor); }

    // The job folder followed by one "/" once the file has been written; empty before.
    const std::string& Folder() const { return m_folder; }
    void SetFolder(std::string folder) { m_folder = std::move(folder); }
    const std::string& FileName() const { return m_fileName; }
    void SetFileName(std::string name) { m_fileName = std::move(name); }
    int Copies() const { return m_copies; }
    void SetCopies(int copies) { m_copies = copies; }
    const std::string& EncryptedPassword() const { return m_encryptedPassword; }
    void SetEncryptedPassword(std::string text) { m_encryptedPassword = std::move(text); }

    // Folder and file name joined with exactly one "/".
    std::string FilePath() const;

private:
    TManualDuplexPrompt m_manualDuplexPrompt;
    TPasswordDecryptor m_passwordDecryptor;
    std::string m_clearPassword;
    bool m_passwordKnown = false;
    std::string m_folder;
    std::string m_fileName;
    int m_copies = 1;
    std::string m_encryptedPassword;
};

// The kinds that print page by page: a page range, manual duplex, its message and reverse order.
class TJobFileInfoDuplexable : public TJobFileInfo {
public:
    bool Duplexable() const override { return true; }

    const std::string& Range() const { return m_range; }
    void SetRange(std::string range) { m_range = std::move(range); }
    bool ManualDuplex() const { return m_manualDuplex; }
    void SetManualDuplex(bool on) { m_manualDuplex = on; }
    const std::string& DuplexMessage() const { return m_duplexMessage; }
    void SetDuplexMessage(std::string text) { m_duplexMessage = std::move(text); }
    bool Reverse() const { return m_reverse; }
    void SetReverse(bool on) { m_reverse = on; }

private:
    std::string m_range;
    bool m_manualDuplex = false;
    std::string m_duplexMessage;
    bool m_reverse = false;
};

// A file kind whose engine is not available in this build; the file fails with this text.
class EJobNotSupported : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which pages of a manual duplex file a pass prints.
enum class TDuplexPass { First, Second };

// The page-range syntax: items "n" or "a-b" separated by ",", spaces ignored, every page within
// 1..pageCount and a ≤ b.
bool IsValidPageRange(const std::string& range, int pageCount);

// The page numbers (as text) of `range` in print order: reversed when `reverse`; with
// `manualDuplex`, the first pass takes the 2nd, 4th, ... entries in reverse order and the second
// pass the 1st, 3rd, ... in order.
std::vector<std::string> PageList(const std::string& range, bool manualDuplex, bool reverse, TDuplexPass pass);

// The WQL condition that finds spooler jobs whose document name contains `name`.
std::string JobNameCondition(const std::string& name);

// The base of every printing engine: one file, one printing (both passes of manual duplex).
// Main thread only (the printer device is). Created by a descriptor and freed by the printer
// target that asked for it once Print has returned.
class TFileBase {
public:
    // `printer` and `info` are not owned and outlive the engine.
    TFileBase(std::string filePath, TPrinter& printer, TJobFileInfo& info);
    virtual ~TFileBase() = default;
    TFileBase(const TFileBase&) = delete;
    TFileBase& operator=(const TFileBase&) = delete;

    // The common printing procedure: page range, manual duplex passes with the prompt between
    // them, and the spooler lookup when the engine knows no job id. Returns the job id (0: none
    // known). Throws EJobInvalid "<file>: Invalid Page Range" and whatever the engine throws.
    std::uint32_t Print();

    // Prints the whole file; the base prints pages 1 to PageCount through PrintPages.
    virtual std::uint32_t PrintAll();
    // Prints the listed pages (numbers as text) in list order.
    virtual std::uint32_t PrintPages(const std::vector<std::string>& pages) = 0;
    virtual int PageCount() = 0;

    const std::optional<TCustomPaperSize>& CustomPaperSize() const { return m_customPaperSize; }
    void SetCustomPaperSize(std::optional<TCustomPaperSize> size) { m_customPaperSize = std::move(size); }

    const std::string& FilePath() const { return m_filePath; }
    TPrinter& PrinterDevice() const { return m_printer; }
    TJobFileInfo& Info() const { return m_info; }

protected:
    // The spooler job id of the last job whose document name contains the file's name, 0 when
    // none is found. Replaceable for engines that know better.
    virtual std::uint32_t FindJobId();

private:
    TManualDuplexPrompt m_manualDuplexPrompt;
    TJobFileInfo& m_info;
    std::string m_filePath;
    TPrinter& m_printer;
    std::optional<TCustomPaperSize> m_customPaperSize;
};

} // namespace vlpt
