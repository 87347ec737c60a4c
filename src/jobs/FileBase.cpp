// Descriptors' password cache, the page-range rules and the common printing procedure.
#include "jobs/FileBase.h"

#include "engines/ArboPrinters.h"
#include "watch/WmiQuery.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace vlpt {

namespace {

std::string WithoutSpaces(const std::string& text)
{
    std::string result;
    for (const char c : text)
        if (c != ' ')
            result += c;
    return result;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    while (true) {
        const auto end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos)
            return parts;
        begin = end + 1;
    }
}

// A decimal integer of digits only that fits 32 bits.
std::optional<int> ReadPage(const std::string& text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::string TJobFileInfo::Password()
{
    if (!SupportsPassword() || m_encryptedPassword.empty())
        return {};
    if (m_passwordKnown)
        return m_clearPassword;
    if (!m_passwordDecryptor)
        return {};
    m_clearPassword = m_passwordDecryptor(m_encryptedPassword);
    m_passwordKnown = !m_clearPassword.empty();
    return m_clearPassword;
}

std::string TJobFileInfo::FilePath() const
{
    if (m_folder.empty())
        return m_fileName;
    if (m_folder.back() == '/')
        return m_folder + m_fileName;
    return m_folder + "/" + m_fileName;
}

bool IsValidPageRange(const std::string& range, int pageCount)
{
    for (const std::string& item : Split(WithoutSpaces(range), ',')) {
        const std::vector<std::string> parts = Split(item, '-');
        if (parts.size() == 1) {
            const auto page = ReadPage(parts[0]);
            if (!page || *page < 1 || *page > pageCount)
                return false;
        } else if (parts.size() == 2) {
            const auto first = ReadPage(parts[0]);
            const auto last = ReadPage(parts[1]);
            if (!first || !last || *first < 1 || *first > *last || *last > pageCount)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

std::vector<std::string> PageList(const std::string& range, bool manualDuplex, bool reverse, TDuplexPass pass)
{
    std::vector<std::string> pages;
    for (const std::string& item : Split(WithoutSpaces(range), ',')) {
        const auto dash = item.find('-');
        if (dash == std::string::npos) {
            pages.push_back(item);
            continue;
        }
        const auto first = ReadPage(item.substr(0, dash));
        const auto last = ReadPage(item.substr(dash + 1));
        if (!first || !last)
            continue;
        for (int page = *first; page <= *last; ++page)
            pages.push_back(std::to_string(page));
    }
    if (reverse)
        std::reverse(pages.begin(), pages.end());
    if (!manualDuplex)
        return pages;

    std::vector<std::string> half;
    // Positions count from 1: the first pass takes the even ones, the second the odd ones.
    for (std::size_t index = pass == TDuplexPass::First ? 1 : 0; index < pages.size(); index += 2)
        half.push_back(pages[index]);
    if (pass == TDuplexPass::First)
        std::reverse(half.begin(), half.end());
    return half;
}

std::string JobNameCondition(const std::string& name)
{
    std::string escaped;
    for (const char c : name) {
        if (c == '\'' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return "Document LIKE '%" + escaped + "%'";
}

TFileBase::TFileBase(std::string filePath, TPrinter& printer, TJobFileInfo& info)
    : m_manualDuplexPrompt(info.ManualDuplexPrompt())
    , m_info(info)
    , m_filePath(std::move(filePath))
    , m_printer(printer)
{
}

std::uint32_t TFileBase::Print()
{
    std::uint32_t jobId = 0;
    if (m_info.Duplexable()) {
        auto& info = static_cast<TJobFileInfoDuplexable&>(m_info);
        if (info.Range().empty())
            info.SetRange("1-" + std::to_string(PageCount()));
        else if (!IsValidPageRange(info.Range(), PageCount()))
            throw EJobInvalid(info.FileName() + ": Invalid Page Range");
        jobId = PrintPages(PageList(info.Range(), info.ManualDuplex(), info.Reverse(), TDuplexPass::First));
        if (info.ManualDuplex()) {
            if (m_manualDuplexPrompt)
                m_manualDuplexPrompt(info.DuplexMessage());
            jobId = PrintPages(PageList(info.Range(), info.ManualDuplex(), info.Reverse(), TDuplexPass::Second));
        }
    } else {
        jobId = PrintAll();
    }
    if (jobId == 0)
        jobId = FindJobId();
    return jobId;
}

std::uint32_t TFileBase::PrintAll()
{
    std::vector<std::string> pages;
    const int count = PageCount();
    for (int page = 1; page <= count; ++page)
        pages.push_back(std::to_string(page));
    return PrintPages(pages);
}

std::uint32_t TFileBase::FindJobId()
{
    const std::string name = std::filesystem::path(m_filePath).filename().string();
    std::vector<std::vector<std::string>> rows;
    try {
        rows = WmiQuery("Win32_PrintJob", {"JobId"}, JobNameCondition(name), PrinterDevice().SpoolerTimeout());
    } catch (const EWmiQuery&) {
        return 0; // the file is printed; only its job cannot be followed
    }
    if (rows.empty() || rows.back().empty())
        return 0;
    const std::string& row = rows.back().front();
    const auto equals = row.find('=');
    const std::string value = equals == std::string::npos ? std::string() : row.substr(equals + 1);
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), id);
    if (error != std::errc() || end != value.data() + value.size())
        return 0;
    return id;
}

} // namespace vlpt
