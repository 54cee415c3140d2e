/*
 * The check walks the widgets under a root and, for each one that shows text, compares two sizes.
 * textRoom finds the text and the rectangle the widget leaves for it, unclipped cuts that
 * rectangle down to what the parents show, and neededSize measures the text at the resulting
 * width. A widget whose text needs more in either direction becomes one line from describe. Since
 * all of this reads live geometry, style and font, the root must be laid out before.
 */
#include "tests/gui/support/TextFit.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionToolButton>
#include <QTextDocument>
#include <QToolButton>
#include <cmath>
#include <optional>

namespace nimbora::test {

namespace {

// The text as drawn: a single '&' marks a mnemonic and is not shown, "&&" shows one '&'.
QString shownButtonText(const QString& text) {
    QString shown;
    for (int i = 0; i < text.size(); ++i) {
        // Skipping the '&' and then adding the next character unseen handles both forms: "Save &&
        // &Exit" becomes "Save & Exit". An '&' at the very end has nothing to mark and is kept.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
        shown += text[i];
    }
    return shown;
}

// The width of the button's icon as drawn: its picture at the icon size, or smaller.
int iconWidth(const QAbstractButton* button) {
    return button->icon().actualSize(button->iconSize()).width();
}

// The part of `rect` (in `widget`'s coordinates) that its parents leave visible, up to the window
// or to the viewport of a scroll area (whose contents scroll into view).
QRect unclipped(const QWidget* widget, QRect rect) {
    const QWidget* child = widget;
    for (const QWidget* parent = widget->parentWidget(); parent != nullptr && !child->isWindow();
         parent = parent->parentWidget()) {
        // A parent whose own parent is a scroll area is taken for the viewport, and the walk stops
        // before clipping to it. The contents widget inside the viewport has already clipped by
        // then.
        if (qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()) != nullptr) break;
        // The parent's rectangle in the widget's coordinates. For a widget at 10, 45 in a parent
        // of 400 x 40 it starts at -10, -45 and ends above y = 0, so nothing of the widget is
        // left.
        const QRect parentRect(widget->mapFrom(parent, QPoint(0, 0)), parent->size());
        rect &= parentRect;
        child = parent;
    }
    return rect;
}

// The size `text` needs in `font`, wrapped at `width` when `wrap`.
QSize neededSize(const QWidget* widget, const QString& text, bool rich, bool wrap, int width) {
    if (rich) {
        QTextDocument document;
        document.setDefaultFont(widget->font());
        // The document's default margin would otherwise be counted as part of the text.
        document.setDocumentMargin(0);
        document.setHtml(text);
        document.setTextWidth(wrap ? width : -1);
        // The ideal width is what the laid-out lines really use, not the width that was set.
        // Fractions are rounded up so that a text is never measured too small.
        const int needed = static_cast<int>(std::ceil(document.idealWidth()));
        return {needed, static_cast<int>(std::ceil(document.size().height()))};
    }
    const int flags = wrap ? Qt::TextWordWrap : 0;
    // The huge rectangle keeps the measurement free of any limit but the wrap width. Wrapping
    // breaks only between words, so a single word wider than the room still gives a larger width
    // and counts as cut.
    return widget->fontMetrics().boundingRect(QRect(0, 0, wrap ? width : 100000, 100000), flags, text).size();
}

// What a widget shows and where; the functions below return no value when there is no text to
// check. For buttons, text is already free of mnemonic marks, since neededSize would measure an
// '&' as a character.
struct TextRoom {
    QString text;
    bool rich = false;
    bool wrap = false;
    QRect room;  // in the widget's coordinates, before the parents' clipping
};

std::optional<TextRoom> labelRoom(const QLabel* label) {
    if (label->text().isEmpty() || !label->pixmap().isNull() || label->movie() != nullptr)
        return std::nullopt;
    // With AutoText the label decides by the text itself, so the same test is used here:
    // "<b>x</b>" is measured as HTML, "x" as plain text.
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    QRect room =
        label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    // A negative indent counts as 0. The indent is taken only from the edge the text is aligned
    // to: a frameless, left-aligned label 100 wide with margin 2 and indent 10 has 100 - 4 - 10 =
    // 86 left.
    const int indent = label->indent() > 0 ? label->indent() : 0;
    if (label->alignment() & Qt::AlignLeft) room.setLeft(room.left() + indent);
    if (label->alignment() & Qt::AlignRight) room.setRight(room.right() - indent);
    return TextRoom{label->text(), rich, label->wordWrap(), room};
}

std::optional<TextRoom> buttonRoom(const QAbstractButton* button) {
    const QString text = shownButtonText(button->text());
    if (text.isEmpty()) return std::nullopt;
    QStyle* style = button->style();
    if (const auto* box = qobject_cast<const QCheckBox*>(button)) {
        // The widget's own initStyleOption is protected, so the option is filled by hand. It gets
        // the raw text with its '&', as the style expects, while the result carries the shown
        // text.
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        option.icon = box->icon();
        option.iconSize = box->iconSize();
        QRect room = style->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
        // setLeft moves only the left edge and so narrows the room: with the contents at 20 and an
        // icon 16 wide, the text starts at 40.
        if (!box->icon().isNull()) room.setLeft(room.left() + iconWidth(box) + 4);
        return TextRoom{text, false, false, room};
    }
    if (const auto* radio = qobject_cast<const QRadioButton*>(button)) {
        QStyleOptionButton option;
        option.initFrom(radio);
        option.text = radio->text();
        option.icon = radio->icon();
        option.iconSize = radio->iconSize();
        QRect room = style->subElementRect(QStyle::SE_RadioButtonContents, &option, radio);
        if (!radio->icon().isNull()) room.setLeft(room.left() + iconWidth(radio) + 4);
        return TextRoom{text, false, false, room};
    }
    if (const auto* push = qobject_cast<const QPushButton*>(button)) {
        QStyleOptionButton option;
        option.initFrom(push);
        option.text = push->text();
        option.icon = push->icon();
        option.iconSize = push->iconSize();
        if (push->isFlat()) option.features |= QStyleOptionButton::Flat;
        if (push->menu() != nullptr) option.features |= QStyleOptionButton::HasMenu;
        QRect room = style->subElementRect(QStyle::SE_PushButtonContents, &option, push);
        if (!push->icon().isNull()) room.setLeft(room.left() + iconWidth(push) + 4);
        return TextRoom{text, false, false, room};
    }
    if (const auto* tool = qobject_cast<const QToolButton*>(button)) {
        // No text is drawn in this style, even if one is set.
        if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly) return std::nullopt;
        const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, tool);
        QRect room = tool->rect().adjusted(margin / 2, margin / 2, -margin / 2, -margin / 2);
        // Only an icon beside the text takes width from it.
        if (tool->toolButtonStyle() == Qt::ToolButtonTextBesideIcon && !tool->icon().isNull())
            room.setLeft(room.left() + iconWidth(tool) + 4);
        return TextRoom{text, false, false, room};
    }
    // Other kinds of button are not checked.
    return std::nullopt;
}

