/*
 * Asks in a small fixed-size window whether a drive should be used, and reports the answer as
 * confirm or deny before closing. The constructor places the widgets and shows the question with
 * an empty name; setDrivePath then stores the full path and rebuilds the question around the
 * folder's name. The check box works apart from the answer, writing its setting as soon as it is
 * ticked.
 */
#include "gui/shell/ExternalDriveHandler.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QRect>

#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"

namespace nimbora {
namespace {

constexpr int kWidth = 500;
constexpr int kHeight = 350;

QString externalDriveText(const char* text) {
    return QCoreApplication::translate("ExternalDriveHandler", text);
}

QFont pointFont(const QFont& base, int points, bool bold = false) {
    QFont font = base;
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

}  // namespace

ExternalDriveHandler::ExternalDriveHandler(QWidget* parent)
    : QWidget(parent),
      pixmapLabel_(new QLabel(this)),
      noButton_(new QPushButton(this)),
      yesButton_(new QPushButton(this)),
      prefShowCheckBox_(new QCheckBox(this)),
      explainLabel_(new QLabel(this)) {
    setObjectName(QStringLiteral("ExternalDriveHandler"));
    // The background picture of the style sheet needs a styled background on a plain widget.
    setAttribute(Qt::WA_StyledBackground);
    // The children have fixed coordinates and no layout, so the window must not change size.
    resize(kWidth, kHeight);
    setFixedSize(kWidth, kHeight);
    setWindowIcon(QIcon(QString::fromLatin1(NimboraConstants::kAppIcon)));

    // Covers the whole window. Sibling widgets stack in the order of their creation, so this label
    // must be created before the controls that show above it.
    pixmapLabel_->setObjectName(QStringLiteral("pixmapLabel"));
    pixmapLabel_->setGeometry(0, 0, kWidth, kHeight);

    noButton_->setObjectName(QStringLiteral("noButton"));
    noButton_->setGeometry(350, 313, 61, 32);
    noButton_->setFont(pointFont(font(), 11));
    noButton_->setText(externalDriveText("No"));

    yesButton_->setObjectName(QStringLiteral("yesButton"));
    yesButton_->setGeometry(420, 313, 71, 32);
    yesButton_->setFont(pointFont(font(), 11));
    yesButton_->setText(externalDriveText("Yes!"));
    yesButton_->setDefault(true);

    prefShowCheckBox_->setObjectName(QStringLiteral("prefShowCheckBox"));
    // As wide as the room left of "No", so that its text is never cut.
    prefShowCheckBox_->setGeometry(20, 316, 325, 20);
    prefShowCheckBox_->setFont(pointFont(font(), 11));
    prefShowCheckBox_->setText(externalDriveText("Don't show this message in the future"));

    explainLabel_->setObjectName(QStringLiteral("explainLabel"));
    explainLabel_->setGeometry(20, 274, 461, 41);
    explainLabel_->setFont(pointFont(font(), 12, true));
    // Drive names come from outside: never read as rich text.
    explainLabel_->setTextFormat(Qt::PlainText);
    explainLabel_->setWordWrap(true);

    connect(yesButton_, &QPushButton::clicked, this, &ExternalDriveHandler::onYesButtonClicked);
    connect(noButton_, &QPushButton::clicked, this, &ExternalDriveHandler::onNoButtonClicked);
    connect(prefShowCheckBox_, &QCheckBox::stateChanged, this, &ExternalDriveHandler::handlePref);

    applyTexts(QString());
}

ExternalDriveHandler::~ExternalDriveHandler() = default;

void ExternalDriveHandler::setDrivePath(const QString& path) {
    drivePath_ = path;
    // The question shows just the last part of the path: "/media/ann/STICK" gives "STICK".
    applyTexts(QDir(path).dirName());
}

QString ExternalDriveHandler::drivePath() const {
    return drivePath_;
}

void ExternalDriveHandler::onYesButtonClicked() {
    // Emitted before close, since a window set to delete itself on closing must still exist while
    // directly connected slots run.
    emit confirm();
    close();
}

void ExternalDriveHandler::onNoButtonClicked() {
    emit deny();
    close();
}

void ExternalDriveHandler::handlePref(int state) {
    // Ticking stores 0 whichever button follows, or none; unticking writes nothing and leaves the
    // stored value.
    if (state == Qt::Checked)
        GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kDetectExternal), 0);
}

void ExternalDriveHandler::applyTexts(const QString& name) {
    // The question wraps within the label; a name too long for it is shortened in its middle
    // until the whole question fits.
    const QString before = QStringLiteral("Would you like to make ");
    const QString after = QStringLiteral(" zededuvi?");
    const QFontMetrics metrics(explainLabel_->font());
    // As wide as the label but far higher, so that the wrapped question is measured at its full
    // height and then compared with the label's 41 pixels.
    const QRect room(0, 0, explainLabel_->width(), kHeight);
    const auto fits = [&](const QString& shown) {
        return metrics.boundingRect(room, Qt::TextWordWrap, before + shown + after).height() <=
               explainLabel_->height();
    };
    QString shown = name;
    // Each round takes an eighth of the width and one pixel more: 400 becomes 349, then 305. The
    // extra pixel keeps small widths shrinking, so the loop ends at 0 even if nothing fits. An
    // empty name starts at 0 and skips it.
    for (int width = metrics.horizontalAdvance(name); !fits(shown) && width > 0;) {
        width -= width / 8 + 1;
        // Shortened from the full name each time, not from the last result, so that one ellipsis
        // stands in the middle.
        shown = metrics.elidedText(name, Qt::ElideMiddle, width);
    }
    explainLabel_->setText(before + shown + after);
    setWindowTitle(QStringLiteral("External Drive Detected"));
    setStyleSheet(
        QStringLiteral("#ExternalDriveHandler {background-image: url(:images/externDriveBG.png);}"));
    pixmapLabel_->setStyleSheet(QStringLiteral("background-image: url(:images/externDriveComplete.png)"));
    prefShowCheckBox_->setStyleSheet(QStringLiteral("color:white"));
    explainLabel_->setStyleSheet(QStringLiteral("color: white"));
}

}  // namespace nimbora
