#ifndef PTT_SETTINGS_CELLS_H
#define PTT_SETTINGS_CELLS_H

#include <QLabel>
#include <QPointer>

#include "settings_item.h"
#include "settings_view_controller.h"
#include "table_view.h"

class QCheckBox;
class QLineEdit;
class QSlider;

/* A row of a settings screen. It shows an item and edits its value at once: every
 * configuration reads the value anew through the item's loaders, and every change the user
 * makes goes through the item's saver. The reuse identifier is the item kind's name. */
class SettingsCell : public TableViewCell {
    Q_OBJECT
public:
    explicit SettingsCell(const QString& reuseIdentifier, QWidget* parent = nullptr);

    virtual void loadWithContent(SettingsItem* item);
    /* The name of the item kind the cell shows. */
    QString description() const { return reuseIdentifier(); }

    SettingsViewController* parentScreen() const { return parent_; }
    void setParentScreen(SettingsViewController* screen) { parent_ = screen; }
    SettingsItem* item() const { return item_; }
    QLabel* name() const { return name_; }

protected:
    QLabel* name_ = nullptr;
    SettingsItem* item_ = nullptr;
    QPointer<SettingsViewController> parent_;
};

class SettingsIconCell : public SettingsCell {
    Q_OBJECT
public:
    explicit SettingsIconCell(QWidget* parent = nullptr);
    void loadWithContent(SettingsItem* item) override;
    QLabel* icon() const { return icon_; }

private:
    void showIcon(const QImage& image);
    QLabel* icon_ = nullptr;
};

class SettingsSwitchedCell : public SettingsCell {
    Q_OBJECT
public:
    explicit SettingsSwitchedCell(QWidget* parent = nullptr);
    void loadWithContent(SettingsItem* item) override;
    QCheckBox* switchButton() const { return switchButton_; }
    void switchValueChanged();

private:
    QCheckBox* switchButton_ = nullptr;
};

class SettingsSlidedCell : public SettingsCell {
    Q_OBJECT
public:
    explicit SettingsSlidedCell(QWidget* parent = nullptr);
    void loadWithContent(SettingsItem* item) override;
    QSlider* slider() const { return slider_; }
    void sliderValueChanged(int value);
    /* The pattern with the value, truncated toward zero, in place of "%@". */
    static QString stringFromPattern(const QString& pattern, double value);

private:
    QSlider* slider_ = nullptr;
    bool loading_ = false;
};

class SettingsEditableCell : public SettingsCell {
    Q_OBJECT
public:
    explicit SettingsEditableCell(QWidget* parent = nullptr);
    void loadWithContent(SettingsItem* item) override;
    QLabel* label() const { return name_; }
    QLineEdit* input() const { return input_; }

    bool textChanged(const QString& text);
    bool textFieldShouldReturn();
    void textFieldDidBeginEditing();
    void textFieldDidEndEditing();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SettingsEditableItem* editableItem() const;
    void restoreStoredText();

    QLineEdit* input_ = nullptr;
    bool editing_ = false;
};

class PttVolumeView;

/* The title and the system volume's slider (the sound server's default sink). */
class SettingsVolumeCell : public SettingsCell {
    Q_OBJECT
public:
    explicit SettingsVolumeCell(QWidget* parent = nullptr);
    void loadWithContent(SettingsItem* item) override;
    PttVolumeView* volumeView() const { return volume_; }

private:
    PttVolumeView* volume_ = nullptr;
};

class SettingsPickerCell : public SettingsCell {
    Q_OBJECT
public:
    explicit SettingsPickerCell(QWidget* parent = nullptr);
    void loadWithContent(SettingsItem* item) override;
    QLabel* value() const { return value_; }

private:
    void buildSheet(SettingsPickerItem* item);
    QLabel* value_ = nullptr;
};

/* A section's title. */
class SettingsHeaderView : public QLabel {
    Q_OBJECT
public:
    explicit SettingsHeaderView(QWidget* parent = nullptr);
    void loadWithContent(const SettingsHeader* header);
    QString description() const { return "SettingsHeaderView"; }
};

/* A new cell for the item's kind; null for an item of no known kind. */
SettingsCell* makeSettingsCell(const SettingsItem* item);

#endif
