// The second sign-up page of the account window: two different security questions with their
// answers and the acceptance of the licence agreement. Every change checks the page and enables
// "Sign up!" exactly when it is complete; "Sign up!" (or Return) turns the page busy and asks the
// account window to register, which reports the result back (onSignupResponse). The number sent
// for a question is its number on the service's list, which skips 7: the boxes' entries 1 to 6
// are numbers 1 to 6, entries 7 to 11 numbers 8 to 12. GUI thread only.
#pragma once

#include <QPixmap>
#include <QWidget>

#include "gui/bridge/RegistrationInfo.h"
#include "gui/shell/NimboraConstants.h"

class QKeyEvent;
class QMovie;
class QPaintEvent;
class QShowEvent;

namespace Ui {
class AuthRegisterQuestions;
}

namespace nimbora {

struct ShellContext;

class AuthRegisterQuestions : public QWidget {
    Q_OBJECT

  public:
    // `context` (it opens the licence page) outlives the page.
    explicit AuthRegisterQuestions(const ShellContext& context, QWidget* parent = nullptr);
    ~AuthRegisterQuestions() override;

    AuthRegisterQuestions(const AuthRegisterQuestions&) = delete;
    AuthRegisterQuestions& operator=(const AuthRegisterQuestions&) = delete;

    // The number sent for entry `index` of a question box; 0 for the prompt (index 0) and for an
    // index outside the list.
    static int questionNumber(int index);

    // Question 1 and 2 (their numbers), answer 1 and 2; the rest empty.
    RegistrationInfo getSignupAnswers() const;
    // Ready (true) or busy (false: inputs disabled, the loading animation running). The licence
    // link stays usable; "Sign up!" is enabled again only when the page is complete.
    void setControlsEnabled(bool enable);

  signals:
    // Another page of the account window: 1 (back to the first sign-up page).
    void changeWidget(int authWidgetID);
    // Register with the data of both sign-up pages.
    void signupAttemptSignal();

  public slots:
    void onBackButton();
    void onSignupButton();
    void onEulaButton();
    // Marks the questions and answers and enables "Sign up!" when the page is complete.
    void checkCompletion();
    // Ready again, with the text of `result` under the inputs.
    void onSignupResponse(NimboraConstants::AuthResults result);

  protected:
    void showEvent(QShowEvent* event) override;
    // Return: does what "Sign up!" does when the page is complete, else the key goes to the parent.
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    // Whether the two chosen questions differ; shows the message and the fail marks when not.
    bool checkQuestionsDiffer();

    const ShellContext& context_;
    Ui::AuthRegisterQuestions* ui_;
    QMovie* loadingAnim_;  // owned
    QPixmap checkMark_;
    QPixmap failMark_;
    QPixmap noMark_;
    bool complete_ = false;  // the last checkCompletion's outcome
    bool busy_ = false;      // between "Sign up!" and the result
};

}  // namespace nimbora
