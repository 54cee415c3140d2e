// The screenshots program.
//   gui_screenshots --list            the names of the registered pictures, one a line
//   gui_screenshots OUTDIR [NAME...]  writes OUTDIR/<name>.png for every entry (or those named);
//                                     exit 1 when one could not be made or written, or when
//                                     a visible text of one is cut (tests/gui/support/TextFit.h)
// It runs on the platform of the environment (scripts/screenshots: X under xvfb-run, with a tray);
// home, configuration, cache, runtime folder and settings are in a temporary folder.
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTest>
#include <cstdio>

#include "gui/shell/FontSubstitutes.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/GuiTestFolders.h"
#include "tests/gui/support/TextFit.h"

namespace {

using nimbora::test::Screenshot;

// How long the virtual display's tray gets to appear, and a shown window to be exposed.
constexpr int kTrayWaitMs = 10000;
constexpr int kExposeWaitMs = 10000;

bool take(const std::string& name, nimbora::test::ScreenshotMaker make, const QDir& out) {
    Screenshot shot = make();
    if (shot.widget == nullptr) {
        std::fprintf(stderr, "%s: nothing to photograph\n", name.c_str());
        return false;
    }
    if (auto* menu = qobject_cast<QMenu*>(shot.widget)) {
        menu->popup(QPoint(40, 40));
    } else {
        shot.widget->show();
    }
    if (!QTest::qWaitForWindowExposed(shot.widget, kExposeWaitMs))
        std::fprintf(stderr, "%s: window not exposed, photographed as it is\n", name.c_str());
    QApplication::processEvents();
    QPixmap picture = shot.widget->grab();
    // A shaped window (a tray balloon) is photographed within its shape; the rest is transparent.
    if (!shot.widget->mask().isEmpty() && !picture.isNull()) {
        QPixmap shaped(picture.size());
        shaped.fill(Qt::transparent);
        QPainter painter(&shaped);
        painter.setClipRegion(shot.widget->mask());
        painter.drawPixmap(0, 0, picture);
        painter.end();
        picture = shaped;
    }
    const QString path = out.filePath(QString::fromStdString(name) + ".png");
    const bool saved = !picture.isNull() && picture.save(path, "PNG");
    if (!saved) std::fprintf(stderr, "%s: could not write %s\n", name.c_str(), qPrintable(path));
    const QStringList cuts = nimbora::test::cutTexts(shot.widget);
    for (const QString& cut : cuts) std::fprintf(stderr, "%s: text cut: %s\n", name.c_str(), qPrintable(cut));
    shot.widget->hide();
    shot = Screenshot();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return saved && cuts.isEmpty();
}

}  // namespace

int main(int argc, char** argv) {
    const auto& entries = nimbora::test::screenshots();
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const auto& [name, make] : entries) std::printf("%s\n", name.c_str());
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s --list | OUTDIR [NAME...]\n", argv[0]);
        return 2;
    }
    // Qt's X platform wants a runtime folder of the user's own.
    const nimbora::test::GuiTestFolders folders("gui-screenshots",
                                                nimbora::test::GuiTestFolders::RuntimeFolder::Private);
    QApplication application(argc, argv);
    nimbora::installFontSubstitutes();

    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(".")) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    if (QGuiApplication::platformName() == "xcb") {
        const bool tray =
            QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kTrayWaitMs);
        std::printf("system tray %s\n", tray ? "available" : "not available");
    }

    int failures = 0;
    for (int i = 2; i < argc; ++i) {
        if (entries.count(argv[i]) == 0) {
            std::fprintf(stderr, "no screenshot named %s\n", argv[i]);
            ++failures;
        }
    }
    for (const auto& [name, make] : entries) {
        bool wanted = argc == 2;
        for (int i = 2; i < argc; ++i) wanted = wanted || name == argv[i];
        if (!wanted) continue;
        if (take(name, make, out)) {
            std::printf("%s.png\n", name.c_str());
        } else {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
