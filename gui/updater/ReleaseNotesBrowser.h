// The release notes' view: a text browser that loads nothing and follows no link. Its document
// answers every resource it asks for (pictures, style sheets, also file:, qrc: and data:
// addresses) with nothing, or with an empty picture where a picture is wanted, so that no file is
// read and no request is made for notes that came from the network. A click on a link only emits
// anchorClicked; its receiver decides.
//
// Threads: the GUI thread only.
#pragma once

#include <QTextBrowser>
#include <QTextDocument>

namespace nimbora {

class ReleaseNotesDocument : public QTextDocument {
    Q_OBJECT

  public:
    explicit ReleaseNotesDocument(QObject* parent = nullptr) : QTextDocument(parent) {}

  protected:
    QVariant loadResource(int type, const QUrl& name) override;
};

class ReleaseNotesBrowser : public QTextBrowser {
    Q_OBJECT

  public:
    explicit ReleaseNotesBrowser(QWidget* parent = nullptr);

    QVariant loadResource(int type, const QUrl& name) override;
};

}  // namespace nimbora
