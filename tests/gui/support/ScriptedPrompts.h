// UserPrompts for the GUI's tests: answers every box and chooser from one queue, in the order the
// answers were queued, and records every request. A request with no answer queued, or with an
// answer of the other kind next, fails the current test (ADD_FAILURE) and is answered as if
// cancelled (NoButton, no path). Answers still queued when the object goes fail the test too.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <deque>
#include <variant>

#include "gui/shell/UserPrompts.h"

namespace nimbora::test {

class ScriptedPrompts : public UserPrompts {
  public:
    ScriptedPrompts() = default;
    ~ScriptedPrompts() override;

    // The answer to the next message box.
    void answer(QMessageBox::StandardButton button);
    // The answer to the next chooser; empty: cancelled.
    void choose(const QStringList& paths);

    QMessageBox::StandardButton ask(const MessageRequest& request) override;
    QStringList choosePaths(const FileRequest& request) override;

    // Every request so far, in order.
    const QList<MessageRequest>& messages() const { return messages_; }
    const QList<FileRequest>& fileRequests() const { return fileRequests_; }
    int queuedAnswers() const { return static_cast<int>(answers_.size()); }

  private:
    std::deque<std::variant<QMessageBox::StandardButton, QStringList>> answers_;
    QList<MessageRequest> messages_;
    QList<FileRequest> fileRequests_;
};

}  // namespace nimbora::test
