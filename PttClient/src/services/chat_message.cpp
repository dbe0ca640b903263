/*
 * Builds chat entries from engine message handles and loads their pictures from disk. Each init
 * function goes through create, which sets the kind, the sender and the base handle, and then adds
 * the text and peer, or the photo. A picture is read into memory under a size limit and checked by
 * readCheckedImage before imageFromPath decodes those same bytes. The download directory is shared
 * by all messages and guarded by its own mutex.
 */
#include "chat_message.h"

#include <mutex>

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QStandardPaths>

#include "app_log.h"
#include "string_table.h"

namespace {

std::mutex g_directoryMutex;
QString g_downloadDirectory; // empty: the user's data location

// A null string from the engine becomes an empty one.
QString textOf(const char* utf8)
{
    return QString::fromUtf8(utf8 ? utf8 : "");
}

bool isAllowedImageFormat(const QByteArray& format)
{
    // These are Qt's names for what the file's content shows, so a .jpg file comes here as "jpeg".
    return format == "png" || format == "jpeg" || format == "gif";
}

/* At most one byte past the limit is read, so that an oversized file is told apart. */
bool readLimited(const QString& path, QByteArray* bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.read(BaseChatMessage::kMaxImageFileBytes + 1);
    // A file of exactly 20971520 bytes passes, one byte more fails. An empty file passes too and
    // is refused later by the format check.
    return bytes->size() <= BaseChatMessage::kMaxImageFileBytes;
}

struct CheckedImage {
    QByteArray bytes;
    QByteArray format;
    QSize size;
};

/* The file's bytes, format and size, read from its header only: false, logged, when it is too
 * large, of another format or larger than the limits on a side. */
bool readCheckedImage(const QString& path, CheckedImage* image)
{
    using Message = BaseChatMessage;
    if (!readLimited(path, &image->bytes)) {
        // The callers hand in a fresh CheckedImage, so empty bytes mean that the file could not be
        // opened; that case is not reported as too large.
        if (!image->bytes.isEmpty())
            appLog(AppLog::Warning, QString("[BaseChatMessage+Media] Image file too large: %1").arg(path));
        return false;
    }
    QBuffer buffer(&image->bytes);
    buffer.open(QIODevice::ReadOnly);
    image->format = QImageReader::imageFormat(&buffer);
    if (!isAllowedImageFormat(image->format)) {
        appLog(AppLog::Warning, QString("[BaseChatMessage+Media] Not an image of a known format: %1").arg(path));
        return false;
    }
    QImageReader reader(&buffer, image->format);
    image->size = reader.size();
    const QSize size = image->size;
    // The limit holds for each side alone: 8192x8192 passes, 8193x10 does not. A header that gives
    // no size yields an invalid one and is refused here too.
    if (!size.isValid() || size.width() > Message::kMaxImageSide || size.height() > Message::kMaxImageSide) {
        appLog(AppLog::Warning, QString("[BaseChatMessage+Media] Image too large: %1 (%2x%3)")
                                    .arg(path).arg(size.width()).arg(size.height()));
        return false;
    }
    return true;
}

} // namespace

std::shared_ptr<BaseChatMessage> BaseChatMessage::create(Kind kind, const VelkMessage& message)
{
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<BaseChatMessage> chat(new BaseChatMessage);
    chat->kind_ = kind;
    chat->setSender(message);
    chat->velkMessage_ = message;
    return chat;
}

std::shared_ptr<BaseChatMessage> BaseChatMessage::initWithVelkMessage(const VelkMessage& message, const QString& text,
                                                                      const VelkContact& peer)
{
    std::shared_ptr<BaseChatMessage> chat = create(Kind::Text, message);
    chat->text_ = text;
    chat->peer_ = peer;
    return chat;
}

std::shared_ptr<BaseChatMessage> BaseChatMessage::initWithVelkCallback(const VelkCallbackRequest& message)
{
    std::shared_ptr<BaseChatMessage> chat = create(Kind::CallbackRequest, message);
    chat->text_ = localized("MessagesViewer_CallbackRequest") + " " + QString::fromUtf8("\xF0\x9F\x93\x9E");
    chat->peer_ = message.peer();
    return chat;
}

