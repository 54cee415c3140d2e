// The small framed panel a page lays over itself: three pages of help text, each with a CLOSE
// button (0 storage, 1 sharing, 2 sync folders), and a page with one line into which the user
// pastes a share link (3). The creator makes it a child of its page, positions it, picks the page
// with setPage, shows it and listens to closeSignal (and, for the paste page, shareLinkSignal).
//
// Every close of the panel, by one of its buttons or by its creator, emits closeSignal; a creator
// that deletes the panel in reaction must let the close finish first (deleteLater).
//
// Threads: the GUI thread only.
#pragma once

#include <QStackedWidget>
#include <QString>
#include <memory>

class QCloseEvent;

namespace Ui {
class RxUIDialogStack;
}

namespace nimbora {

class RxUIDialogStack : public QStackedWidget {
    Q_OBJECT

  public:
    // Built hidden, showing page 0.
    explicit RxUIDialogStack(QWidget* parent = nullptr);
    ~RxUIDialogStack() override;

    // Makes page 0 to 3 current; any other value is ignored.
    void setPage(int page);

  signals:
    // Emitted at every close, after shareLinkSignal when "Paste!" closed the panel.
    void closeSignal();
    // The text of the paste line, as typed.
    void shareLinkSignal(QString link);

  public slots:
    // Emits shareLinkSignal with the paste line's text, then closes the panel.
    void onShareLinkInput();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    std::unique_ptr<Ui::RxUIDialogStack> ui_;
};

}  // namespace nimbora
