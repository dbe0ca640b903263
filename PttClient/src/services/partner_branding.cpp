/*
 * Derives a logo and five texts from a partner name and signals the ones that changed. Setting a
 * name runs the update even when the name is the same; the update loads the image resource and
 * looks up the texts, each passing through one helper that compares, stores and signals. The
 * shared instance is made on first use and takes its name from the configuration file.
 */
#include "partner_branding.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>

#include "app_configuration.h"
#include "string_table.h"

namespace {

/* The partner's own text, else the fallback key's. */
QString partnerText(const QString& pattern, const QString& partner, const QString& fallbackKey)
{
    // The name goes into the key as capitalized, blanks included: "blue SKY" looks for
    // "Partner_Blue Sky_Info".
    const QString key = pattern.arg(partner);
    return StringTable::main().hasText(key) ? localized(key) : localized(fallbackKey);
}

} // namespace

PartnerBranding::PartnerBranding(QObject* parent) : QObject(parent) {}

PartnerBranding* PartnerBranding::shared()
{
    // Made once, as a child of the application object, which must exist by the first call for the
    // branding to have a parent.
    static PartnerBranding* instance = [] {
        auto* branding = new PartnerBranding(QCoreApplication::instance());
        branding->setPartnerName(configuredPartnerName());
        return branding;
    }();
    return instance;
}

QString PartnerBranding::configuredPartnerName()
{
    const QString path = AppConfiguration::filePath();
    if (!QFileInfo(path).isReadable())
        return QString();
    return QSettings(path, QSettings::IniFormat).value("partnerName").toString().trimmed();
}

QString PartnerBranding::capitalized(const QString& name)
{
    QString result = name;
    bool wordStart = true;
    for (QChar& c : result) {
        if (c.isSpace()) {
            wordStart = true;
            continue;
        }
        // A digit counts as the first letter of its word, so "4ALL you" becomes "4all You".
        c = wordStart ? c.toUpper() : c.toLower();
        wordStart = false;
    }
    return result;
}

void PartnerBranding::setPartnerName(const QString& name)
{
    if (name != partnerName_) {
        partnerName_ = name;
        // Goes out ahead of the update, so a directly connected slot still reads the former logo
        // and texts.
        Q_EMIT partnerNameChanged();
    }
    updatePartnerInfo();
}

void PartnerBranding::setText(QString& field, const QString& value, void (PartnerBranding::*changed)())
{
    if (field == value)
        return;
    field = value;
    Q_EMIT(this->*changed)();
}

void PartnerBranding::updatePartnerInfo()
{
    if (partnerName_.isEmpty())
        return;
    const QImage logo(":/images/" + partnerName_);
    // Compares the pictures themselves, so loading an equal logo again signals nothing. A name
    // without an image gives a null image, which replaces the former logo.
    if (logo != partnerLogo_ || logo.isNull() != partnerLogo_.isNull()) {
        partnerLogo_ = logo;
        Q_EMIT partnerLogoChanged();
    }
    const QString partner = capitalized(partnerName_);
    setText(partnerDescription_, partnerText("Partner_%1_Info", partner, "Partner_Quorin_Info"),
            &PartnerBranding::partnerDescriptionChanged);
    setText(partnerCopyright_, partnerText("Partner_%1_Copyright", partner, "Partner_Quorin_Copyright"),
            &PartnerBranding::partnerCopyrightChanged);
    setText(partnerUrlName_, partnerText("Partner_%1_Web_Name", partner, "Partner_Quorin_Web_Name"),
            &PartnerBranding::partnerUrlNameChanged);
    setText(partnerUrlLink_, partnerText("Partner_%1_Web_Link", partner, "Partner_Quorin_Web_Link"),
            &PartnerBranding::partnerUrlLinkChanged);
    setText(partnerLogoText_, partnerText("Partner_%1_MainLogoText", partner, "Initial_PushToTalk"),
            &PartnerBranding::partnerLogoTextChanged);
}
