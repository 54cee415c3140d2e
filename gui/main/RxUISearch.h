// The folders page's search popup: a framed table of the hits of the search for the page's search
// text in the page's cloud folders, under the search field. The page hands it the folders' uuids
// (setRoots), shows it and calls search() with each new text; a double click opens a hit with the
// desktop's handler. The popup is 400 wide and fits its height to the hits (up to 400).
//
// Threads: the GUI thread only; the searches run on the model's thread.
#pragma once

#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>

class QCloseEvent;
class QEvent;
class QPaintEvent;

namespace Ui {
class RxUISearch;
}

namespace nimbora {

class RxUISearchModel;
struct ShellContext;

class RxUISearch : public QWidget {
    Q_OBJECT

  public:
    // Hidden; the running program's `context` answers the searches and opens the hits.
    RxUISearch(const ShellContext& context, QWidget* parent);
    ~RxUISearch() override;

    // The uuids of the folders later searches look in.
    void setRoots(const QStringList& roots);
    // Narrows the hits to `term` and searches the roots for it, ending the running search.
    void search(const QString& term);

    RxUISearchModel* model() const { return model_; }

  public slots:
    // Opens the hit of the row with the desktop's handler.
    void onResultDoubleClicked(const QModelIndex& index);
    // Fits the height to the number of hits.
    void sizeUpdate();

  protected:
    // Shows the table's tooltips as plain text (names may hold markup).
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Draws the style sheet's background.
    void paintEvent(QPaintEvent* event) override;
    // Ends the running search.
    void closeEvent(QCloseEvent* event) override;

  private:
    const ShellContext& context_;
    std::unique_ptr<Ui::RxUISearch> ui_;
    QStringList roots_;
    RxUISearchModel* model_;
};

}  // namespace nimbora
