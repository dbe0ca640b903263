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
        // One on a stack or shown may be running its own event handler: it goes later.
        if (viewController_->parentWidget()) {
            viewController_->hide();
            viewController_->deleteLater();
        } else {
            delete viewController_.data();
        }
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
