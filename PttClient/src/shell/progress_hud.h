#ifndef PTT_PROGRESS_HUD_H
#define PTT_PROGRESS_HUD_H

#include <QWidget>

class QLabel;
class QProgressBar;

/* A progress overlay: a dark box with a busy indicator and a caption over the whole of its
 * parent, which it follows in size; it takes the clicks meant for what is below. */
class ProgressHud : public QWidget {
    Q_OBJECT
public:
    explicit ProgressHud(QWidget* parent);

    void showWithCaption(const QString& caption);
    QString caption() const;
    QLabel* captionLabel() const { return caption_; }
    QProgressBar* indicator() const { return indicator_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* caption_;
    QProgressBar* indicator_;
};

#endif
