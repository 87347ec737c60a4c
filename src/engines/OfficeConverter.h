// Documents of office applications turned into PDF by LibreOffice, run as a bounded child process.
#pragma once

#include "jobs/JobFileInfo.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace vlpt {

struct TLimits;

// The converter program cannot be started.
class EOfficeMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The document could not be converted; the text says why.
class EOfficeFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The LibreOffice module whose PDF export a password-protected document needs.
enum class TOfficeModule { Writer, Calc };

struct TOfficeSettings {
    // The converter: a name looked up in PATH or a path. VLPT_SOFFICE replaces it (tests run a
    // stand-in that misbehaves).
    std::string Program = "soffice";
    std::chrono::seconds Timeout{120};

    static TOfficeSettings FromLimits(const TLimits& limits);
};

// One conversion in a private folder of its own, removed with the converter. Any one thread.
class TOfficeConverter {
public:
    // The folder is made inside `workFolder` (the job's folder), mode 0700. Throws EOfficeFailed
    // when it cannot be made.
    TOfficeConverter(TOfficeSettings settings, const std::string& workFolder);
    ~TOfficeConverter();
    TOfficeConverter(const TOfficeConverter&) = delete;
    TOfficeConverter& operator=(const TOfficeConverter&) = delete;

    // Converts `source` to PDF and returns the PDF's path (inside the private folder). LibreOffice
    // runs with a profile of its own in its own process group; it is waited for through `waiter`
    // (unset: a plain polling wait) and killed with everything it started when the time limit
    // passes or the waiter reports the request abandoned. A non-empty `password` opens the
    // document through LibreOffice's scripting bridge (its command line takes none); the password
    // reaches it on a pipe, never on a command line. Throws EOfficeMissing when the program cannot
    // be started and EOfficeFailed with the reason when nothing was converted.
    std::string Convert(const std::string& source, TOfficeModule module, const std::string& password,
                        const TJobWaiter& waiter);

private:
    TOfficeSettings m_settings;
    std::string m_folder;
};

} // namespace vlpt
