// The photo picker: a file dialog over the user's pictures, then the send prompt; only Yes
// hands the unedited picture to the delegate, once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "image_picker_controller.h"
#include "string_table.h"

namespace {

class Receiver : public QObject, public ImagePickerSelectionDelegate {
public:
    void didSelectImageForSending(const QImage& image) override { images.push_back(image); }
    std::vector<QImage> images;
};

class ImagePicker : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        picture = QImage(64, 48, QImage::Format_RGB32);
        picture.fill(QColor(10, 120, 200));
        path = dir.path() + "/photo.png";
        ASSERT_TRUE(picture.save(path));
        screen.resize(400, 300);
        screen.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
        picker.reset(new ImagePickerController(ImagePickerController::PhotoLibrary));
        picker->setSelectionDelegate(&receiver);
    }

    /* Types the file's path into the open dialog and confirms it, as a user would. */
    void chooseFile(const QString& file)
    {
        QFileDialog* dialog = picker->fileDialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([dialog] { return dialog->isVisible(); }, 5000));
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(file);
        QTest::keyClick(name, Qt::Key_Return);
    }
    void answer(const char* button)
    {
        ASSERT_TRUE(QTest::qWaitFor([this] { return picker->sendPrompt() && picker->sendPrompt()->isVisible(); }, 5000));
        EXPECT_EQ(picker->sendPrompt()->text(), localized("MessagesViewer_SendConfirmation_Image"));
        auto* choice = picker->sendPrompt()->findChild<QPushButton*>(button);
        ASSERT_NE(choice, nullptr);
        QTest::mouseClick(choice, Qt::LeftButton);
    }

    QTemporaryDir dir;
    QImage picture;
    QString path;
    QWidget screen;
    Receiver receiver;
    std::unique_ptr<ImagePickerController> picker;
};

TEST_F(ImagePicker, OnlyTheLibraryIsOffered)
{
    EXPECT_TRUE(ImagePickerController::isSourceTypeAvailable(ImagePickerController::PhotoLibrary));
    EXPECT_FALSE(ImagePickerController::isSourceTypeAvailable(ImagePickerController::Camera));
    ImagePickerController camera(ImagePickerController::Camera);
    camera.present(&screen);
    EXPECT_EQ(camera.fileDialog(), nullptr);
}

TEST_F(ImagePicker, YesClosesThePickerAndDeliversThePictureOnce)
{
    picker->present(&screen);
    ASSERT_NO_FATAL_FAILURE(chooseFile(path));
    ASSERT_NO_FATAL_FAILURE(answer("imageSendYes"));
    ASSERT_EQ(receiver.images.size(), 1u);
    EXPECT_EQ(receiver.images[0].size(), picture.size());
    EXPECT_EQ(receiver.images[0].pixelColor(5, 5), QColor(10, 120, 200));
    EXPECT_TRUE(QTest::qWaitFor([this] { return !picker->isPresented(); }, 5000));
    QTest::qWait(0);
    EXPECT_EQ(receiver.images.size(), 1u);
}

TEST_F(ImagePicker, NoOrCancelSendsNothingAndClosesThePicker)
{
    picker->present(&screen);
    ASSERT_NO_FATAL_FAILURE(chooseFile(path));
    ASSERT_NO_FATAL_FAILURE(answer("imageSendNo"));
    EXPECT_TRUE(QTest::qWaitFor([this] { return !picker->isPresented(); }, 5000));

    picker->present(&screen);
    QFileDialog* dialog = picker->fileDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([dialog] { return dialog->isVisible(); }, 5000));
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([this] { return !picker->isPresented(); }, 5000));
    EXPECT_EQ(picker->sendPrompt(), nullptr); // no prompt after a cancel
    EXPECT_TRUE(receiver.images.empty());
}

TEST_F(ImagePicker, AFileThatIsNoPictureIsNotOffered)
{
    const QString text = dir.path() + "/notes.png";
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    file.close();
    picker->present(&screen);
    ASSERT_NO_FATAL_FAILURE(chooseFile(text));
    QTest::qWait(0);
    EXPECT_EQ(picker->sendPrompt(), nullptr);
    EXPECT_TRUE(receiver.images.empty());
}

TEST_F(ImagePicker, AGoneDelegateDropsThePicture)
{
    auto* gone = new Receiver;
    picker->setSelectionDelegate(gone);
    delete gone;
    picker->didFinishPickingImage(picture);
    ASSERT_NO_FATAL_FAILURE(answer("imageSendYes")); // no crash, nothing to deliver to
    EXPECT_TRUE(receiver.images.empty());
}

} // namespace
