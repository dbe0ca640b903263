// The chat message model: what each kind shows, the status line, the bubble colours, and the
// photos read from the download directory with their limits.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "chat_message.h"
#include "message_factory.h"
#include "message_generic_visitor.h"
#include "qstring_print.h"
#include "string_table.h"

namespace {

using Kind = BaseChatMessage::Kind;

// Bob is the far end of the conversations in these tests. Alice enters only through withFlags, as
// the local party of an outgoing message, so a test can tell the two senders apart.
const VelkContact kBob("sip:bob@poc.test", "Bob");
const VelkContact kMe("sip:alice@poc.test", "Alice");

// The download directory is a static setting of BaseChatMessage, not a member, so every test
// shares it. SetUp points it at this test's own temporary directory and TearDown clears it, before
// the directory is removed with the fixture.
class ChatMessageModel : public ::testing::Test {
protected:
    // The assertions compare displayed wording such as "Sending...", so the string table is loaded
    // once before the first test runs.
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        ASSERT_TRUE(downloads.isValid());
        BaseChatMessage::setImageDownloadDirectory(downloads.path());
    }
    void TearDown() override { BaseChatMessage::setImageDownloadDirectory(QString()); }

    // The format is given apart from the name, so a test can write a file whose extension
    // contradicts its content, such as a PNG called d.jpg.
    QString writeImage(const QString& name, const QImage& image, const char* format)
    {
        const QString path = downloads.path() + "/" + name;
        EXPECT_TRUE(image.save(path, format)) << name.toStdString();
        return path;
    }

    // Writes the bytes exactly as given, which allows broken, empty and padded files. The QFile is
    // closed by its destructor on return, so the content is on disk before the caller uses the
    // path.
    QString writeBytes(const QString& name, const QByteArray& bytes)
    {
        const QString path = downloads.path() + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    static QImage picture(int width, int height)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor(30, 120, 200));
        return image;
    }

    QTemporaryDir downloads;
};

/* A message as the store gives it back: outgoing ones carry the local user. */
VelkMessage withFlags(VelkMessage message, uint32_t flags)
{
    // The message is taken by value, but copies refer to the same engine message, so these setters
    // also change the one the caller holds. StatusLineFollowsTheEngineMessage depends on that.
    message.setFlags(flags);
    message.setDate("Mar 4, 5:06:07");
    // An incoming message gets no local party here and keeps Bob as its sender.
    if (flags & VELK_MESSAGE_FLAG_OUTGOING)
        message.setLocalParty(kMe);
    return message;
}

