// The media content service against the test bed's content server: downloads into files of
// their own, only from the configured server with Digest, the image limits, failed writes,
// one download per URL, completions on the main thread, and stored photos.
#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <vector>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "main_queue.h"
#include "qstring_print.h"
#include "rcs_content_service.h"
#include "chat_message.h"
#include "services_support.h"
#include "settings_service.h"
#include "string_table.h"
#include "test_media_upload_server.h"
#include "velk.h"

namespace {

using ServicesTest::waitUntil;

int noAudio(int, int, int16_t*)
{
    return 0;
}

void noEvent(int, intptr_t, intptr_t, void*) {}

QByteArray pngOf(int width, int height, QRgb color)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void appendBigEndian(QByteArray* bytes, quint32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes->append(char((value >> shift) & 0xff));
}

/* A PNG whose header claims a picture of that size: a few bytes on the wire, gigabytes once
 * decoded. */
QByteArray pngHeaderClaiming(quint32 width, quint32 height)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray chunk("IHDR");
    appendBigEndian(&chunk, width);
    appendBigEndian(&chunk, height);
    chunk.append(QByteArray("\x08\x02\x00\x00\x00", 5)); // 8-bit RGB
    appendBigEndian(&png, 13);
    png.append(chunk);
    appendBigEndian(&png, quint32(crc32(0, reinterpret_cast<const Bytef*>(chunk.constData()), uInt(chunk.size()))));
    return png;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Outcome {
    int completions = 0;
    QUrl file;
    bool onMainThread = false;
};

class MediaContent : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }

    void SetUp() override
    {
        ASSERT_TRUE(home.isValid() && media.isValid() && served.isValid());
        velk_init(noEvent, noAudio);
        velk_set_settings_path((home.path() + "/ptt_settings.ini").toUtf8().constData());
        core = velk_new();
        ASSERT_NE(core, nullptr);
        settings = SettingsService::initWithVelk(core);
        settings->setString(VELK_SETTINGS_POC_USER, "alice");
        settings->setString(VELK_SETTINGS_POC_USER_PASSWORD, "secret");
        BaseChatMessage::setImageDownloadDirectory(media.path());
        service.reset(new RCSContentService([this] { return settings.get(); }));
    }

    void TearDown() override
    {
        service.reset();
        ServicesTest::drainMainQueue();
        BaseChatMessage::setImageDownloadDirectory(QString());
        settings.reset();
        velk_free(core);
        velk_deinit();
    }

    /* The content server, which the settings then name. */
    void startServer(UploadServer::Options options = {})
    {
        options.user = "alice";
        options.password = "secret";
        options.files = served.path().toStdString();
        std::string error;
        server.reset(new UploadServer);
        ASSERT_TRUE(server->start(options, &error)) << error;
        settings->setString(VELK_SETTINGS_RCS_SERVER_URL, QString::fromStdString(server->url()) + "/upload");
    }

    QString url(const QString& path) const { return QString::fromStdString(server->url()) + path; }
    void serve(const QString& path, const QByteArray& bytes) { ASSERT_TRUE(writeFile(served.path() + path, bytes)); }

    VelkMediaMessage messageFor(const QString& url, const char* mimeType = "image/png")
    {
        VelkMediaMessage message(VelkUser("sip:bob@poc.test", "Bob"), "", mimeType);
        message.setRemoteUrl(url.toUtf8().constData());
        return message;
    }

    /* Starts a fetch whose completion writes into the outcome. */
    std::shared_ptr<Outcome> start(const VelkMediaMessage& message)
    {
        auto outcome = std::make_shared<Outcome>();
        service->fetchVelkMediaMessage(message, [outcome](const QUrl& file) {
            ++outcome->completions;
            outcome->file = file;
            outcome->onMainThread = isMainThread();
        });
        return outcome;
    }

    std::shared_ptr<Outcome> fetch(const QString& url, const char* mimeType = "image/png")
    {
        std::shared_ptr<Outcome> outcome = start(messageFor(url, mimeType));
        EXPECT_TRUE(waitUntil([&] { return outcome->completions > 0; }));
        return outcome;
    }

    QStringList mediaFiles() const { return QDir(media.path()).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir home;
    QTemporaryDir media;
    QTemporaryDir served;
    velk* core = nullptr;
    std::unique_ptr<SettingsService> settings;
    std::unique_ptr<UploadServer> server;
    std::unique_ptr<RCSContentService> service;
};

