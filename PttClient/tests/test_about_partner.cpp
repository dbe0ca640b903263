// The partner branding from a name and the string table, the partner screen opening its web
// page through the desktop's browser (a script of the test's own), and the about screen's
// versions, connection caption and identity line, against a real core's settings.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include "about_view_controller.h"
#include "binding.h"
#include "partner_branding.h"
#include "partner_view_controller.h"
#include "qstring_print.h"
#include "services_support.h"
#include "settings_support.h"
#include "string_table.h"

using SettingsTest::Core;
using SettingsTest::saveScreenshot;

namespace {

/* The application's texts plus a partner "acme" of the test's own. */
class Branding : public ::testing::Test {
protected:
    // The texts go into the one StringTable::main() that the whole process shares, so the test's
    // partners stay visible until TearDown loads the application's own texts again.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Keys read Partner_, the capitalized name, then the part wanted. Acme has all five texts,
        // Red Rock only its description and Bad only a link, so the tests can see each text fall
        // back on its own.
        QJsonObject texts{{"Partner_Acme_Info", "Acme talks."},
                          {"Partner_Acme_Copyright", "© Acme"},
                          {"Partner_Acme_Web_Name", "Acme on the web"},
                          {"Partner_Acme_Web_Link", "https://partner.test/acme?from=ptt"},
                          {"Partner_Acme_MainLogoText", "Acme Talk"},
                          {"Partner_Red Rock_Info", "Red Rock talks."},
                          {"Partner_Bad_Web_Link", "file:///etc/passwd"}};
        const QString extra = dir.filePath("partner.json");
        QFile file(extra);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(texts).toJson());
        // The file object lives on to the end of SetUp, so without this close the JSON could still
        // sit in its write buffer when loadFiles opens the same path.
        file.close();
        QStringList files;
        for (const QString& name : QDir(":/strings").entryList())
            files << ":/strings/" + name;
        files << extra;
        QString error;
        ASSERT_TRUE(StringTable::main().loadFiles(files, &error)) << error.toStdString();
    }
    void TearDown() override { StringTable::main().loadApplicationTexts(); }

    QTemporaryDir dir;
};

} // namespace

