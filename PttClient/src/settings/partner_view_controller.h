#ifndef PTT_PARTNER_VIEW_CONTROLLER_H
#define PTT_PARTNER_VIEW_CONTROLLER_H

#include <functional>

#include "base_view_controller.h"

class PartnerBranding;
class QLabel;
class QPushButton;

/* The partner's logo and description, with a button that opens its web page in the
 * desktop's browser and one that closes the screen. Shown modally. */
class PartnerViewController : public BaseViewController {
    Q_OBJECT
public:
    /* The application's branding when none is given. */
    explicit PartnerViewController(PartnerBranding* branding = nullptr, QWidget* parent = nullptr);

    void gotoWebpage();
    /* Opens a web address in the desktop's browser. */
    static void openInBrowser(const class QUrl& url);
    void dismiss();

    QLabel* logo = nullptr;
    QLabel* partnerInfo = nullptr;
    QPushButton* gotoWebpageButton = nullptr;
    QPushButton* closeButton = nullptr;

protected:
    void viewDidLoad() override;

private:
    PartnerBranding* branding() const;
    PartnerBranding* branding_ = nullptr;
};

#endif
