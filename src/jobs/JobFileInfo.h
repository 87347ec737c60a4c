// File descriptors: one file of a print job, its kind and its options.
#pragma once

#include "jobs/EngineTable.h"

#include <chrono>
#include <functional>
#include <string>

namespace vlpt {

// Shows the duplex message and returns when the user has turned the paper.
using TManualDuplexPrompt = std::function<void(const std::string& duplexMessage)>;
// Encrypted password text → clear text (empty on failure, which was reported already).
using TPasswordDecryptor = std::function<std::string(const std::string& encrypted)>;

// How a wait for a job's helper (a converter process) ended.
enum class TJobWaitEnd { Ready, TimedOut, Abandoned };
// Calls `ready` until it returns true or `deadline` passes, letting the caller's thread serve
// others meanwhile; Abandoned when the request's connection ended first.
using TJobWaiter = std::function<TJobWaitEnd(const std::function<bool()>& ready, std::chrono::steady_clock::time_point deadline)>;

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
    // Set by the handler; unset: a plain polling wait that nothing abandons.
    const TJobWaiter& Waiter() const { return m_waiter; }
    void SetWaiter(TJobWaiter waiter) { m_waiter = std::move(waiter); }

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
    TJobWaiter m_waiter;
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

} // namespace vlpt
