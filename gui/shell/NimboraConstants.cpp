/*
 * Resolves a host role to a host name and builds HTTPS addresses from it. webAddress asks host()
 * on each call, which reads the environment or asks the core; nothing is cached here.
 */
#include "gui/shell/NimboraConstants.h"

#include <QByteArray>
#include <QtGlobal>

#include "core/facade/DeploymentSettings.h"

namespace nimbora::NimboraConstants {
namespace {

QString hostFromEnvironment(const char* variable, const char* fallback) {
    const QString value = qEnvironmentVariable(variable);
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

}  // namespace

QString host(HostRole role) {
    switch (role) {
        case HostRole::WebSite:
            return hostFromEnvironment(kWebHostVariable, kDefaultWebHost);
        case HostRole::Portal:
            return QString::fromStdString(portalHost());
        case HostRole::Support:
            return hostFromEnvironment(kSupportHostVariable, kDefaultSupportHost);
        case HostRole::Distribution:
            return hostFromEnvironment(kDistHostVariable, kDefaultDistHost);
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return QString();
}

QUrl webAddress(const WebPage& page, const QString& value) {
    // The path goes in unencoded because it may hold the start of a query; only the value is
    // encoded, so "a@b" becomes "a%40b".
    const QString text = QStringLiteral("https://") + host(page.role) + QString::fromLatin1(page.path) +
                         QString::fromLatin1(QUrl::toPercentEncoding(value));
    return QUrl(text, QUrl::StrictMode);
}

QString supportAccountOwner() {
    // The qualification is needed: the bare name would find this very function and recurse without
    // end.
    return QString::fromStdString(nimbora::supportAccountOwner());
}

}  // namespace nimbora::NimboraConstants
