#ifndef PTT_MAP_PREVIEW_H
#define PTT_MAP_PREVIEW_H

#include <QImage>
#include <QWidget>

/* A still picture of where a user is: the region of 1,000 metres around the user's position,
 * with the user's pin in the middle, a scale and the coordinates. It draws no map tiles (the
 * live map is the one-user map that a click opens); a click is reported by clicked(). */
class MapPreview : public QWidget {
    Q_OBJECT
public:
    explicit MapPreview(QWidget* parent = nullptr);

    /* Degrees. */
    void centerAt(double latitude, double longitude, const QImage& pin);
    bool hasCenter() const { return centered_; }
    double latitude() const { return latitude_; }
    double longitude() const { return longitude_; }
    /* "52.52001° N, 13.40495° E". */
    QString coordinatesText() const;

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool centered_ = false;
    bool pressed_ = false;
    double latitude_ = 0;
    double longitude_ = 0;
    QImage pin_;
};

#endif
