// The screenshots' fit check (tests/gui/support/TextFit.h) finds the texts a widget cuts, and only
// those.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <functional>

#include "tests/gui/support/TextFit.h"

namespace nimbora::test {
namespace {

constexpr char kSentence[] = "Drop any folder in here to make it yours";

// A 400 x 200 window with one widget of the case in it, at 10, 10.
struct FitCase {
    // Shown with a failed check, to tell which case it was.
    const char* name;
    // Builds the widget as a child of the given window, which then owns it.
    std::function<QWidget*(QWidget*)> make;
    // Whether exactly one cut is expected, or none.
    bool cut;
};

QLabel* label(QWidget* parent, const QString& text, QSize size, bool wrap) {
    auto* made = new QLabel(text, parent);
    made->setWordWrap(wrap);
    made->setGeometry(QRect(QPoint(10, 10), size));
    return made;
}

// The bare advance of the text on one line, without any margin, indicator or padding.
int textWidth(const QWidget& widget, const QString& text) {
    return widget.fontMetrics().horizontalAdvance(text);
}

TEST(TextFitTest, FindsTheTextsThatAreCut) {
    QWidget probe;
    const int sentence = textWidth(probe, kSentence);
    const int line = probe.fontMetrics().height();
    const FitCase cases[] = {
        {"label wide enough",
         [&](QWidget* w) {
             // 262 x 20: a little more than needed both ways.
             return label(w, kSentence, {sentence + 2, line + 4}, false);
         },
         false},
        {"label too narrow",
         [&](QWidget* w) {
             return label(w, kSentence, {sentence / 2, line + 4}, false);
         },
         true},
        {"label too low",
         [&](QWidget* w) {
             // The width is enough, so only the height, 8 for a line of 16, can cause the cut.
             return label(w, kSentence, {sentence + 2, line / 2}, false);
         },
         true},
        {"wrapped label with room for its lines",
         [&](QWidget* w) {
             // At a width of 150 the 260 of text takes two or three lines, at most 48 of the 64
             // available.
             return label(w, kSentence, {sentence / 2 + 20, 4 * line}, true);
         },
         false},
        {"wrapped label with room for one line",
         [&](QWidget* w) {
             // The same width but a height of 18: one line fits, and the sentence needs at least
             // two.
             return label(w, kSentence, {sentence / 2 + 20, line + 2}, true);
         },
         true},
        {"rich text label too narrow",
         [&](QWidget* w) {
             // The tag makes the label treat its text as rich, which sends it through the
             // QTextDocument measurement.
             return label(w, QString("<b>%1</b>").arg(kSentence), {sentence / 2, line + 4}, false);
         },
         true},
        {"check box below the bottom of its group box",
         [&](QWidget* w) {
             auto* group = new QGroupBox("Miscellaneous", w);
             group->setGeometry(0, 0, 400, 40);
             auto* box = new QCheckBox(kSentence, group);
             // The box has its full preferred size, so only clipping by its parent can cut it: it
             // starts at 45 in a group box 40 high. The group box's own title is not checked, as
             // it is neither a label nor a button.
             box->setGeometry(10, 45, box->sizeHint().width(), box->sizeHint().height());
             return box;
         },
         true},
        {"check box wide enough",
         [&](QWidget* w) {
             auto* box = new QCheckBox(kSentence, w);
             box->setGeometry(10, 10, box->sizeHint().width(), box->sizeHint().height());
             return box;
         },
         false},
        {"check box too narrow",
         [&](QWidget* w) {
             auto* box = new QCheckBox(kSentence, w);
             // As wide as the bare sentence, but the indicator takes part of that, so the text no
             // longer fits.
             box->setGeometry(10, 10, sentence, box->sizeHint().height());
             return box;
         },
         true},
        {"radio button too narrow",
         [&](QWidget* w) {
             auto* radio = new QRadioButton(kSentence, w);
             radio->setGeometry(10, 10, sentence / 2, radio->sizeHint().height());
             return radio;
         },
         true},
        {"push button wide enough",
         [&](QWidget* w) {
             // The mark in front is not drawn and must not add to the measured width.
             auto* button = new QPushButton(QString("&") + kSentence, w);
             button->setGeometry(QRect(QPoint(10, 10), button->sizeHint()));
             return button;
         },
         false},
        {"push button too narrow",
         [&](QWidget* w) {
             auto* button = new QPushButton(kSentence, w);
             button->setGeometry(10, 10, sentence / 2, button->sizeHint().height());
             return button;
         },
         true},
    };
    for (const FitCase& fit : cases) {
        SCOPED_TRACE(fit.name);
        // A new window for each case; its children are deleted with it at the end of the round.
        QWidget window;
        window.resize(400, 200);
        fit.make(&window);
        // A hidden widget shows nothing, so it cuts nothing.
        auto* hidden = new QWidget(&window);
        // Hidden explicitly, so that showing the window leaves it hidden. The label inside is not
        // hidden itself and at 5 x 5 is far too small: if the check looked only at the label's own
        // flag, every case would report one cut too many.
        hidden->hide();
        label(hidden, kSentence, {5, 5}, false);
        window.show();
        const QStringList cuts = cutTexts(&window);
        // On a mismatch the reported lines are printed, with the sizes needed and available.
        EXPECT_EQ(cuts.size(), fit.cut ? 1 : 0) << cuts.join('\n').toStdString();
    }
}

}  // namespace
}  // namespace nimbora::test
