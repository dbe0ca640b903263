#ifndef PTT_SETTINGS_ITEM_H
#define PTT_SETTINGS_ITEM_H

#include <functional>
#include <memory>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "base_view_controller.h"

class SettingsItem;

/* One section of a settings screen: its title and its rows, which it owns. */
class SettingsHeader {
public:
    explicit SettingsHeader(const QString& name) : name(name) {}

    /* Appends the item and returns it, still owned by the section. */
    template <typename Item>
    Item* add(std::unique_ptr<Item> item)
    {
        Item* added = item.get();
        items.push_back(std::move(item));
        return added;
    }

    QString name;
    std::vector<std::unique_ptr<SettingsItem>> items;
};

/* The sections of one settings screen. Screens hold a list weakly: its owner (the builder,
 * or the item whose nested screen it is) keeps it alive. */
using SettingsSections = std::vector<std::unique_ptr<SettingsHeader>>;
using SettingsList = std::shared_ptr<SettingsSections>;

/* One row: a title and what a tap on it does. The kinds below add the blocks that read and
 * write the row's value; a block that is not set is empty. Main thread only. */
class SettingsItem {
public:
    explicit SettingsItem(const QString& name) : name(name) {}
    virtual ~SettingsItem();
    SettingsItem(const SettingsItem&) = delete;
    SettingsItem& operator=(const SettingsItem&) = delete;

    /* The kind's name, which is also the reuse identifier of its cells. */
    virtual QString className() const { return "SettingsItem"; }
    /* What a tap does on a clickable row; nothing in the base. */
    virtual void clickAction() {}

    /* The screen a tap pushes, owned by the item (a picker's option sheet, replaced by its cell
     * at each configuration). */
    BaseViewController* viewController() const { return viewController_; }
    void setViewController(BaseViewController* screen);
    /* Hands the screen over to the caller (a presentation that deletes it when dismissed). */
    BaseViewController* takeViewController();

    QString name;
    SettingsList subItems;
    bool clickable = false;
    bool enabled = true;

private:
    QPointer<BaseViewController> viewController_;
};

class SettingsIconItem : public SettingsItem {
public:
    /* "icon" an image, "text" a text; either may be missing. */
    using ContentLoader = std::function<QVariantMap()>;
    using ContentSaver = std::function<void(const QImage& icon, const QString& name, int intValue)>;

    SettingsIconItem(const QString& name, const QImage& icon, int intValue = 0)
        : SettingsItem(name), icon(icon), intValue(intValue)
    {
    }
    QString className() const override { return "SettingsIconItem"; }
    void clickAction() override;

    QImage icon;
    int intValue = 0;
    ContentLoader contentLoader;
    ContentSaver contentSaver;
};

class SettingsSwitchedItem : public SettingsItem {
public:
    explicit SettingsSwitchedItem(const QString& name) : SettingsItem(name) {}
    QString className() const override { return "SettingsSwitchedItem"; }

    std::function<bool()> switchLoader;
    std::function<void(bool on)> switchSaver;
    std::function<bool()> switchEnabledState;
};

class SettingsSlidedItem : public SettingsItem {
public:
    /* `name` may hold "%@", where the row shows the current value. */
    SettingsSlidedItem(const QString& name, int min, int max) : SettingsItem(name), min(min), max(max) {}
    QString className() const override { return "SettingsSlidedItem"; }

    int min = 0;
    int max = 0;
    std::function<double()> sliderLoader;
    std::function<void(double value)> sliderSaver;
    std::function<bool()> sliderEnabledState;
};

class SettingsEditableItem : public SettingsItem {
public:
    SettingsEditableItem(const QString& name, const QString& placeholder) : SettingsItem(name), placeholder(placeholder)
    {
    }
    QString className() const override { return "SettingsEditableItem"; }

    QString placeholder;
    std::function<QString()> inputLoader;
    std::function<void(const QString& text)> inputSaver;
};

class SettingsVolumeItem : public SettingsItem {
public:
    explicit SettingsVolumeItem(const QString& name) : SettingsItem(name) {}
    QString className() const override { return "SettingsVolumeItem"; }
};

class SettingsPickerItem : public SettingsItem {
public:
    explicit SettingsPickerItem(const QString& name) : SettingsItem(name) {}
    QString className() const override { return "SettingsPickerItem"; }

    QString alertMessage;
    /* The raw current value; the row shows its localized form. */
    std::function<QString()> pickerCurrentLoader;
    /* The raw options; the sheet shows their localized forms and saves the raw one. */
    std::function<QStringList()> pickerOptionsLoader;
    std::function<bool()> pickerEnabledLoader;
    std::function<void(const QString& option)> pickerSaver;
};

#endif
