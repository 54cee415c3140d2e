// Balloon texts are shown as plain text, whatever the tray or notification service makes of markup.
#include <gtest/gtest.h>

#include <QTextDocument>
#include <QXmlStreamReader>

#include "gui/shell/TrayIcon.h"

namespace nimbora {
namespace {

TEST(TrayTextTest, NamesAreNeverReadAsMarkup) {
    const QString zws(QChar(0x200B));
    const struct {
        QString name;
        QString sent;
    } rows[] = {
        {"Music", "Music"},
        {"<b>Bold</b> & <img src=x>",
         "<" + zws + "b>Bold<" + zws + "/b> &" + zws + " <" + zws + "img src=x>"},
        {"Tom &amp; Jerry", "Tom &" + zws + "amp; Jerry"},
        {"Ünïcödé 日本", "Ünïcödé 日本"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        const QString sent = plainTrayText(row.name);
        EXPECT_EQ(sent, row.sent);
        // A label that guesses the format takes it as plain text; a notification service's markup
        // reader finds no element in it (and shows it as it is).
        EXPECT_FALSE(Qt::mightBeRichText(sent));
        QXmlStreamReader markup(QStringLiteral("<body>") + sent + QStringLiteral("</body>"));
        int elements = 0;
        while (!markup.atEnd()) {
            if (markup.readNext() == QXmlStreamReader::StartElement) ++elements;
        }
        EXPECT_EQ(elements, 1);
    }
}

}  // namespace
}  // namespace nimbora
