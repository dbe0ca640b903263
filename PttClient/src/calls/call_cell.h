#ifndef PTT_CALL_CELL_H
#define PTT_CALL_CELL_H

#include "callable_cell.h"

class NamedImageView;
class QLabel;
class QProgressBar;
class QToolButton;

/* The row of one current call: its name, type, number of participants and state, a panel
 * coloured after the floor, and the buttons to hang up, to open the call's information and
 * to open the conversation. Three kinds share the class, by reuse identifier: "CallCell" (an
 * ordinary row), "CallCallingCell" (still calling: with an activity indicator) and
 * "CallActiveCell" (the active call: taller, with the large panels). Main thread. */
class CallCell : public CallableCell {
    Q_OBJECT
public:
    static constexpr const char* kNormalIdentifier = "CallCell";
    static constexpr const char* kCallingIdentifier = "CallCallingCell";
    static constexpr const char* kActiveIdentifier = "CallActiveCell";
    static constexpr int kHeight = 60;
    static constexpr int kActiveHeight = 115;

    explicit CallCell(const QString& reuseIdentifier, QWidget* parent = nullptr);

    void loadContent(const VelkCall& call);
    void decorateCellFromCall(const VelkCall& call);
    void decorateCellAsNormal();
    void decorateCellAsGranted();
    void decorateCellAsTaken();
    void decorateCellAsFloorDeny();
    void callButtonsHidden(bool hidden);
    /* "<base>-large" on the active row, "<base>-small" on the others. */
    QString callButtonBackgroundImage(const QString& baseName) const;
    bool isCellActive() const { return callActivityButton_ != nullptr; }

    void callInfo();
    void sendText();

    const VelkContact& peer() const { return peer_; }
    const QByteArray& callId() const { return callId_; }
    NamedImageView* callBackgroundView() const { return callBackgroundView_; }
    QLabel* callName() const { return callName_; }
    QLabel* callTypeName() const { return callTypeName_; }
    QLabel* participantsLabel() const { return participantsLabel_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QToolButton* imButton() const { return imButton_; }
    QToolButton* infoButton() const { return infoButton_; }
    QToolButton* finishCallButton() const { return finishCallButton_; }
    QToolButton* callActivityButton() const { return callActivityButton_; }
    QProgressBar* callingIndicator() const { return callingIndicator_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void build();
    void decorate(const QString& panel, const QColor& statusColor);

    VelkContact peer_;
    QByteArray callId_;
    QWidget* content_ = nullptr;
    NamedImageView* callBackgroundView_ = nullptr;
    QLabel* callName_ = nullptr;
    QLabel* callTypeName_ = nullptr;
    QLabel* participantsLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QToolButton* imButton_ = nullptr;
    QToolButton* infoButton_ = nullptr;
    QToolButton* finishCallButton_ = nullptr;
    QToolButton* callActivityButton_ = nullptr;
    QProgressBar* callingIndicator_ = nullptr;
};

#endif
