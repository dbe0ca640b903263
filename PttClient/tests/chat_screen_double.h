#ifndef PTT_TEST_CHAT_SCREEN_DOUBLE_H
#define PTT_TEST_CHAT_SCREEN_DOUBLE_H

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "base_view_controller.h"
#include "image_zoom_animator.h"

/* The part of the chat screen that the preview's zoom relies on: a message list holding the
 * bubble's media view, the media view tapped last as the selected view. */
class ChatScreenDouble : public BaseViewController, public ImagePreviewFromViewControllerType {
public:
    explicit ChatScreenDouble(QWidget* parent = nullptr) : BaseViewController(parent)
    {
        list = new QWidget(this);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(list);
        media = new QLabel(list);
        media->setGeometry(40, 300, 120, 90);
        media->setStyleSheet("background: #2b6cb0");
    }
    QWidget* selectedView() const override { return selected; }
    void setSelectedView(QWidget* view) override { selected = view; }
    QWidget* containerView() const override { return list; }

    QWidget* list = nullptr;
    QLabel* media = nullptr;
    QPointer<QWidget> selected;
};

#endif
