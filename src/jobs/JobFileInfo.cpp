// Descriptors' password cache and paths.
#include "jobs/JobFileInfo.h"

namespace vlpt {

// Decrypts a descriptor's password on demand, remembering only a non-empty result so that a failed
// decryption is tried again on the next call, and joins folder and name into the file's path.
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

} // namespace vlpt
