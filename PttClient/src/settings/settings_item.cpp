#include "settings_item.h"

#include "app_log.h"

SettingsItem::~SettingsItem()
{
    setViewController(nullptr);
}

void SettingsItem::setViewController(BaseViewController* screen)
{
    if (screen == viewController_)
        return;
    if (viewController_) {
        // It may still be on a navigation stack: let that stack drop it first.
        viewController_->hide();
        viewController_->deleteLater();
    }
    viewController_ = screen;
}

BaseViewController* SettingsItem::takeViewController()
{
    BaseViewController* screen = viewController_;
    viewController_.clear();
    return screen;
}

void SettingsIconItem::clickAction()
{
    appLog("SettingsIconItem clicked");
    if (contentSaver)
        contentSaver(icon, name, intValue);
}
