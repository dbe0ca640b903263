#ifndef PTT_NAMED_IMAGE_H
#define PTT_NAMED_IMAGE_H

#include <QImage>
#include <QString>
#include <QWidget>

/* The named image ":/images/<name>" drawn at `size` (stretched, as a resizable panel is);
 * a null image for an unknown name. */
QImage namedImage(const QString& name, const QSize& size);

/* A widget that shows one named image over its whole area. */
class NamedImageView : public QWidget {
    Q_OBJECT
public:
    explicit NamedImageView(QWidget* parent = nullptr);
    QString imageName() const { return name_; }
    void setImageName(const QString& name);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
};

#endif