TEST_F(MediaContent, DownloadGoesToANewFileNamedByTheProgramAndCompletesOnTheMainThread)
{
    startServer();
    const QByteArray photo = pngOf(4, 3, qRgb(200, 10, 10));
    serve("/files/photo.png", photo);
    ServicesTest::LogLines log;

    std::shared_ptr<Outcome> outcome = fetch(url("/files/photo.png"));

    ASSERT_TRUE(outcome->file.isLocalFile()) << outcome->file.toString().toStdString();
    EXPECT_TRUE(outcome->onMainThread);
    const QFileInfo file(outcome->file.toLocalFile());
    EXPECT_EQ(file.absolutePath(), QFileInfo(media.path()).absoluteFilePath());
    EXPECT_TRUE(QRegularExpression("^media-[0-9A-F-]{36}\\.png$").match(file.fileName()).hasMatch()) << file.fileName().toStdString();
    EXPECT_EQ(readFile(file.filePath()), photo);
    EXPECT_FALSE(BaseChatMessage::imageFromPath(file.filePath()).isNull());
    EXPECT_TRUE(log.contains("[RCSContentService]: Trigger download: " + url("/files/photo.png")));
    EXPECT_TRUE(log.contains("[RCSContentService] Receive challenge: Digest"));
    EXPECT_TRUE(log.contains("[RCSContentService] File downloaded to: " + outcome->file.toString()));
    const std::vector<QJsonObject> gets = server->authorised("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].value("user").toString(), "alice");
    EXPECT_FALSE(service->isFetchRequestPending(messageFor(url("/files/photo.png"))));
}

TEST_F(MediaContent, UrlsWithOneLastComponentGiveTwoFilesAndReplaceNoLocalFile)
{
    startServer();
    const QByteArray first = pngOf(2, 2, qRgb(1, 2, 3));
    const QByteArray second = pngOf(3, 3, qRgb(4, 5, 6));
    serve("/a/photo.png", first);
    serve("/b/photo.png", second);
    serve("/x", pngOf(5, 5, qRgb(7, 8, 9)));
    // Files of the program in the media folder, named like what the URLs end in.
    ASSERT_TRUE(writeFile(media.path() + "/photo.png", "mine"));
    ASSERT_TRUE(writeFile(media.path() + "/x", "settings"));

    const QUrl a = fetch(url("/a/photo.png"))->file;
    const QUrl b = fetch(url("/b/photo.png"))->file;
    const QUrl dotted = fetch(url("/files/../x"))->file;

    ASSERT_FALSE(a.isEmpty());
    ASSERT_FALSE(b.isEmpty());
    EXPECT_NE(a, b);
    EXPECT_EQ(readFile(a.toLocalFile()), first);
    EXPECT_EQ(readFile(b.toLocalFile()), second);
    if (!dotted.isEmpty()) {
        EXPECT_TRUE(QFileInfo(dotted.toLocalFile()).fileName().startsWith("media-"));
    }
    EXPECT_EQ(readFile(media.path() + "/photo.png"), "mine");
    EXPECT_EQ(readFile(media.path() + "/x"), "settings");
}

TEST_F(MediaContent, UrlsOffTheContentServerAreNotFetchedAndGetNoCredentials)
{
    startServer();
    UploadServer other;
    std::string error;
    UploadServer::Options options;
    options.user = "alice";
    options.password = "secret";
    options.files = served.path().toStdString();
    ASSERT_TRUE(other.start(options, &error)) << error;
    serve("/files/photo.png", pngOf(2, 2, qRgb(1, 1, 1)));
    const QString port = QString::fromStdString(server->url()).section(':', -1);

    const QStringList refused = {
        QString::fromStdString(other.url()) + "/files/photo.png", // another server
        "http://localhost:" + port + "/files/photo.png",          // another host name
        "https://127.0.0.1:" + port + "/files/photo.png",         // another scheme
        "http://alice:secret@127.0.0.1:" + port + "/files/photo.png",
        "ftp://127.0.0.1:" + port + "/files/photo.png",
        "file:///etc/passwd",
        "not a url",
    };
    for (const QString& address : refused) {
        SCOPED_TRACE(address.toStdString());
        std::shared_ptr<Outcome> outcome = fetch(address);
        EXPECT_EQ(outcome->completions, 1);
        EXPECT_TRUE(outcome->file.isEmpty());
        EXPECT_TRUE(outcome->onMainThread);
        EXPECT_FALSE(service->isFetchRequestPending(messageFor(address)));
    }
    EXPECT_TRUE(other.requests().empty());
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(mediaFiles().isEmpty()) << mediaFiles().join(",").toStdString();

    settings->setString(VELK_SETTINGS_RCS_SERVER_URL, "");
    EXPECT_TRUE(fetch(url("/files/photo.png"))->file.isEmpty());
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(MediaContent, OnlyDigestIsAnsweredAndARefusedCredentialEndsTheDownload)
{
    struct Case {
        const char* name;
        const char* auth;
        const char* password; // the one the program has
        const char* challenge;
    };
    const std::vector<Case> cases = {
        {"basic challenge", "basic", "secret", "[RCSContentService] Receive challenge: Basic"},
        {"wrong password", "digest", "wrong", "[RCSContentService] Receive challenge: Digest"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        UploadServer::Options options;
        options.auth = test.auth;
        startServer(options);
        settings->setString(VELK_SETTINGS_POC_USER_PASSWORD, test.password);
        serve("/files/photo.png", pngOf(2, 2, qRgb(1, 1, 1)));
        ServicesTest::LogLines log;

        std::shared_ptr<Outcome> outcome = fetch(url("/files/photo.png"));

        EXPECT_EQ(outcome->completions, 1);
        EXPECT_TRUE(outcome->file.isEmpty());
        EXPECT_TRUE(log.contains(test.challenge));
        EXPECT_TRUE(server->authorised("GET").empty());
        EXPECT_TRUE(mediaFiles().isEmpty());
    }
}

TEST_F(MediaContent, ContentThatIsNoImageWithinTheLimitsLeavesNoFile)
{
    startServer();
    QByteArray tooLong(int(BaseChatMessage::kMaxImageFileBytes) + 1, '\0');
    tooLong.replace(0, pngOf(1, 1, 0).size(), pngOf(1, 1, 0));
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const std::vector<Case> cases = {
        {"huge-picture", pngHeaderClaiming(60000, 60000)},
        {"wide-picture", pngHeaderClaiming(BaseChatMessage::kMaxImageSide + 1, 10)},
        {"too-many-bytes", tooLong},
        {"not-an-image", QByteArray("<html>hello</html>")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const QString path = QString("/files/") + test.name;
        serve(path, test.bytes);
        std::shared_ptr<Outcome> outcome = fetch(url(path), "image/jpeg");
        EXPECT_EQ(outcome->completions, 1);
        EXPECT_TRUE(outcome->file.isEmpty());
        EXPECT_TRUE(mediaFiles().isEmpty()) << mediaFiles().join(",").toStdString();
    }
}

TEST_F(MediaContent, AFailedWriteGivesNoPath)
{
    startServer();
    serve("/files/photo.png", pngOf(2, 2, qRgb(1, 1, 1)));
    // Also as root: no folder can be made below a plain file.
    ASSERT_TRUE(writeFile(home.path() + "/plain", "x"));
    BaseChatMessage::setImageDownloadDirectory(home.path() + "/plain/media");

    std::shared_ptr<Outcome> outcome = fetch(url("/files/photo.png"));
    EXPECT_EQ(outcome->completions, 1);
    EXPECT_TRUE(outcome->file.isEmpty());
    EXPECT_TRUE(service->storedImagePath(QImage(4, 4, QImage::Format_RGB32)).isEmpty());
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(MediaContent, OneDownloadPerUrlAtATimeAndAFailedOneCanBeFetchedAgain)
{
    UploadServer::Options options;
    options.delaySeconds = 0.5;
    startServer(options);
    const VelkMediaMessage message = messageFor(url("/files/later.png"));

    std::shared_ptr<Outcome> first = start(message);
    EXPECT_TRUE(service->isFetchRequestPending(message));
    std::shared_ptr<Outcome> second = start(message);
    ASSERT_TRUE(waitUntil([&] { return first->completions > 0; }));
    ServicesTest::drainMainQueue();
    EXPECT_EQ(first->completions, 1);
    EXPECT_TRUE(first->file.isEmpty()); // nothing served there yet
    EXPECT_EQ(second->completions, 0);
    EXPECT_EQ(server->authorised("GET").size(), 1u);
    EXPECT_FALSE(service->isFetchRequestPending(message));

    serve("/files/later.png", pngOf(2, 2, qRgb(9, 9, 9)));
    std::shared_ptr<Outcome> third = start(message);
    ASSERT_TRUE(waitUntil([&] { return third->completions > 0; }));
    EXPECT_FALSE(third->file.isEmpty());
    EXPECT_EQ(server->authorised("GET").size(), 2u);
}

TEST_F(MediaContent, ARunningDownloadEndsWithTheServiceAndNeverCompletes)
{
    UploadServer::Options options;
    options.delaySeconds = 30;
    startServer(options);
    serve("/files/slow.png", pngOf(2, 2, qRgb(9, 9, 9)));
    std::shared_ptr<Outcome> outcome = start(messageFor(url("/files/slow.png")));
    // The challenge is answered at once; the authorised request is then held by the server.
    ASSERT_TRUE(waitUntil([&] { return !server->requests().empty(); }));

    service.reset();
    ServicesTest::drainMainQueue();
    EXPECT_EQ(outcome->completions, 0);
    EXPECT_TRUE(mediaFiles().isEmpty());
}

TEST_F(MediaContent, StoredPhotosAreJpegFilesOfTheirOwnWithoutExtension)
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(qRgb(0, 128, 255));

    const QString first = service->storedImagePath(image);
    const QString second = service->storedImagePath(image);

    ASSERT_FALSE(first.isEmpty());
    EXPECT_NE(first, second);
    for (const QString& path : {first, second}) {
        const QFileInfo file(path);
        EXPECT_EQ(file.absolutePath(), QFileInfo(media.path()).absoluteFilePath());
        EXPECT_TRUE(QRegularExpression("^img-[0-9A-F-]{36}$").match(file.fileName()).hasMatch()) << file.fileName().toStdString();
        QImageReader reader(path);
        EXPECT_EQ(reader.format(), "jpeg");
        EXPECT_EQ(reader.size(), QSize(40, 30));
    }
    EXPECT_EQ(RCSContentService::imageDownloadDirectoryURL(), QUrl::fromLocalFile(media.path()));
    EXPECT_TRUE(service->storedImagePath(QImage()).isEmpty());
}

} // namespace
