#ifndef PTT_BADGE_VIEW_H
#define PTT_BADGE_VIEW_H

#include <QLabel>

/* A count in a red circle, attached to a parent view and placed by its centre. An empty text
 * shows nothing. Main thread. */
class BadgeView : public QLabel {
    Q_OBJECT
public:
    explicit BadgeView(QWidget* parent);

    void setBadgeText(const QString& text);
    QString badgeText() const { return text(); }
    /* Keeps the badge's centre on that point of the parent, also when the text grows. */
    void setCenter(const QPoint& center);

private:
    void place();

    QPoint center_;
};

#endif
