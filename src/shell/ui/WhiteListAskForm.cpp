// The permission prompt.
#include "shell/ui/WhiteListAskForm.h"

#include "shell/Identity.h"
#include "shell/ui/QtRoles.h"
#include "shell/ui/ShellPictures.h"
#include "sites/SiteLists.h"

#include <QCheckBox>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace vlpt {

namespace {

// Asks whether a site may connect and returns the choice, storing it on request. TQtSitePrompt
// builds a new TWhiteListAskForm for each question and calls Ask, which fits the site's name into
// its box through ShowSite, runs the modal loop and, with the check box ticked, passes the result
// to Remember. Remembered reports on the last Ask, so it is read after that call.
constexpr int kClientWidth = 442;
constexpr int kClientHeight = 228;
// Together with the layout's side margins this fills the client width: 408 + 2 × 17 = 442.
constexpr int kSiteWidth = 408;
constexpr int kSiteHeight = 104;
constexpr int kSitePointSize = 16;
constexpr int kSiteMinimumPointSize = 7;
// The zero-width space: invisible, but text may wrap at it. It goes only into the label's text,
// not into the stored key.
constexpr QChar kBreakOpportunity(0x200B);

} // namespace

TWhiteListAskForm::TWhiteListAskForm(const TIdentity& identity, std::filesystem::path dataFolder, QWidget* parent)
    : QDialog(parent)
    , m_identity(identity)
    , m_dataFolder(std::move(dataFolder))
{
    const QString product = QString::fromStdString(identity.ProductName);
    setObjectName(QStringLiteral("WhiteListAskForm"));
    setWindowTitle(product);
    setWindowIcon(TShellPictures::WindowIcon());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    setFixedSize(kClientWidth, kClientHeight);

    m_label1 = new QLabel(QStringLiteral("This website is trying to connect to %1").arg(product), this);
    m_label1->setObjectName(QStringLiteral("Label1"));

    m_lblSite = new QLabel(this);
    m_lblSite->setObjectName(QStringLiteral("lblSite"));
    // ShowSite measures this label before the dialog is first shown, when the layout has not yet
    // run, so the size has to be fixed here.
    m_lblSite->setFixedSize(kSiteWidth, kSiteHeight);
    m_lblSite->setWordWrap(true);
    m_lblSite->setAlignment(Qt::AlignCenter);
    // By default QLabel guesses the format and could render markup in a site's name; plain text
    // shows it literally.
    m_lblSite->setTextFormat(Qt::PlainText);
    // The label paints its Window colour only with this set. Text and background are both fixed,
    // so they contrast under a dark theme too.
    m_lblSite->setAutoFillBackground(true);
    QPalette sitePalette = m_lblSite->palette();
    sitePalette.setColor(QPalette::Window, Qt::white);
    sitePalette.setColor(QPalette::WindowText, Qt::black);
    m_lblSite->setPalette(sitePalette);
    m_lblSite->setFrameShape(QFrame::StyledPanel);
    QFont siteFont(QStringLiteral("Arial"));
    siteFont.setPointSize(kSitePointSize);
    m_lblSite->setFont(siteFont);

    m_chkRemember = new QCheckBox(QStringLiteral("Don't ask again for this site"), this);
    m_chkRemember->setObjectName(QStringLiteral("chkRemember"));

    m_btnAllow = new QPushButton(QStringLiteral("Allow"), this);
    m_btnAllow->setObjectName(QStringLiteral("btnAllow"));
    m_btnAllow->setDefault(true);
    m_btnBlock = new QPushButton(QStringLiteral("Block"), this);
    m_btnBlock->setObjectName(QStringLiteral("btnBlock"));
    // accept and reject end the exec() call in Ask, whose result becomes the answer.
    connect(m_btnAllow, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_btnBlock, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_btnAllow);
    buttons->addWidget(m_btnBlock);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(17, 12, 17, 12);
    layout->setSpacing(8);
    layout->addWidget(m_label1);
    layout->addWidget(m_lblSite);
    layout->addWidget(m_chkRemember);
    layout->addStretch();
    layout->addLayout(buttons);
}

