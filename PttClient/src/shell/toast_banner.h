#ifndef PTT_TOAST_BANNER_H
#define PTT_TOAST_BANNER_H

#include <QWidget>

class QLabel;

/* A short notice along the top of a window: orange, white centred text (at most four lines)
 * beside the "hud-info" image, at least as high as a navigation bar. It springs in from the
 * left, stays for two seconds, leaves to the right and deletes itself. */
class ToastBanner : public QWidget {
    Q_OBJECT
public:
    static constexpr int kShownMs = 2000;
    static constexpr int kMaxLines = 4;

    /* Shows `text` over `host` (a new banner each time; earlier ones go on their way). */
    static ToastBanner* show(QWidget* host, const QString& text);

    QString text() const;
    QLabel* textLabel() const { return label_; }

Q_SIGNALS:
    /* It has left the window (just before it is deleted). */
    void finished();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ToastBanner(QWidget* host, const QString& text);
    void slideIn();
    void slideOut();

    QLabel* icon_;
    QLabel* label_;
};

#endif
