/*
 * Composes the share page's texts in the user's language, packs them into percent-encoded queries
 * and parses the result as a strict URL. The three address builders share this path and differ in
 * host, keys and wording. isPortalLink stands apart: it compares a finished link with the
 * configured portal host.
 */
#include "gui/main/ShareUrls.h"

#include <QCoreApplication>
#include <QStringList>
#include <initializer_list>
#include <utility>

#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellBuildSettings.h"

namespace nimbora {
namespace {

using QueryItem = std::pair<const char*, QString>;

QString translated(const char* text) {
    return QCoreApplication::translate("ReduxUIShareWidget", text);
}

// "key=value&..." with every value percent-encoded (nothing but letters, digits and "-._~" stays).
QString encodedQuery(std::initializer_list<QueryItem> items) {
    // Keys go in unencoded and so must be plain ASCII; the value "A&B" under "name" becomes
    // "name=A%26B".
    QStringList pairs;
    for (const auto& [key, value] : items)
        pairs.append(QLatin1String(key) + QLatin1Char('=') +
                     QString::fromLatin1(QUrl::toPercentEncoding(value)));
    return pairs.join(QLatin1Char('&'));
}

// Strict parsing gives an invalid URL for malformed text, where Qt's default mode would try to
// repair it.
QUrl strictUrl(const QString& text) {
    return QUrl(text, QUrl::StrictMode);
}

}  // namespace

QUrl shareMailUrl(const QString& sender, const QString& folder, const QString& link) {
    // One arg call fills both markers, so a sender's name that itself holds "%2" is not filled
    // with the folder.
    const QString headline = translated("%1 has shared '%2' with you using Nimbora!").arg(sender, folder);
    // The headline is both the subject and the body's first line. The link's arg applies to the
    // second text alone, so a "%1" in a folder's name stays as it is.
    const QString body =
        headline +
        translated(
            "\nClick on the link below for instructions on how to access the folder: \n\n%1\n\nEnjoy!\n"
            "- The Nimbora Team")
            .arg(link);
    return strictUrl(QStringLiteral("mailto:?") + encodedQuery({{"subject", headline}, {"body", body}}));
}

QUrl facebookShareUrl(const QString& folder, const QString& link) {
    const QString query = encodedQuery({
        {"app_id", QString::fromLatin1(shell_settings::kFacebookAppId)},
        {"name", translated("Link to instantly access '%1'").arg(folder)},
        {"link", link},
        {"redirect_uri", QString::fromLatin1(shell_settings::kWebHomePage)},
        {"description",
         translated("Click on the link above to instantly access %1 via Nimbora!").arg(folder)},
        {"picture", QString::fromLatin1(shell_settings::kShareIconUrl)},
    });
    return strictUrl(QStringLiteral("https://") + QLatin1String(shell_settings::kFacebookHost) +
                     QStringLiteral("/dialog/send?") + query);
}

QUrl twitterShareUrl(const QString& folder, const QString& link) {
    // The form's own address ends with an empty parameter.
    const QString query = encodedQuery(
        {{"url", link}, {"text", translated("Nimbora link to instantly access '%1'!").arg(folder)}});
    return strictUrl(QStringLiteral("https://") + QLatin1String(shell_settings::kTwitterHost) +
                     QStringLiteral("/intent/tweet?") + query + QLatin1Char('&'));
}

bool isPortalLink(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return false;
    // A port counts when the link writes one out: "host:443" does not equal a portal constant of
    // "host".
    QString authority = url.host();
    if (url.port() != -1) authority += QLatin1Char(':') + QString::number(url.port());
    return authority.compare(NimboraConstants::host(NimboraConstants::HostRole::Portal),
                             Qt::CaseInsensitive) == 0;
}

}  // namespace nimbora
