#ifndef PTT_TEST_CHAT_SCREEN_DOUBLE_H
#define PTT_TEST_CHAT_SCREEN_DOUBLE_H

#include <QLabel>
#include <QPointer>
#include <QTest>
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

/* A window of 800x665 (a 65-pixel bar over an 800x600 picture area) filled by a chat screen,
 * shown on the test's platform. */
struct ChatWindow {
    ChatWindow()
    {
        window.resize(800, 665);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new ChatScreenDouble(&window);
        layout->addWidget(screen);
    }
    bool show()
    {
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }

    QWidget window;
    ChatScreenDouble* screen = nullptr;
};

#endif