std::shared_ptr<BaseChatMessage> BaseChatMessage::initWithVelkGroupAdd(const VelkGroupAdvert& message)
{
    std::shared_ptr<BaseChatMessage> chat = create(Kind::GroupAdvert, message);
    const VelkGroup advertised = message.group();
    chat->text_ = localized("GroupDialog_GroupAdvertisement") + ": " + textOf(advertised.name());
    chat->peer_ = advertised;
    return chat;
}

std::shared_ptr<BaseChatMessage> BaseChatMessage::initWithVelkMediaMessage(const VelkMediaMessage& message)
{
    std::shared_ptr<BaseChatMessage> chat = create(Kind::Media, message);
    chat->photo_ = imageFromMessage(message, kPhotoMaxSide);
    // create kept the message as a plain VelkMessage; this second copy keeps the media type for
    // velkMediaMessage().
    chat->velkMediaMessage_ = message;
    return chat;
}

void BaseChatMessage::setSender(const VelkMessage& message)
{
    const VelkContact sender = message.sender();
    senderId_ = textOf(sender.uri());
    senderDisplayName_ = textOf(sender.name());
}

BaseChatMessage::StatusLine BaseChatMessage::statusLine() const
{
    // The grey date is the default, and incoming messages always keep it.
    StatusLine line{textOf(velkMessage_.date()), QColor(Qt::gray)};
    if (velkMessage_.isOutgoing()) {
        // Pending is tested before failed, so a message that reports both shows as sending, in
        // grey.
        if (velkMessage_.isPending()) {
            line.text = localized("MessagesViewer_Sending");
        } else if (velkMessage_.isFailed()) {
            line.text = localized("MessagesViewer_TapToResend");
            line.color = QColor(Qt::red);
        }
    }
    return line;
}

QColor BaseChatMessage::textColor() const
{
    return velkMessage_.isIncoming() ? QColor(Qt::white) : QColor(Qt::black);
}

BaseChatMessage::LinkTextAttributes BaseChatMessage::linkTextAttributes() const
{
    return LinkTextAttributes{textColor(), true};
}

QDateTime BaseChatMessage::distantPast()
{
    // Built once, on first use. The language makes that initialisation thread-safe, which matters
    // because messages are constructed on several threads.
    static const QDateTime past(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    return past;
}

QImage BaseChatMessage::imageFromMessage(const VelkMediaMessage& message, int maxSide)
{
    const QString localUrl = textOf(message.localUrl());
    const QString fileName = localUrl.mid(localUrl.lastIndexOf('/') + 1);
    const QString path = imageDownloadDirectory() + "/" + fileName;
    appLog(QString("[BaseChatMessage+Media] Image from path: %1").arg(path));
    return imageFromPath(path, maxSide);
}

bool BaseChatMessage::isImageFileWithinLimits(const QString& path)
{
    // This still reads the whole file into memory, up to the limit, so it costs disk time even
    // though nothing is decoded.
    CheckedImage checked;
    return readCheckedImage(path, &checked);
}

QImage BaseChatMessage::imageFromPath(const QString& path, int maxSide)
{
    CheckedImage checked;
    if (!readCheckedImage(path, &checked))
        return QImage();
    // Decodes the bytes that were checked instead of opening the file again, so a file replaced in
    // between cannot bring in a picture that skipped the limits.
    QBuffer buffer(&checked.bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, checked.format);
    const QSize size = checked.size;
    // With maxSide 1024, 4000x3000 is decoded to 1024x768, while 800x600 keeps its size: pictures
    // are never enlarged. Zero means full size. The scaled size must be set before read().
    if (maxSide > 0 && (size.width() > maxSide || size.height() > maxSide))
        reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
    QImage image;
    // A decoder that fails midway may leave part of a picture in image, so a null one is returned
    // instead.
    if (!reader.read(&image))
        return QImage();
    return image;
}

QString BaseChatMessage::imageDownloadDirectory()
{
    std::lock_guard<std::mutex> lock(g_directoryMutex);
    if (!g_downloadDirectory.isEmpty())
        return g_downloadDirectory;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// An empty directory brings back the default location. Photos already loaded stay as they are;
// only later lookups use the new directory.
void BaseChatMessage::setImageDownloadDirectory(const QString& directory)
{
    std::lock_guard<std::mutex> lock(g_directoryMutex);
    g_downloadDirectory = directory;
}
