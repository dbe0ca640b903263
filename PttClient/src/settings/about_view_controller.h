#ifndef PTT_ABOUT_VIEW_CONTROLLER_H
#define PTT_ABOUT_VIEW_CONTROLLER_H

#include <functional>

#include <QPointer>

#include "base_view_controller.h"
#include "velk.h"

class PartnerBranding;
class QLabel;
class QScrollArea;

/* What a support call needs: the application's and the engine's versions and build times,
 * whether the client is connected and as whom, and the partner's copyright and logo. */
class AboutViewController : public BaseViewController {
    Q_OBJECT
public:
    /* Where the screen reads the connection and the own identity. */
    struct Sources {
        std::function<bool()> isConnected;
        std::function<VelkUser()> myself;
        std::function<PartnerBranding*()> branding;
    };
    /* Over the running PttService and the application's branding. */
    static Sources applicationSources();

    explicit AboutViewController(Sources sources = applicationSources(), QWidget* parent = nullptr);

    /* "<name>" when the name is the user part of the own address, else "<name> (<user>)". */
    static QString identityText(const VelkUser& user);
    /* The application's build time: the application object's "buildTime" property. */
    static QString applicationBuildTime();

    QLabel* appVersion = nullptr;
    QLabel* appBuildTimeTextLabel = nullptr;
    QLabel* appBuildTime = nullptr;
    QLabel* coreVersion = nullptr;
    QLabel* coreBuildTimeTextLabel = nullptr;
    QLabel* coreBuildTime = nullptr;
    QLabel* connectedAsLabel = nullptr;
    QLabel* connectedAs = nullptr;
    QLabel* copyrightLabel = nullptr;
    QLabel* logoImage = nullptr;
    QLabel* partnerLogoLabel = nullptr;
    QScrollArea* scrollView = nullptr;
    QWidget* contentView = nullptr;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    Sources sources_;
};

#endif
