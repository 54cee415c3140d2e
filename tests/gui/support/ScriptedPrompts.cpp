/*
 * Both kinds of answer wait in one deque of variants: answer and choose add at the back, ask and
 * choosePaths take from the front. Each request is recorded before the queue is looked at, so
 * unexpected ones are listed too.
 */
#include "tests/gui/support/ScriptedPrompts.h"

#include <gtest/gtest.h>

namespace nimbora::test {

ScriptedPrompts::~ScriptedPrompts() {
    if (!answers_.empty()) ADD_FAILURE() << answers_.size() << " queued prompt answer(s) never asked for";
}

void ScriptedPrompts::answer(QMessageBox::StandardButton button) {
    answers_.emplace_back(button);
}

void ScriptedPrompts::choose(const QStringList& paths) {
    answers_.emplace_back(paths);
}

QMessageBox::StandardButton ScriptedPrompts::ask(const MessageRequest& request) {
    messages_.append(request);
    // An answer of the wrong kind is not removed; it stays at the front for the next request of
    // its own kind, or for the destructor to report.
    if (answers_.empty() || !std::holds_alternative<QMessageBox::StandardButton>(answers_.front())) {
        ADD_FAILURE() << "unexpected message box \"" << request.title.toStdString() << "\": \""
                      << request.text.toStdString() << "\"";
        return QMessageBox::NoButton;
    }
    const auto button = std::get<QMessageBox::StandardButton>(answers_.front());
    answers_.pop_front();
    return button;
}

QStringList ScriptedPrompts::choosePaths(const FileRequest& request) {
    fileRequests_.append(request);
    if (answers_.empty() || !std::holds_alternative<QStringList>(answers_.front())) {
        ADD_FAILURE() << "unexpected chooser \"" << request.caption.toStdString() << "\" in \""
                      << request.folder.toStdString() << "\"";
        return {};
    }
    // Copied out first, because pop_front destroys the element.
    QStringList paths = std::get<QStringList>(answers_.front());
    answers_.pop_front();
    return paths;
}

}  // namespace nimbora::test