bool TWhiteListAskForm::Ask(const std::string& siteKey)
{
    // Lowered once for both uses, so the user sees exactly the key that is stored:
    // "Example.COM:8443" becomes "example.com:8443".
    const QString key = QString::fromStdString(siteKey).toLower();
    if (key.isEmpty()) {
        ShowSite(QStringLiteral("Unknown Website"));
        // Without a key there is nothing to put on a list, so the choice is cleared and locked.
        m_chkRemember->setChecked(false);
        m_chkRemember->setEnabled(false);
    } else {
        ShowSite(key);
        m_chkRemember->setEnabled(true);
    }
    m_btnAllow->setFocus();

    // Block, Esc and the title bar's close button all end in reject.
    const bool allowed = exec() == QDialog::Accepted;
    m_remembered = m_chkRemember->isEnabled() && m_chkRemember->isChecked();
    if (m_remembered)
        Remember(allowed, key.toStdString());
    return allowed;
}

void TWhiteListAskForm::ShowSite(const QString& text)
{
    // The user decides on what this label shows, so all of it must stay visible. A host name has
    // no spaces to wrap at: zero-width spaces give it break opportunities, after its dots, dashes
    // and colon where that is enough, else after every character; a name too long for the box at
    // 16 points is shown smaller rather than cut.
    const auto withBreaks = [&text](bool anywhere) {
        QString wrappable;
        // At most one break follows each character, so twice the length is enough.
        wrappable.reserve(text.size() * 2);
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text[i];
            wrappable += c;
            // No break after the last character, nor after a high surrogate, where it would split
            // a character stored as two QChars.
            const bool between = i + 1 < text.size() && !c.isHighSurrogate();
            // For "a.b-c:80" the first variant can wrap into "a.", "b-", "c:" and "80"; the second
            // can wrap between any two characters.
            if (between && (anywhere || c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char(':')))
                wrappable += kBreakOpportunity;
        }
        return wrappable;
    };
    const QString atPunctuation = withBreaks(false);
    const QString anywhere = withBreaks(true);
    // The area QLabel leaves for text inside its frame and margin. Measuring the whole widget
    // would accept text that is then cut off.
    const QRect box = m_lblSite->contentsRect().adjusted(m_lblSite->margin(), m_lblSite->margin(),
                                                         -m_lblSite->margin(), -m_lblSite->margin());
    QFont font = m_lblSite->font();
    // Used when nothing fits even at 7 points: the font then keeps that last size, and the text
    // can wrap anywhere.
    QString shown = anywhere;
    // Size comes before tidy breaks: text that fits at 16 points by wrapping anywhere is preferred
    // to punctuation breaks at 15.
    for (int points = kSitePointSize; points >= kSiteMinimumPointSize; --points) {
        font.setPointSize(points);
        const QFontMetrics metrics(font);
        const auto fits = [&](const QString& candidate) {
            // The rectangle may outgrow the box: too many lines make it higher, and a piece
            // without a break can make it wider. Hence both checks.
            const QRect needed = metrics.boundingRect(box, Qt::TextWordWrap | Qt::AlignCenter, candidate);
            return needed.width() <= box.width() && needed.height() <= box.height();
        };
        if (fits(atPunctuation)) {
            shown = atPunctuation;
            break;
        }
        if (fits(anywhere))
            break;
    }
    m_lblSite->setFont(font);
    m_lblSite->setText(shown);
}

void TWhiteListAskForm::Remember(bool allowed, const std::string& key)
{
    try {
        TSiteLists(m_dataFolder).Append(allowed ? TSiteList::Allow : TSiteList::Block, key);
    } catch (const std::exception& failure) {
        // Caught here so that a failed write doesn't keep Ask from returning the user's answer.
        TQtMessageBoxes::Show(QString::fromStdString(m_identity.ProductName + " - Error"),
            std::string("Cannot write to Allow/Block Lists: ") + failure.what(), TMessageKind::Error,
            TMessageButtons::Ok);
    }
}

TQtSitePrompt::TQtSitePrompt(const TIdentity& identity, std::function<std::filesystem::path()> dataFolder)
    : m_identity(identity)
    , m_dataFolder(std::move(dataFolder))
{
}

TSiteAnswer TQtSitePrompt::AskSite(const std::string& site)
{
    // The folder is looked up anew for each question, so a changed folder takes effect without
    // rebuilding the prompt.
    TWhiteListAskForm form(m_identity, m_dataFolder());
    const bool allowed = form.Ask(site);
    // Remember only reports the choice; by now the form has already tried to write it to the list.
    return {.Allowed = allowed, .Remember = form.Remembered()};
}

} // namespace vlpt
