/*
 * Shows the versions, build times, current account and partner branding as one scrolling column of
 * labels. The constructor only creates and arranges the widgets; viewDidLoad fills the texts that
 * stay the same, and viewWillAppear renews the title, connection caption and identity at each
 * appearance. Connection state, account and branding are asked through the functions in Sources,
 * and the screen also works when one of them is empty.
 */
#include "about_view_controller.h"

#include <QCoreApplication>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "partner_branding.h"
#include "ptt_service.h"
#include "string_table.h"

namespace {

/* The text with its one "%1" filled, or the text as it is when it has none. */
QString format(const QString& text, const QString& argument)
{
    // On a text without a marker arg() changes nothing but prints a warning.
    return text.contains("%1") ? text.arg(argument) : text;
}

// The parent owns the label, and the returned pointer is only for later access. Labels appear from
// top to bottom in the order of the calls.
QLabel* addLabel(QWidget* parent, QVBoxLayout* layout, const char* objectName, const char* style = "color: white;")
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText); // names and the identity come from the user and the server
    label->setAlignment(Qt::AlignHCenter);
    label->setStyleSheet(style);
    layout->addWidget(label);
    return label;
}

} // namespace

AboutViewController::Sources AboutViewController::applicationSources()
{
    Sources sources;
    sources.isConnected = [] {
        // Looked up at each call rather than once, so no pointer to the service is kept between
        // calls. Without a service the screen counts as disconnected and gets a default user.
        PttService* service = PttService::existingInstance();
        return service && service->isConnected();
    };
    sources.myself = [] {
        PttService* service = PttService::existingInstance();
        return service ? service->myself() : VelkUser();
    };
    sources.branding = [] { return PartnerBranding::shared(); };
    return sources;
}

AboutViewController::AboutViewController(Sources sources, QWidget* parent)
    : BaseViewController(parent), sources_(std::move(sources))
{
    scrollView = new QScrollArea(this);
    scrollView->setObjectName("scrollView");
    scrollView->setFrameShape(QFrame::NoFrame);
    scrollView->setWidgetResizable(true);
    // The selector matches by object name, so it depends on the name given to contentView below.
    scrollView->setStyleSheet("QScrollArea, #contentView { background: transparent; }");
    // Made without a parent; setWidget() below hands it to the scroll area, which then owns it.
    contentView = new QWidget;
    contentView->setObjectName("contentView");
    auto* content = new QVBoxLayout(contentView);
    content->setContentsMargins(20, 20, 20, 20);
    content->setSpacing(6);
    logoImage = new QLabel(contentView);
    logoImage->setObjectName("logoImage");
    logoImage->setAlignment(Qt::AlignHCenter);
    content->addWidget(logoImage);
    partnerLogoLabel = addLabel(contentView, content, "partnerLogoLabel", "color: white; font-size: 18px;");
    content->addSpacing(12);
    appVersion = addLabel(contentView, content, "appVersion");
    appBuildTimeTextLabel = addLabel(contentView, content, "appBuildTimeTextLabel", "color: #b0b0b0;");
    appBuildTime = addLabel(contentView, content, "appBuildTime");
    content->addSpacing(12);
    coreVersion = addLabel(contentView, content, "coreVersion");
    coreBuildTimeTextLabel = addLabel(contentView, content, "coreBuildTimeTextLabel", "color: #b0b0b0;");
    coreBuildTime = addLabel(contentView, content, "coreBuildTime");
    content->addSpacing(12);
    connectedAsLabel = addLabel(contentView, content, "connectedAsLabel", "color: #b0b0b0;");
    connectedAs = addLabel(contentView, content, "connectedAs");
    content->addSpacing(12);
    copyrightLabel = addLabel(contentView, content, "copyrightLabel", "color: #b0b0b0;");
    copyrightLabel->setWordWrap(true);
    // Takes up the spare height, so the labels stay together at the top.
    content->addStretch(1);
    scrollView->setWidget(contentView);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scrollView);
}

QString AboutViewController::applicationBuildTime()
{
    // Read from a dynamic property of the application object; if it was never set, the text is
    // empty.
    QCoreApplication* app = QCoreApplication::instance();
    return app ? app->property("buildTime").toString() : QString();
}

QString AboutViewController::identityText(const VelkUser& user)
{
    if (user.isNull())
        return QString();
    const QString name = QString::fromUtf8(user.name());
    // Copying into a byte array turns a null address into an empty one, so the URI parser is given
    // only text that is there.
    const QByteArray uri(user.uri());
    const QString userPart = uri.isEmpty() ? QString() : QString::fromUtf8(VelkSipUri(uri.constData()).user());
    // A name "Ann" with the user part "1001" gives "Ann (1001)", while a name "1001" with the same
    // user part is shown once. Both values are filled in one pass, so a "%2" inside a name stays
    // as it is.
    return name == userPart ? name : QString("%1 (%2)").arg(name, userPart);
}

void AboutViewController::viewDidLoad()
{
    appVersion->setText(format(localized("About_AppVersion"), QCoreApplication::applicationVersion()));
    // A "%1" in this caption is filled with nothing, as the time itself stands in the label below.
    appBuildTimeTextLabel->setText(format(localized("About_AppBuildTime"), QString()));
    appBuildTime->setText(applicationBuildTime());
    coreVersion->setText(format(localized("About_CoreVersion"), QString::fromUtf8(velk_get_version())));
    coreBuildTimeTextLabel->setText(format(localized("About_CoreBuildTime"), QString()));
    coreBuildTime->setText(QString::fromUtf8(velk_get_build_date()));
    // A first value only; viewWillAppear replaces it according to the connection.
    connectedAsLabel->setText(localized("Calls_ConnectedAs"));
    // Without branding the logo and the two partner texts stay empty.
    PartnerBranding* branding = sources_.branding ? sources_.branding() : nullptr;
    if (branding) {
        copyrightLabel->setText(branding->partnerCopyright());
        const QImage logo = branding->partnerLogo();
        // The height is capped at 96 and the width follows: 400x192 becomes 200x96, while a logo
        // 40 high keeps its size, as it is never enlarged.
        if (!logo.isNull())
            logoImage->setPixmap(QPixmap::fromImage(logo.scaledToHeight(qMin(logo.height(), 96), Qt::SmoothTransformation)));
        partnerLogoLabel->setText(branding->partnerLogoText());
    }
}

void AboutViewController::viewWillAppear(bool animated)
{
    setNavigationBarHidden(false, animated);
    setTitle(localized("SettingsOther_Version"));
    // Each source is tested before it is called, because calling an empty std::function throws.
    const bool connected = sources_.isConnected && sources_.isConnected();
    connectedAsLabel->setText(localized(connected ? "Calls_ConnectedAs" : "PTTService_Disconnected"));
    // The identity is shown whether connected or not; only the caption above it tells the two
    // apart.
    connectedAs->setText(identityText(sources_.myself ? sources_.myself() : VelkUser()));
}
