#ifndef PTT_IMAGE_PICKER_CONTROLLER_H
#define PTT_IMAGE_PICKER_CONTROLLER_H

#include <functional>

#include <QImage>
#include <QObject>
#include <QPointer>

#include <QFileDialog>
#include <QMessageBox>
class QWidget;

/* Receives the photo that the user chose and agreed to send. */
class ImagePickerSelectionDelegate {
public:
    virtual ~ImagePickerSelectionDelegate() = default;
    virtual void didSelectImageForSending(const QImage& image) = 0;
};

/* The photo picker of the chat screen, for one source: once a photo is chosen it asks whether
 * to send it, and hands it to the selection delegate only on Yes. The photo library is a file
 * dialog over the user's pictures; this build has no camera source. Main thread only. */
class ImagePickerController : public QObject {
    Q_OBJECT
public:
    enum SourceType { PhotoLibrary, Camera };

    explicit ImagePickerController(SourceType source, QObject* parent = nullptr);
    ~ImagePickerController() override;

    static bool isSourceTypeAvailable(SourceType source);
    SourceType sourceType() const { return source_; }

    /* Held weakly: a QObject that implements ImagePickerSelectionDelegate. */
    void setSelectionDelegate(QObject* delegate) { delegate_ = delegate; }
    QObject* selectionDelegate() const { return delegate_; }

    /* Opens the picker over `screen`'s window. */
    void present(QWidget* screen);
    bool isPresented() const;
    QFileDialog* fileDialog() const { return dialog_; }
    QMessageBox* sendPrompt() const { return prompt_; }

    /* A photo was chosen: asks, and passes the unedited picture on Yes. */
    void didFinishPickingImage(const QImage& image);
    void didCancel();
    /* The prompt shows a thumbnail of the picture, when one is given, so that the user sees
     * what would be sent. */
    void promptForSendPermission(std::function<void()> confirmed, const QImage& picture = QImage());
    static constexpr int kThumbnailSide = 160;

private:
    void dismiss();

    SourceType source_;
    QPointer<QObject> delegate_;
    QPointer<QWidget> screen_;
    QPointer<QFileDialog> dialog_;
    QPointer<QMessageBox> prompt_;
};

#endif
