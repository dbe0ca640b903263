#ifndef PTT_TALK_BUTTON_H
#define PTT_TALK_BUTTON_H

#include <QAbstractButton>
#include <QString>

/* A push-to-talk button: held by the mouse or by Space (pressed() on the press, released()
 * on the release; a key's auto-repeat is no new press). It shows the floor state on its
 * held-down look: granted and deny only while it is down, normal in both looks. A pre-empting
 * button (the emergency one) has its own images. */
class TalkButton : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(int floorState READ floorState WRITE setFloorState)
    Q_PROPERTY(bool canPreempt READ canPreempt WRITE setCanPreempt)
public:
    enum FloorState { Normal = 0, Granted = 1, Deny = 2 };

    explicit TalkButton(QWidget* parent = nullptr);

    int floorState() const { return floorState_; }
    /* Stores the state, logs it and sets the images of that state. */
    void setFloorState(int state);
    bool canPreempt() const { return canPreempt_; }
    void setCanPreempt(bool canPreempt);

    /* The named images the button shows when up (normal) or held down (highlighted). */
    QString backgroundImageName(bool highlighted) const;
    QString iconImageName(bool highlighted) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Look {
        QString background;
        QString icon;
    };
    void setLook(const Look& look, bool normal, bool highlighted);

    int floorState_ = Normal;
    bool canPreempt_ = false;
    Look normal_;
    Look highlighted_;
};

#endif
