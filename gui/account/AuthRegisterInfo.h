// The first sign-up page of the account window: first and last name, the e-mail address, the
// password twice and a name for this computer. Every change checks all fields, marks each row
// with a check or fail mark and enables "Next >" exactly when everything is complete. The
// computer's name is required but goes nowhere. GUI thread only.
#pragma once

#include <QPixmap>
#include <QWidget>

#include "gui/bridge/RegistrationInfo.h"

class QKeyEvent;
class QPaintEvent;

namespace Ui {
class AuthRegisterInfo;
}

namespace nimbora {

class AuthRegisterInfo : public QWidget {
    Q_OBJECT

  public:
    explicit AuthRegisterInfo(QWidget* parent = nullptr);
    ~AuthRegisterInfo() override;

    AuthRegisterInfo(const AuthRegisterInfo&) = delete;
    AuthRegisterInfo& operator=(const AuthRegisterInfo&) = delete;

    // E-mail, password (as typed), an empty social type, first and last name; the rest empty or 0.
    RegistrationInfo getSignupInfo() const;

  signals:
    // Another page of the account window: 0 (back to the login page) or 2 (the second sign-up page).
    void changeWidget(int authWidgetID);

  public slots:
    void onBackButton();
    void onNextButton();
    // Marks every row and enables "Next >" when all are complete.
    void checkCompletion();

  protected:
    // Return: on to the second page when the fields are complete, else the key goes to the parent.
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    Ui::AuthRegisterInfo* ui_;
    QPixmap checkMark_;
    QPixmap failMark_;
    QPixmap noMark_;
};

}  // namespace nimbora
