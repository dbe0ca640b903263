#ifndef PTT_PARTNER_BRANDING_H
#define PTT_PARTNER_BRANDING_H

#include <QImage>
#include <QObject>
#include <QString>

/* The logo and texts of the partner that offers the service, from its name: the logo is the
 * image asset of that name, the texts come from the string table by keys made of the name,
 * with the maker's texts where the partner has none. Empty until a name is set; an empty name
 * leaves the branding as it was. Main thread only. */
class PartnerBranding : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString partnerName READ partnerName WRITE setPartnerName NOTIFY partnerNameChanged)
    Q_PROPERTY(QImage partnerLogo READ partnerLogo NOTIFY partnerLogoChanged)
    Q_PROPERTY(QString partnerDescription READ partnerDescription NOTIFY partnerDescriptionChanged)
    Q_PROPERTY(QString partnerCopyright READ partnerCopyright NOTIFY partnerCopyrightChanged)
    Q_PROPERTY(QString partnerUrlName READ partnerUrlName NOTIFY partnerUrlNameChanged)
    Q_PROPERTY(QString partnerUrlLink READ partnerUrlLink NOTIFY partnerUrlLinkChanged)
    Q_PROPERTY(QString partnerLogoText READ partnerLogoText NOTIFY partnerLogoTextChanged)
public:
    explicit PartnerBranding(QObject* parent = nullptr);

    /* The application's branding until the engine owner holds one: named by the
     * administrator's configuration ("partnerName"), else unset. */
    static PartnerBranding* shared();
    /* The partner name the administrator's configuration file gives; empty when none. */
    static QString configuredPartnerName();
    /* Each blank-separated word with its first letter in upper case, the rest in lower. */
    static QString capitalized(const QString& name);

    QString partnerName() const { return partnerName_; }
    void setPartnerName(const QString& name);
    QImage partnerLogo() const { return partnerLogo_; }
    QString partnerDescription() const { return partnerDescription_; }
    QString partnerCopyright() const { return partnerCopyright_; }
    QString partnerUrlName() const { return partnerUrlName_; }
    QString partnerUrlLink() const { return partnerUrlLink_; }
    QString partnerLogoText() const { return partnerLogoText_; }

    void updatePartnerInfo();

Q_SIGNALS:
    void partnerNameChanged();
    void partnerLogoChanged();
    void partnerDescriptionChanged();
    void partnerCopyrightChanged();
    void partnerUrlNameChanged();
    void partnerUrlLinkChanged();
    void partnerLogoTextChanged();

private:
    void setText(QString& field, const QString& value, void (PartnerBranding::*changed)());

    QString partnerName_;
    QImage partnerLogo_;
    QString partnerDescription_;
    QString partnerCopyright_;
    QString partnerUrlName_;
    QString partnerUrlLink_;
    QString partnerLogoText_;
};

#endif