TEST_F(Branding, ANameGivesItsOwnTextsWhereTheTableHasThemAndTheMakersOtherwise)
{
    // The expected texts go through localized() like the branding's own. A key such as
    // Partner_Quorin_Info becomes its text, while "Acme talks." is no key and comes back
    // unchanged, so one column can hold either kind.
    struct Case {
        const char* name;
        const char* info;
        const char* copyright;
        const char* logoText;
        bool hasLogo;
    };
    const Case cases[] = {
        {"acme", "Acme talks.", "© Acme", "Acme Talk", false},
        {"ACME", "Acme talks.", "© Acme", "Acme Talk", false},
        {"red rock", "Red Rock talks.", "Partner_Quorin_Copyright", "Initial_PushToTalk", false},
        {"settings-about", "Partner_Quorin_Info", "Partner_Quorin_Copyright", "Initial_PushToTalk", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new object, because an earlier name's texts would otherwise hide a
        // lookup that set nothing.
        PartnerBranding branding;
        EXPECT_TRUE(branding.partnerDescription().isEmpty()) << "empty until a name is set";
        branding.setPartnerName(c.name);
        EXPECT_EQ(branding.partnerDescription(), localized(c.info));
        EXPECT_EQ(branding.partnerCopyright(), localized(c.copyright));
        EXPECT_EQ(branding.partnerLogoText(), localized(c.logoText));
        EXPECT_EQ(!branding.partnerLogo().isNull(), c.hasLogo);
    }
    EXPECT_EQ(PartnerBranding::capitalized("red rock"), QString("Red Rock"));
    // Letters after the first of each word are lowered, not just left alone, and both spaces
    // survive: the name is changed in place rather than split and joined again.
    EXPECT_EQ(PartnerBranding::capitalized("mIXed  CASE"), QString("Mixed  Case"));
}

TEST_F(Branding, AnEmptyNameKeepsTheBrandingAndBindingsSeeEachChange)
{
    PartnerBranding branding;
    QStringList seen;
    // Locals are destroyed in reverse order, so the context handed to bind() goes before the list
    // the callback writes into and before the branding it listens to.
    QObject context;
    ASSERT_TRUE(bind<QString>(&branding, "partnerDescription", &context, [&](const QString& text) { seen << text; }));
    branding.setPartnerName("acme");
    branding.setPartnerName("");
    EXPECT_EQ(branding.partnerDescription(), QString("Acme talks."));
    branding.setPartnerName("red rock");
    // The first entry is the value at the time of binding, still empty. "acme" adds the second,
    // the empty name adds nothing, and "red rock" adds the third: three entries from one bind and
    // three calls.
    EXPECT_EQ(seen, (QStringList{"", "Acme talks.", "Red Rock talks."}));
}

TEST_F(Branding, ThePartnerScreenShowsTheBrandingAndOpensItsPageInTheBrowser)
{
    const QString record = dir.filePath("opened.txt");
    const QString browser = dir.filePath("browser");
    {
        // The inner block closes the script before anyone runs it. Its text is then on disk, and
        // Linux does not refuse it as a program file still open for writing.
        QFile script(browser);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The script appends its first argument and a newline to the record file. QString::arg
        // fills in only %1; the %s is left for the shell's printf.
        script.write(QString("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(record).toUtf8());
    }
    QFile::setPermissions(browser, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // With no display or desktop session named, xdg-open falls back to the program in BROWSER,
    // here the script. Child processes inherit this environment, so it has to be set before the
    // click.
    qputenv("BROWSER", browser.toUtf8());
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"})
        qunsetenv(name);

    PartnerBranding branding;
    branding.setPartnerName("acme");
    // The window owns the screen and is declared after the branding, so the screen is gone before
    // the object it points to.
    QWidget window;
    window.resize(360, 640);
    auto* screen = new PartnerViewController(&branding, &window);
    screen->resize(window.size());
    screen->loadViewIfNeeded();
    window.show();
    EXPECT_EQ(screen->partnerInfo->text(), QString("Acme talks."));
    EXPECT_EQ(screen->gotoWebpageButton->text(), QString("Acme on the web"));
    saveScreenshot(&window, "partner");

    QTest::mouseClick(screen->gotoWebpageButton, Qt::LeftButton);
    // The page is opened by another process, so the click returns before anything is recorded. The
    // newline is the last thing the script writes; once it is there, the link is complete.
    ASSERT_TRUE(ServicesTest::waitUntil([&] {
        QFile opened(record);
        return opened.open(QIODevice::ReadOnly) && opened.readAll().contains("\n");
    }));
    QFile opened(record);
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
    // Comparing the whole file shows that the page was opened once and that the query part of the
    // link arrived unchanged.
    EXPECT_EQ(opened.readAll(), QByteArray("https://partner.test/acme?from=ptt\n"));

    // A link that is no web address opens nothing.
    ServicesTest::LogLines log;
    // The screen was loaded for "acme" and is not rebuilt. The logged link belongs to the new
    // name, so the screen has to follow a change of partner made after loading.
    branding.setPartnerName("bad");
    screen->gotoWebpage();
    EXPECT_TRUE(log.contains("[Partner] Not a web address: file:///etc/passwd"));
}

TEST_F(Branding, ThePartnerScreenClosesItself)
{
    QWidget window;
    window.resize(360, 640);
    auto* root = new BaseViewController(&window);
    root->resize(window.size());
    window.show();
    PartnerBranding branding;
    // A QPointer turns null by itself when its object is deleted, so the check at the end is about
    // the screen being destroyed, not merely hidden.
    QPointer<PartnerViewController> partner = new PartnerViewController(&branding);
    root->presentViewController(partner, false);
    QTest::mouseClick(partner->closeButton, Qt::LeftButton);
    QTRY_VERIFY(partner.isNull());
}

namespace {

class About : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override { ASSERT_TRUE(core.isValid()); }

    // The screen gets functions instead of values, so a test can change the flag or the settings
    // and have the screen ask again. They capture the fixture, which outlives the screens because
    // those are locals of the test bodies.
    AboutViewController::Sources sources()
    {
        AboutViewController::Sources s;
        s.isConnected = [this] { return connected; };
        s.myself = [this] { return velk_get_myself(core.core()); };
        s.branding = [this] { return &branding; };
        return s;
    }
    void setIdentity(const char* nickname, const char* user)
    {
        core.settings()->setString(VELK_SETTINGS_POC_USER_NICKNAME, nickname);
        core.settings()->setString(VELK_SETTINGS_POC_USER, user);
        // The domain is cleared together with an empty user; a domain left over from an earlier
        // case would otherwise remain as half an identity.
        core.settings()->setString(VELK_SETTINGS_POC_DOMAIN, *user ? "ptt.test" : "");
    }

    Core core;
    bool connected = false;
    PartnerBranding branding;
};

} // namespace

TEST_F(About, ShowsTheVersionsAndTheConnectionAsItIsWhenShown)
{
    QCoreApplication::setApplicationVersion("7.1.2");
    qApp->setProperty("buildTime", "2026-12-26 23:00 UTC");
    branding.setPartnerName("settings-about");
    setIdentity("Dora", "dora");

    AboutViewController screen(sources());
    screen.resize(360, 640);
    screen.loadViewIfNeeded();
    // No parent controller presents this screen, so the test announces the appearance itself. The
    // connection caption and the identity line are expected to be current from this point.
    screen.beginAppearance(true, false);
    screen.show();
    EXPECT_EQ(screen.appVersion->text(), localized("About_AppVersion").arg("7.1.2"));
    EXPECT_EQ(screen.appBuildTime->text(), QString("2026-12-26 23:00 UTC"));
    EXPECT_EQ(screen.coreVersion->text(), localized("About_CoreVersion").arg(velk_get_version()));
    EXPECT_EQ(screen.coreBuildTime->text(), QString(velk_get_build_date()));
    EXPECT_EQ(screen.appBuildTimeTextLabel->text(), localized("About_AppBuildTime"));
    EXPECT_EQ(screen.copyrightLabel->text(), localized("Partner_Quorin_Copyright"));
    EXPECT_EQ(screen.partnerLogoLabel->text(), localized("Initial_PushToTalk"));
    // Asked for by value, the label gives a null pixmap when it has none, so there is no pointer
    // to check first.
    EXPECT_FALSE(screen.logoImage->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(screen.title(), localized("SettingsOther_Version"));
    EXPECT_EQ(screen.connectedAsLabel->text(), localized("PTTService_Disconnected"));
    EXPECT_EQ(screen.connectedAs->text(), QString("Dora (dora)")) << "the stored identity all the same";
    saveScreenshot(&screen, "about-disconnected");

    connected = true;
    setIdentity("carol", "carol");
    // Changing the sources does not notify the screen. It is sent away and brought back, and the
    // second appearance has to read the connection and the identity afresh.
    screen.beginAppearance(false, false);
    screen.beginAppearance(true, false);
    EXPECT_EQ(screen.connectedAsLabel->text(), localized("Calls_ConnectedAs"));
    EXPECT_EQ(screen.connectedAs->text(), QString("carol"));
    saveScreenshot(&screen, "about-connected");
}

TEST_F(About, TheIdentityLineNamesTheUserOnceWhenNameAndUserPartAgree)
{
    // Name and user are compared with case: "carol" twice gives one "carol", but "Carol" with
    // "carol" gives "Carol (carol)". With neither set the line is empty, without stray brackets.
    const struct {
        const char* nickname;
        const char* user;
        const char* shown;
    } cases[] = {{"carol", "carol", "carol"},
                 {"Carol", "carol", "Carol (carol)"},
                 {"<b>Dora</b>", "dora", "<b>Dora</b> (dora)"},
                 {"", "", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nickname);
        setIdentity(c.nickname, c.user);
        AboutViewController screen(sources());
        // The view is not loaded explicitly here; beginAppearance has to do that itself, or the
        // label read next would not exist yet.
        screen.beginAppearance(true, false);
        EXPECT_EQ(screen.connectedAs->text(), QString(c.shown));
        // A label left to detect its format would render the tags in "<b>Dora</b>" as bold type
        // instead of showing the nickname as it was entered.
        EXPECT_EQ(screen.connectedAs->textFormat(), Qt::PlainText);
    }
    EXPECT_EQ(AboutViewController::identityText(VelkUser()), QString());
}

// Here no name has been set at all, which differs from an unknown name: the maker's texts stand in
// only once setPartnerName has been called.
TEST_F(About, WithoutAPartnerTheCopyrightAndLogoAreEmpty)
{
    AboutViewController screen(sources());
    screen.loadViewIfNeeded();
    EXPECT_TRUE(screen.copyrightLabel->text().isEmpty());
    EXPECT_TRUE(screen.partnerLogoLabel->text().isEmpty());
    EXPECT_TRUE(screen.logoImage->pixmap(Qt::ReturnByValue).isNull());
}
