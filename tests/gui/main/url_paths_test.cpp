/*
 * Checks how URLs become local paths, singly and as a list: a file URL is percent-decoded, a web
 * URL or one without a scheme gives an empty path, and the list form leaves those out, keeping the
 * order.
 */
#include <gtest/gtest.h>

#include "gui/main/UrlPaths.h"

namespace {

TEST(UrlPathsTest, OnlyFileUrlsGiveAPathAndTheyKeepTheirLeadingSlash) {
    const struct {
        QUrl url;
        QString path;
    } cases[] = {
        {QUrl::fromLocalFile("/home/me/a.txt"), "/home/me/a.txt"},
        {QUrl("file:///home/me/My%20Music"), "/home/me/My Music"},
        {QUrl("https://www.example.org/home/me"), ""},
        {QUrl("home/me"), ""},
    };
    QList<QUrl> urls;
    QStringList paths;
    for (const auto& c : cases) {
        EXPECT_EQ(nimbora::localPathOfUrl(c.url), c.path) << c.url.toString().toStdString();
        urls.append(c.url);
        if (!c.path.isEmpty()) paths.append(c.path);
    }
    EXPECT_EQ(nimbora::localPathsOfUrls(urls), paths);
}

}  // namespace
