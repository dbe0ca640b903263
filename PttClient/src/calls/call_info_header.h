#ifndef PTT_CALL_INFO_HEADER_H
#define PTT_CALL_INFO_HEADER_H

#include <QWidget>

#include "velk.h"

class QLabel;

/* The call information screen's header: the call's name, type, participant count, state and
 * running time, each a plain-text label (names come from peers and servers). loadContent
 * fills them from the call as it is now; the screen calls it on every tick. Main thread. */
class CallInfoHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 100;

    explicit CallInfoHeader(QWidget* parent = nullptr);

    void loadContent(const VelkCall& call);
    /* The localized "CallDetail_Participants" and the count, "%1 (%2)". */
    static QString participantsText(int count);

    QLabel* callName() const { return callName_; }
    QLabel* callTypeName() const { return callTypeName_; }
    QLabel* participants() const { return participants_; }
    QLabel* status() const { return status_; }
    QLabel* elapsedTime() const { return elapsedTime_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* callName_ = nullptr;
    QLabel* callTypeName_ = nullptr;
    QLabel* participants_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* elapsedTime_ = nullptr;
};

#endif