TEST_F(ChatMessageModel, FactoryBuildsEachKindWithItsSenderTextAndPeer)
{
    // The name has characters outside ASCII, written as UTF-8 bytes, so a conversion with the
    // wrong encoding would show up in the expected advertisement text.
    const VelkGroup team("sip:team@poc.test", "\xC3\x89quipe \xE2\x98\x83");
    const struct {
        const char* name;
        VelkMessage message;
        Kind kind;
        QString text;
        const char* peerUri; // "" for none
    } cases[] = {
        {"text", VelkTextMessage(kBob, "gr\xC3\xBC\xC3\x9F dich"), Kind::Text, QString::fromUtf8("gr\xC3\xBC\xC3\x9F dich"),
         "sip:bob@poc.test"},
        {"callback request", VelkCallbackRequest(kBob), Kind::CallbackRequest,
         QString::fromUtf8("Please call me back \xF0\x9F\x93\x9E"), "sip:bob@poc.test"},
        {"group advertisement", VelkGroupAdvert(kBob, team), Kind::GroupAdvert,
         QString::fromUtf8("Group advertisement: \xC3\x89quipe \xE2\x98\x83"), "sip:team@poc.test"},
        {"media", VelkMediaMessage(kBob, "/nowhere/p.png", "image/png"), Kind::Media, QString(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChatMessagePtr chat = MessageFactory::sharedInstance().chatMessageFor(c.message);
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(chat->kind(), c.kind);
        EXPECT_EQ(chat->text(), c.text);
        EXPECT_EQ(chat->senderId(), "sip:bob@poc.test");
        EXPECT_EQ(chat->senderDisplayName(), "Bob");
        // No date was set on these messages, and the model answers with its distant past value
        // instead of an invalid date.
        EXPECT_EQ(chat->date(), BaseChatMessage::distantPast());
        EXPECT_EQ(chat->velkMessage().data(), c.message.data()); // shares the engine's message
        EXPECT_STREQ(chat->peer().uri(), c.peerUri);
        // Peer and media message exclude each other in this table: the media row has a null peer
        // whose address reads as an empty string, and the other three have a peer but a null media
        // message.
        EXPECT_EQ(chat->peer().isNull(), c.kind == Kind::Media);
        EXPECT_EQ(chat->velkMediaMessage().isNull(), c.kind != Kind::Media);
    }
    // A null engine message yields a null pointer, so callers of the factory have to check its
    // result.
    EXPECT_EQ(MessageFactory::sharedInstance().chatMessageFor(VelkMessage()), nullptr);
    EXPECT_EQ(&MessageFactory::sharedInstance(), &MessageFactory::sharedInstance());
}

// The direction alone decides the text colour. The flags matter only for outgoing messages, where
// pending is looked at before failed: OUT with both flags reads "Sending..." in gray, not the red
// resend note.
TEST_F(ChatMessageModel, StatusLineByDirectionAndFlags)
{
    const uint32_t OUT = VELK_MESSAGE_FLAG_OUTGOING, PENDING = VELK_MESSAGE_FLAG_PENDING,
                   FAILED = VELK_MESSAGE_FLAG_FAILED, UNREAD = VELK_MESSAGE_FLAG_UNREAD;
    const QString date = "Mar 4, 5:06:07";
    const struct {
        uint32_t flags;
        QString text;
        QColor color;
        QColor textColor;
    } cases[] = {
        {0, date, Qt::gray, Qt::white},
        {UNREAD, date, Qt::gray, Qt::white},
        {PENDING | FAILED, date, Qt::gray, Qt::white}, // incoming never shows sending notes
        {OUT, date, Qt::gray, Qt::black},
        {OUT | PENDING, "Sending...", Qt::gray, Qt::black},
        {OUT | FAILED, "Not sent. Tap to resend", Qt::red, Qt::black},
        {OUT | PENDING | FAILED, "Sending...", Qt::gray, Qt::black}, // pending wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const ChatMessagePtr chat =
            MessageFactory::sharedInstance().chatMessageFor(withFlags(VelkTextMessage(kBob, "x"), c.flags));
        ASSERT_NE(chat, nullptr);
        EXPECT_EQ(chat->statusLine().text, c.text);
        EXPECT_EQ(chat->statusLine().color, c.color);
        EXPECT_EQ(chat->textColor(), c.textColor);
        // Links have the same colour as the text around them, so the underline is what marks them.
        EXPECT_EQ(chat->linkTextAttributes().foreground, c.textColor);
        EXPECT_TRUE(chat->linkTextAttributes().underline);
    }
}

// The chat message keeps no copy of the status. Each call of statusLine reads the engine message
// again, so a later change of flags or date shows without building a new chat message.
TEST_F(ChatMessageModel, StatusLineFollowsTheEngineMessage)
{
    VelkTextMessage message(kBob, "x");
    const ChatMessagePtr chat = MessageFactory::sharedInstance().chatMessageFor(withFlags(message, VELK_MESSAGE_FLAG_OUTGOING | VELK_MESSAGE_FLAG_PENDING));
    EXPECT_EQ(chat->statusLine().text, "Sending...");
    // setFlags replaces the whole set, so pending is gone here. Were it still set, it would win
    // over failed and the line would stay at "Sending...".
    message.setFlags(VELK_MESSAGE_FLAG_OUTGOING | VELK_MESSAGE_FLAG_FAILED); // the engine's report
    EXPECT_EQ(chat->statusLine().text, "Not sent. Tap to resend");
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the "c" after \xA9 would become part of the escape.
    message.setDate("D\xC3\xA9" "c 1, 1:02:03");
    message.setFlags(VELK_MESSAGE_FLAG_OUTGOING);
    EXPECT_EQ(chat->statusLine().text, QString::fromUtf8("D\xC3\xA9" "c 1, 1:02:03"));
}

TEST_F(ChatMessageModel, SenderOfAnUnsentMessageIsItsPeer)
{
    // No local party is set on this message, so the sender falls back to the peer passed as the
    // third argument. Once outgoing and carrying Alice as local party, the stored message below
    // reports her instead.
    const ChatMessagePtr unsent = BaseChatMessage::initWithVelkMessage(VelkTextMessage(kBob, "hi"), "hi", kBob);
    EXPECT_EQ(unsent->senderId(), "sip:bob@poc.test");
    const ChatMessagePtr stored = MessageFactory::sharedInstance().chatMessageFor(
        withFlags(VelkTextMessage(kBob, "hi"), VELK_MESSAGE_FLAG_OUTGOING));
    EXPECT_EQ(stored->senderId(), "sip:alice@poc.test");
    EXPECT_EQ(stored->senderDisplayName(), "Alice");
}

TEST_F(ChatMessageModel, GenericVisitorCallsOnlyTheKindsCallable)
{
    // The array holds plain VelkMessage values, so dispatch can't rely on the static type and has
    // to find the kind from the message itself. The last entry is null and must reach no callable.
    const VelkMessage messages[] = {VelkTextMessage(kBob, "t"), VelkGroupAdvert(kBob, VelkGroup("sip:g@x", "G")),
                                    VelkCallbackRequest(kBob), VelkMediaMessage(kBob, "/a.png", "image/png"),
                                    VelkMessage()};
    const char* expected[] = {"text", "group", "callback", "media", ""};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // The callables append to the string, so a message dispatched twice or to two kinds would
        // give a longer text than expected. For the null message it stays empty and data stays
        // null.
        std::string seen;
        const void* data = nullptr;
        MessageGenericVisitor::dispatch(
            messages[i], [&](const VelkTextMessage& m) { seen += "text"; data = m.data(); },
            [&](const VelkGroupAdvert& m) { seen += "group"; data = m.data(); },
            [&](const VelkCallbackRequest& m) { seen += "callback"; data = m.data(); },
            [&](const VelkMediaMessage& m) { seen += "media"; data = m.data(); });
        EXPECT_EQ(seen, expected[i]);
        EXPECT_EQ(data, messages[i].data());
    }
    // A kind without a callable is passed over.
    MessageGenericVisitor onlyText;
    bool called = false;
    onlyText.onText = [&](const VelkTextMessage&) { called = true; };
    // Only onText is set, so the visit of a media message finds its callable missing and has to
    // return quietly.
    VelkMediaMessage(kBob, "/a.png", "image/png").accept(onlyText);
    EXPECT_FALSE(called);
}

TEST_F(ChatMessageModel, PhotoIsTheLocalFileNameInTheDownloadDirectory)
{
    // This is the one file in the directory. The folders named in the table don't matter: a row
    // has an image only if its last path component is photo.png.
    writeImage("photo.png", picture(40, 30), "PNG");
    const struct {
        const char* localUrl;
        bool hasImage;
    } cases[] = {
        {"/some/other/folder/photo.png", true}, // only the name counts
        {"file:///var/tmp/photo.png", true},
        {"photo.png", true},
        {"/some/other/folder/absent.png", false},
        {"", false}, // the download directory itself
        {"/some/..", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localUrl);
        const ChatMessagePtr chat = MessageFactory::sharedInstance().chatMessageFor(
            VelkMediaMessage(kBob, c.localUrl, "image/png"));
        ASSERT_NE(chat, nullptr);
        // An empty path or one ending in ".." leads to a directory and not to a picture, so the
        // photo is null and no error is raised.
        EXPECT_EQ(chat->photo().isNull(), !c.hasImage);
        if (c.hasImage) {
            EXPECT_EQ(chat->photo().size(), QSize(40, 30));
        }
    }
}

/* The smallest GIF: one transparent pixel (Qt writes no GIFs). */
QByteArray onePixelGif()
{
    static const unsigned char bytes[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00,
                                          0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02,
                                          0x44, 0x01, 0x00, 0x3b};
    // The length is passed explicitly because the data contains zero bytes, and a QByteArray built
    // from the pointer alone would end at the first of them.
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST_F(ChatMessageModel, ImagesAreCheckedBeforeTheyAreDecoded)
{
    // The picture is encoded in memory so that the table can write only its first half as the
    // truncated file. The inner block ends the buffer before the bytes are used.
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture(8, 8).save(&buffer, "PNG");
    }
    // The content decides, not the extension: d.jpg holds a PNG and loads, while e.png holds a BMP
    // and is refused. Each side may have up to 8192 pixels, so 8193 in either direction fails even
    // though the other side is only 2.
    const struct {
        const char* name;
        QString path;
        QSize size; // invalid: refused
    } cases[] = {
        {"png", writeImage("a.png", picture(12, 10), "PNG"), QSize(12, 10)},
        {"jpeg", writeImage("b.jpg", picture(16, 9), "JPEG"), QSize(16, 9)},
        {"gif", writeBytes("c.gif", onePixelGif()), QSize(1, 1)},
        {"png named as jpeg", writeImage("d.jpg", picture(5, 5), "PNG"), QSize(5, 5)},
        {"bmp, decodable but not allowed", writeImage("e.png", picture(5, 5), "BMP"), QSize()},
        {"widest allowed", writeImage("f.png", picture(8192, 2), "PNG"), QSize(8192, 2)},
        {"one pixel too wide", writeImage("g.png", picture(8193, 2), "PNG"), QSize()},
        {"one pixel too tall", writeImage("h.png", picture(2, 8193), "PNG"), QSize()},
        {"truncated", writeBytes("i.png", png.left(png.size() / 2)), QSize()},
        {"not an image", writeBytes("j.png", "hello"), QSize()},
        {"empty", writeBytes("k.png", QByteArray()), QSize()},
        {"missing", downloads.path() + "/absent.png", QSize()},
        {"a directory", downloads.path(), QSize()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = BaseChatMessage::imageFromPath(c.path);
        EXPECT_EQ(image.isNull(), !c.size.isValid());
        if (c.size.isValid()) {
            EXPECT_EQ(image.size(), c.size);
        }
    }
}

TEST_F(ChatMessageModel, BubblePhotoIsKeptSmallAndThePreviewGetsTheWholePicture)
{
    // The longer side is limited to 1024 and the ratio kept: 3000x1500 shrinks by 1024/3000 to
    // 1024x512, and 600x2048 is halved to 300x1024. Pictures already within the limit are neither
    // shrunk nor enlarged.
    const struct {
        QSize file;
        QSize bubble;
    } cases[] = {
        {QSize(3000, 1500), QSize(1024, 512)},
        {QSize(600, 2048), QSize(300, 1024)},
        {QSize(1024, 1024), QSize(1024, 1024)},
        {QSize(200, 100), QSize(200, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.width());
        // Each round overwrites the same file, so a photo cached by its path would come back in
        // the size of the round before.
        writeImage("big.jpg", picture(c.file.width(), c.file.height()), "JPEG");
        const VelkMediaMessage media(kBob, "/anywhere/big.jpg", "image/jpeg");
        EXPECT_EQ(MessageFactory::sharedInstance().chatMessageFor(media)->photo().size(), c.bubble);
        // The preview's way of loading skips the reduction and returns the size stored in the
        // file.
        EXPECT_EQ(BaseChatMessage::imageFromMessage(media).size(), c.file);
    }
}

TEST_F(ChatMessageModel, FilesOverTheSizeLimitAreNotRead)
{
    // A valid PNG padded past the limit: refused on its size alone.
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture(4, 4).save(&buffer, "PNG");
    }
    // The zeros fill the file to exactly kMaxImageFileBytes. The decoder ignores what follows the
    // end of the PNG, so the limit itself is still accepted.
    const QString atLimit = writeBytes("limit.png", bytes + QByteArray(BaseChatMessage::kMaxImageFileBytes - bytes.size(), '\0'));
    EXPECT_FALSE(BaseChatMessage::imageFromPath(atLimit).isNull());
    // One more byte is the only difference from the file above, so the refusal can come from
    // nothing but the size.
    const QString over = writeBytes("over.png", bytes + QByteArray(BaseChatMessage::kMaxImageFileBytes - bytes.size() + 1, '\0'));
    EXPECT_TRUE(BaseChatMessage::imageFromPath(over).isNull());
}

} // namespace
