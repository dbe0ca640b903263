#include "image_picker_controller.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStandardPaths>

#include "app_log.h"
#include "chat_message.h"
#include "string_table.h"

ImagePickerController::ImagePickerController(SourceType source, QObject* parent) : QObject(parent), source_(source) {}

ImagePickerController::~ImagePickerController()
{
    dismiss();
}

bool ImagePickerController::isSourceTypeAvailable(SourceType source)
{
    // The desktop program reads no camera: only pictures from files are offered.
    return source == PhotoLibrary;
}

void ImagePickerController::present(QWidget* screen)
{
    if (!isSourceTypeAvailable(source_) || !screen || isPresented())
        return;
    dismiss(); // what is left of a previous presentation
    screen_ = screen;
    auto* dialog = new QFileDialog(screen->window());
    dialog->setObjectName("imagePickerDialog");
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(localized("MessagesViewer_ImageFiles") + " (*.png *.jpg *.jpeg *.gif)");
    dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog_ = dialog;
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        const QImage image = BaseChatMessage::imageFromPath(path);
        if (image.isNull()) {
            appLog(AppLog::Warning, QString("[ImagePickerController] Not a picture that can be sent: %1").arg(path));
            return;
        }
        didFinishPickingImage(image);
    });
    connect(dialog, &QFileDialog::rejected, this, [this] { didCancel(); });
    dialog->open();
}

bool ImagePickerController::isPresented() const
{
    return (dialog_ && dialog_->isVisible()) || (prompt_ && prompt_->isVisible());
}

void ImagePickerController::didFinishPickingImage(const QImage& image)
{
    promptForSendPermission(
        [this, image] {
            if (auto* delegate = dynamic_cast<ImagePickerSelectionDelegate*>(delegate_.data()))
                delegate->didSelectImageForSending(image);
        },
        image);
}

void ImagePickerController::didCancel()
{
    dismiss();
}

void ImagePickerController::promptForSendPermission(std::function<void()> confirmed, const QImage& picture)
{
    QWidget* parent = screen_ ? screen_->window() : nullptr;
    auto* prompt = new QMessageBox(QMessageBox::NoIcon, localized("MessagesViewer_SendConfirmation_Image"), QString(),
                                   QMessageBox::NoButton, parent);
    prompt->setObjectName("imageSendPrompt");
    prompt->setText(localized("MessagesViewer_SendConfirmation_Image"));
    if (!picture.isNull()) {
        const QSize side(kThumbnailSide, kThumbnailSide);
        const QImage thumbnail =
            picture.width() > side.width() || picture.height() > side.height()
                ? picture.scaled(side, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                : picture;
        prompt->setIconPixmap(QPixmap::fromImage(thumbnail));
    }
    QPushButton* yes = prompt->addButton(localized("MessagesViewer_SendConfirmation_Yes"), QMessageBox::AcceptRole);
    yes->setObjectName("imageSendYes");
    QPushButton* no = prompt->addButton(localized("MessagesViewer_SendConfirmation_No"), QMessageBox::RejectRole);
    no->setObjectName("imageSendNo");
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt_ = prompt;
    connect(prompt, &QMessageBox::buttonClicked, this, [this, yes, confirmed](QAbstractButton* button) {
        const std::function<void()> send = button == yes ? confirmed : std::function<void()>();
        dismiss();
        if (send)
            send(); // the delegate gets the photo while the picker goes
    });
    prompt->open();
}

void ImagePickerController::dismiss()
{
    if (dialog_) {
        dialog_->disconnect(this);
        dialog_->close();
        dialog_->deleteLater();
        dialog_ = nullptr;
    }
    if (prompt_) {
        prompt_->disconnect(this);
        prompt_->close();
        prompt_->deleteLater();
        prompt_ = nullptr;
    }
}