std::optional<TextRoom> textRoom(const QWidget* widget) {
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return labelRoom(label);
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return buttonRoom(button);
    return std::nullopt;
}

// Gives a line such as: QLabel title "Hello": needs 120x17, has 80x17.
QString describe(const QWidget* widget, const TextRoom& text, QSize needed, QRect room) {
    const QString name = widget->objectName().isEmpty() ? QString("(unnamed)") : widget->objectName();
    return QString("%1 %2 \"%3\": needs %4x%5, has %6x%7")
        .arg(QString::fromLatin1(widget->metaObject()->className()), name, text.text)
        .arg(needed.width())
        .arg(needed.height())
        .arg(room.width())
        .arg(room.height());
}

}  // namespace

QStringList cutTexts(QWidget* root) {
    QStringList cuts;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    // findChildren does not include the root itself.
    widgets.prepend(root);
    for (QWidget* widget : widgets) {
        // Visibility is asked relative to the root, so a widget inside a hidden parent is skipped
        // as well. The root is checked in any case.
        if (!widget->isVisibleTo(root) && widget != root) continue;
        if (widget->isWindow() && widget != root) continue;
        // Polishing applies the style's and style sheet's settings, which can change the font, so
        // it has to come before measuring.
        widget->ensurePolished();
        const std::optional<TextRoom> text = textRoom(widget);
        if (!text) continue;
        const QRect room = unclipped(widget, text->room);
        // Clipping comes first, so a wrapping text is measured at the width that can be seen.
        const QSize needed = neededSize(widget, text->text, text->rich, text->wrap, room.width());
        // An equal size still fits. An empty room is always a cut and is reported as 0x0, not with
        // the negative sizes a clipped rectangle can have.
        if (room.isEmpty() || needed.width() > room.width() || needed.height() > room.height())
            cuts << describe(widget, *text, needed, room.isEmpty() ? QRect() : room);
    }
    return cuts;
}

}  // namespace nimbora::test
