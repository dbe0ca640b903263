/*
 * Shows a partner's logo and text and hands the partner's web address to the desktop's browser.
 * The constructor builds the widgets empty; viewDidLoad() fills them from the branding, and the
 * buttons lead to gotoWebpage() and dismiss(). A link is checked in gotoWebpage() before
 * openInBrowser() starts a separate process with it, so a new caller of openInBrowser() has to do
 * its own check.
 */
#include "partner_view_controller.h"

#include <QCoreApplication>
#include <QProcess>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app_log.h"
#include "partner_branding.h"
#include "string_table.h"

PartnerViewController::PartnerViewController(PartnerBranding* branding, QWidget* parent)
    : BaseViewController(parent), branding_(branding)
{
    setNavigationBarHidden(true);
    logo = new QLabel(this);
    logo->setObjectName("logo");
    logo->setAlignment(Qt::AlignCenter);
    partnerInfo = new QLabel(this);
    partnerInfo->setObjectName("partnerInfo");
    // Markup in the partner's description is shown as typed instead of being rendered.
    partnerInfo->setTextFormat(Qt::PlainText);
    partnerInfo->setWordWrap(true);
    partnerInfo->setAlignment(Qt::AlignCenter);
    partnerInfo->setStyleSheet("color: white;");
    gotoWebpageButton = new QPushButton(this);
    gotoWebpageButton->setObjectName("gotoWebpageButton");
    closeButton = new QPushButton(localized("Partner_Close"), this);
    closeButton->setObjectName("closeButton");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->addStretch(1);
    layout->addWidget(logo);
    layout->addWidget(partnerInfo);
    layout->addSpacing(20);
    layout->addWidget(gotoWebpageButton, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    layout->addWidget(closeButton, 0, Qt::AlignHCenter);
    connect(gotoWebpageButton, &QPushButton::clicked, this, &PartnerViewController::gotoWebpage);
    connect(closeButton, &QPushButton::clicked, this, &PartnerViewController::dismiss);
}

// The fallback is looked up at each call and not stored, so branding_ stays null when the
// constructor was given none.
PartnerBranding* PartnerViewController::branding() const
{
    return branding_ ? branding_ : PartnerBranding::shared();
}

void PartnerViewController::viewDidLoad()
{
    PartnerBranding* source = branding();
    const QImage image = source->partnerLogo();
    // Large logos are shrunk to 120 pixels high with the width in proportion, and small ones are
    // not enlarged: a height of 300 becomes 120, one of 80 stays 80. A null image leaves the label
    // empty.
    if (!image.isNull())
        logo->setPixmap(QPixmap::fromImage(image.scaledToHeight(qMin(image.height(), 120), Qt::SmoothTransformation)));
    partnerInfo->setText(source->partnerDescription());
    gotoWebpageButton->setText(source->partnerUrlName());
    // Without a partner there is no page to open: an empty button would lead nowhere.
    gotoWebpageButton->setVisible(!source->partnerUrlName().isEmpty());
}

void PartnerViewController::gotoWebpage()
{
    // Strict parsing makes a malformed address invalid instead of repairing it. A bare host name
    // without a scheme parses as a relative URL, so the scheme test refuses it.
    const QUrl url(branding()->partnerUrlLink(), QUrl::StrictMode);
    // Only a web address: the link is a text of the table, never a local file or a program.
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty()) {
        appLog(AppLog::Warning, QString("[Partner] Not a web address: %1").arg(branding()->partnerUrlLink()));
        return;
    }
    openInBrowser(url);
}

void PartnerViewController::openInBrowser(const QUrl& url)
{
    // xdg-open, as the desktop services of X11 run it, with the address as one argument (no
    // shell); a child of the application, reaped when it ends.
    auto* opener = new QProcess(QCoreApplication::instance());
    QObject::connect(opener, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), opener,
                     &QObject::deleteLater);
    // A process that fails to start never emits finished, so it needs this second way to be
    // deleted. Other errors are left alone here, as a started process still ends with finished.
    QObject::connect(opener, &QProcess::errorOccurred, opener, [opener](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            appLog(AppLog::Warning, "[Partner] No xdg-open to open the web page with");
            opener->deleteLater();
        }
    });
    // Full encoding turns spaces and non-ASCII characters into percent codes, so the argument is
    // plain ASCII. start() returns without waiting for the browser.
    opener->start("xdg-open", {url.toString(QUrl::FullyEncoded)});
}

void PartnerViewController::dismiss()
{
    dismissViewController(true);
}
