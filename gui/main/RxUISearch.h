// The folders page's search popup, as a stand-in: it takes the folders to search and the search
// term and shows nothing but an empty frame while the page shows it. The file search replaces it.
//
// Threads: the GUI thread only.
#pragma once

#include <QFrame>
#include <QString>
#include <QStringList>

namespace nimbora {

struct ShellContext;

class RxUISearch : public QFrame {
    Q_OBJECT

  public:
    // Hidden; the running program's `context` serves the searches.
    RxUISearch(const ShellContext& context, QWidget* parent);

    // The uuids of the folders later searches look in.
    void setRoots(const QStringList& roots);
    // Searches the roots for `term`.
    void search(const QString& term);

  private:
    QStringList roots_;
};

}  // namespace nimbora
