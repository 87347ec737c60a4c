// The connection check.
#include "shell/app/SiteCheck.h"

#include "messaging/JsonWriter.h"
#include "messaging/SubscriberManager.h"
#include "shell/ShellRoles.h"
#include "shell/Text.h"
#include "shell/Version.h"

#include <algorithm>

namespace vlpt {

namespace {

} // namespace

// Decides whether a page's origin gets a connection: the site lists answer first, and the prompt
// is asked just for a site they do not know. An allowed page is greeted and then handed its
// TSubscriberManager, which serves the connection from there. Each refusal is a null return, with
// nothing sent.
TSiteCheck::TSiteCheck(TSiteLists lists, ISitePrompt& prompt, const TMessagingContext& context)
    : m_lists(std::move(lists))
    , m_prompt(prompt)
    , m_context(context)
{
}

std::string TSiteCheck::Greeting()
{
    return WriteJson(TJson{{"version", ProgramVersion()}, {"connection", "CONNECTED"}});
}

std::unique_ptr<IMessageSink> TSiteCheck::Check(const std::string& origin, IConnection& connection)
{
    TSiteStatus status = TSiteStatus::Blocked;
    std::string siteKey;
    try {
        status = m_lists.CheckSite(origin);
        siteKey = AsciiLower(TSiteLists::SiteKey(origin));
    } catch (const std::exception&) {
        // An origin we cannot parse, or lists we cannot read: refused rather than asked.
        return nullptr;
    }
    if (status == TSiteStatus::Unknown)
        status = m_prompt.AskSite(siteKey).Allowed ? TSiteStatus::Allowed : TSiteStatus::Blocked;
    if (status != TSiteStatus::Allowed)
        return nullptr;
    // Sent before the dispatcher exists, so nothing the dispatcher sends can come ahead of the
    // greeting.
    connection.SendText(Greeting());
    return std::make_unique<TSubscriberManager>(m_context, connection);
}

} // namespace vlpt
