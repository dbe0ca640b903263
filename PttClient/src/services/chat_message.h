#ifndef PTT_CHAT_MESSAGE_H
#define PTT_CHAT_MESSAGE_H

#include <memory>
#include <vector>

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include "velk.h"

/* The chat screen's message: a copy of one engine message handle, with what the list shows
 * of it (sender, text or photo, the status line, the bubble's text colours). Built on any
 * thread (the loader queue, the caller of lastMessages, the main thread for a message being
 * sent) and then read on the main thread; only `viewController` changes after construction,
 * on the main thread. What a tap does lives with the screens (chat_message_actions). */
class BaseChatMessage {
public:
    enum class Kind { None, Text, CallbackRequest, GroupAdvert, Media };

    struct StatusLine {
        QString text;
        QColor color;
    };

    struct LinkTextAttributes {
        QColor foreground;
        bool underline = true;
    };

    /* A text message, with the text and the peer given by the caller. */
    static std::shared_ptr<BaseChatMessage> initWithVelkMessage(const VelkMessage& message, const QString& text,
                                                                const VelkContact& peer);
    static std::shared_ptr<BaseChatMessage> initWithVelkCallback(const VelkCallbackRequest& message);
    static std::shared_ptr<BaseChatMessage> initWithVelkGroupAdd(const VelkGroupAdvert& message);
    /* The photo is read from the download directory (imageFromMessage); none when it can't be. */
    static std::shared_ptr<BaseChatMessage> initWithVelkMediaMessage(const VelkMediaMessage& message);

    Kind kind() const { return kind_; }
    bool isMedia() const { return kind_ == Kind::Media; }

    /* The chat component's fields. */
    const QString& senderId() const { return senderId_; }
    const QString& senderDisplayName() const { return senderDisplayName_; }
    /* Always the distant past: the time the user sees is the status line. */
    const QDateTime& date() const { return date_; }
    const QString& text() const { return text_; }
    /* The photo of a media message, at most kPhotoMaxSide on its longer side (the preview
     * reads the file again at full size); null when it could not be read. */
    const QImage& photo() const { return photo_; }

    VelkMessage velkMessage() const { return velkMessage_; }
    void setVelkMessage(const VelkMessage& message) { velkMessage_ = message; }
    VelkMediaMessage velkMediaMessage() const { return velkMediaMessage_; }
    void setVelkMediaMessage(const VelkMediaMessage& message) { velkMediaMessage_ = message; }
    /* What Call and Add act on: the peer, or the advertised group; empty for media. */
    VelkContact peer() const { return peer_; }

    /* The screen showing the message (weak); set each time a cell is configured for it. */
    QObject* viewController() const { return viewController_.data(); }
    void setViewController(QObject* screen) { viewController_ = screen; }

    /* Computed from the engine message each time: sending, tap-to-resend or the date. */
    StatusLine statusLine() const;
    /* White on an incoming bubble, black on an outgoing one. */
    QColor textColor() const;
    LinkTextAttributes linkTextAttributes() const;

    /* The distant-past date of the chat component. */
    static QDateTime distantPast();

    /* The photo of a media message: its local file's name, looked up in the download
     * directory, whatever directory the stored URL names. */
    static QImage imageFromMessage(const VelkMediaMessage& message, int maxSide = 0);
    /* The image of a local file, refused before decoding when it is not a PNG, JPEG or GIF,
     * larger than kMaxImageFileBytes or than kMaxImageSide on a side. With `maxSide`, a
     * larger picture is decoded scaled down to that on its longer side. */
    static QImage imageFromPath(const QString& path, int maxSide = 0);
    /* The same checks without decoding: true when imageFromPath would try to decode the file. */
    static bool isImageFileWithinLimits(const QString& path);
    static constexpr qint64 kMaxImageFileBytes = 20 * 1024 * 1024;
    static constexpr int kMaxImageSide = 8192;
    /* A conversation holds every photo it shows: full-size pictures would take up to 256 MB
     * each. */
    static constexpr int kPhotoMaxSide = 1024;

    /* Where received media are downloaded (the Documents folder); any thread. */
    static QString imageDownloadDirectory();
    static void setImageDownloadDirectory(const QString& directory);

private:
    BaseChatMessage() = default;
    static std::shared_ptr<BaseChatMessage> create(Kind kind, const VelkMessage& message);
    void setSender(const VelkMessage& message);

    Kind kind_ = Kind::None;
    QString senderId_;
    QString senderDisplayName_;
    QDateTime date_ = distantPast();
    QString text_;
    QImage photo_;
    VelkMessage velkMessage_;
    VelkMediaMessage velkMediaMessage_;
    VelkContact peer_;
    QPointer<QObject> viewController_;
};

using ChatMessagePtr = std::shared_ptr<BaseChatMessage>;
using ChatMessageList = std::vector<ChatMessagePtr>;

#endif
