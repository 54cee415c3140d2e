// The window that offers to cloudify a newly attached drive: a picture, the question "Would you
// like to make <name> zededuvi?" (the drive's folder name, shown as plain text), "Yes!" and "No",
// and a check box that turns the offer off for the future (setting DetectExternal = 0, written as
// soon as the box is ticked; unticking writes nothing). "Yes!" emits confirm and "No" emits deny,
// each then closes the window; closing it otherwise emits neither. The window does not act on
// the answer: whoever shows it connects confirm.
//
// Threads: the GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace nimbora {

class ExternalDriveHandler : public QWidget {
    Q_OBJECT

  public:
    // A top-level window when `parent` is null; it asks about no drive until setDrivePath.
    explicit ExternalDriveHandler(QWidget* parent = nullptr);
    ~ExternalDriveHandler() override;

    // The drive this window asks about; its last path component names it in the question (empty
    // for a root).
    void setDrivePath(const QString& path);
    QString drivePath() const;

  signals:
    void confirm();
    void deny();

  public slots:
    void onYesButtonClicked();
    void onNoButtonClicked();
    // `state` is the check box's Qt::CheckState.
    void handlePref(int state);

  private:
    void applyTexts(const QString& name);

    QString drivePath_;
    QLabel* pixmapLabel_;
    QPushButton* noButton_;
    QPushButton* yesButton_;
    QCheckBox* prefShowCheckBox_;
    QLabel* explainLabel_;
};

}  // namespace nimbora
