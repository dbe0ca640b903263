/*
 * Draws the settings rows and carries the user's changes back to them. makeSettingsCell() picks a
 * cell for the kind of item, and loadWithContent() then fills it by running the item's loaders;
 * user input later runs the item's saver. Cells are reused for other items, so the base class
 * remembers the current item in item_, and handlers and delayed work consult it before they act.
 * The item is borrowed and must stay alive while a cell shows it. Loading must not look like user
 * input, or each display of a row would write its setting back.
 */
#include "settings_cells.h"

#include <cmath>

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include "app_log.h"
#include "ptt_service.h"
#include "ptt_volume_view.h"
#include "settings_option_sheet.h"
#include "settings_view_controller.h"
#include "string_table.h"
#include "text_field_validator.h"

namespace {

const int kIconSize = 24;
const char kTextStyle[] = "color: white;";
const char kValueStyle[] = "color: #b0b0b0;";

QLabel* makeLabel(QWidget* parent, const char* objectName, const char* style = kTextStyle)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText); // titles and values may come from a server
    label->setStyleSheet(style);
    return label;
}

QHBoxLayout* rowLayout(QWidget* cell)
{
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(15, 0, 15, 0);
    layout->setSpacing(10);
    return layout;
}

} // namespace

// Creates the title label but no layout; each subclass places name_ among its own widgets. The
// identifier marks which kind of item a cell can be reused for.
SettingsCell::SettingsCell(const QString& reuseIdentifier, QWidget* parent) : TableViewCell(reuseIdentifier, parent)
{
    name_ = makeLabel(this, "name");
}

// Subclasses call this first, so that item_ is current before their own loaders and handlers use
// it. A null item clears the title.
void SettingsCell::loadWithContent(SettingsItem* item)
{
    item_ = item;
    name_->setText(item ? item->name : QString());
}

SettingsIconCell::SettingsIconCell(QWidget* parent) : SettingsCell("SettingsIconItem", parent)
{
    icon_ = new QLabel(this);
    icon_->setObjectName("icon");
    icon_->setFixedSize(kIconSize, kIconSize);
    QHBoxLayout* layout = rowLayout(this);
    layout->addWidget(icon_);
    layout->addWidget(name_, 1);
}

// A null image clears the icon, as a reused cell would otherwise keep the one of its former item.
// Others are fitted into the square with their proportions kept: 48 by 24 becomes 24 by 12.
void SettingsIconCell::showIcon(const QImage& image)
{
    icon_->setPixmap(image.isNull() ? QPixmap()
                                    : QPixmap::fromImage(image.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio,
                                                                      Qt::SmoothTransformation)));
}

void SettingsIconCell::loadWithContent(SettingsItem* item)
{
    SettingsCell::loadWithContent(item);
    auto* iconItem = dynamic_cast<SettingsIconItem*>(item);
    if (!iconItem)
        return;
    // The item's fixed icon and title go in first, then contentLoader overrides just the parts its
    // map contains. A map with only a text therefore keeps the fixed icon.
    showIcon(iconItem->icon);
    if (!iconItem->contentLoader)
        return;
    const QVariantMap content = iconItem->contentLoader();
    if (content.contains("icon"))
        showIcon(content.value("icon").value<QImage>());
    if (content.contains("text"))
        name_->setText(content.value("text").toString());
}

SettingsSwitchedCell::SettingsSwitchedCell(QWidget* parent) : SettingsCell("SettingsSwitchedItem", parent)
{
    switchButton_ = new QCheckBox(this);
    switchButton_->setObjectName("switchButton");
    QHBoxLayout* layout = rowLayout(this);
    layout->addWidget(name_, 1);
    layout->addWidget(switchButton_);
    // clicked: only the user's changes, never the loader's.
    connect(switchButton_, &QCheckBox::clicked, this, [this] { switchValueChanged(); });
}

void SettingsSwitchedCell::loadWithContent(SettingsItem* item)
{
    SettingsCell::loadWithContent(item);
    auto* switched = dynamic_cast<SettingsSwitchedItem*>(item);
    if (!switched)
        return;
    if (switched->switchLoader)
        switchButton_->setChecked(switched->switchLoader());
    if (switched->switchEnabledState)
        switchButton_->setEnabled(switched->switchEnabledState());
}

// Reads the item at the time of the click, so a reused cell saves to the item it shows now. With
// no item or no saver the click is only logged.
void SettingsSwitchedCell::switchValueChanged()
{
    const bool on = switchButton_->isChecked();
    appLog(QString("Switch value changed to: %1").arg(on ? "ON" : "OFF"));
    auto* switched = dynamic_cast<SettingsSwitchedItem*>(item_);
    if (switched && switched->switchSaver)
        switched->switchSaver(on);
}

SettingsSlidedCell::SettingsSlidedCell(QWidget* parent) : SettingsCell("SettingsSlidedItem", parent)
{
    slider_ = new QSlider(Qt::Horizontal, this);
    slider_->setObjectName("slider");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 5, 15, 5);
    layout->addWidget(name_);
    layout->addWidget(slider_);
    // Unlike the checkbox's clicked, valueChanged fires for changes made by code as well, which is
    // why loading_ exists.
    connect(slider_, &QSlider::valueChanged, this, &SettingsSlidedCell::sliderValueChanged);
}

// Fills the number into a title such as "Level %@". The fraction is cut off toward zero, not
// rounded: 2.7 gives "Level 2" and -2.7 gives "Level -2". A title without the placeholder comes
// back unchanged.
QString SettingsSlidedCell::stringFromPattern(const QString& pattern, double value)
{
    const long truncated = long(std::trunc(value));
    if (!pattern.contains("%@"))
        return pattern;
    QString title = pattern;
    return title.replace("%@", QString::number(truncated));
}

void SettingsSlidedCell::loadWithContent(SettingsItem* item)
{
    SettingsCell::loadWithContent(item);
    auto* slided = dynamic_cast<SettingsSlidedItem*>(item);
    if (!slided)
        return;
    if (slided->sliderLoader) {
        const double value = slided->sliderLoader();
        // The title pattern and value are copied now, and the item's address serves only for the
        // comparison below, so the delayed step never reads from the item.
        QPointer<SettingsSlidedCell> self(this);
        const QString pattern = slided->name;
        // On a later turn, as the row is laid out first; a cell reused meanwhile is left alone.
        QTimer::singleShot(0, this, [self, slided, value, pattern] {
            if (!self || self->item_ != slided)
                return;
            // Marks the change as the loader's, so that sliderValueChanged() returns at once and
            // does not save the value just read.
            self->loading_ = true;
            self->slider_->setValue(int(std::lround(value)));
            self->loading_ = false;
            self->name_->setText(stringFromPattern(pattern, value));
        });
    }
    // The range is set in this turn, while the value follows in the next. The value is thus placed
    // within this item's range and not clamped to that of the item shown before.
    slider_->setMinimum(slided->min);
    slider_->setMaximum(slided->max);
    if (slided->sliderEnabledState)
        slider_->setEnabled(slided->sliderEnabledState());
}

void SettingsSlidedCell::sliderValueChanged(int position)
{
    if (loading_)
        return;
    const double value = position;
    appLog(QString::asprintf("Slider value changed to: %f", value));
    auto* slided = dynamic_cast<SettingsSlidedItem*>(item_);
    if (!slided)
        return;
    // The title is rebuilt from the item's name and not from the label, whose placeholder has
    // already been replaced by a number.
    name_->setText(stringFromPattern(slided->name, value));
    if (slided->sliderSaver)
        slided->sliderSaver(value);
}

SettingsEditableCell::SettingsEditableCell(QWidget* parent) : SettingsCell("SettingsEditableItem", parent)
{
    input_ = new QLineEdit(this);
    input_->setObjectName("input");
    input_->setStyleSheet("QLineEdit { color: white; background: rgba(255,255,255,30); border: none; padding: 4px; }");
    QHBoxLayout* layout = rowLayout(this);
    layout->addWidget(name_);
    layout->addWidget(input_, 1);
    input_->installEventFilter(this);
    // textEdited reports only the user's typing, so the setText() calls that load or restore the
    // field do not run the saver.
    connect(input_, &QLineEdit::textEdited, this, &SettingsEditableCell::textChanged);
    connect(input_, &QLineEdit::returnPressed, this, &SettingsEditableCell::textFieldShouldReturn);
}

SettingsEditableItem* SettingsEditableCell::editableItem() const
{
    return dynamic_cast<SettingsEditableItem*>(item_);
}

void SettingsEditableCell::loadWithContent(SettingsItem* item)
{
    SettingsCell::loadWithContent(item);
    SettingsEditableItem* editable = editableItem();
    if (!editable)
        return;
    if (editable->inputLoader)
        input_->setText(editable->inputLoader());
    input_->setPlaceholderText(editable->placeholder);
    name_->setText(editable->name);
}

// Saves at each edit, not at the end of editing. The predicate accepts non-empty text only; when
// validation fails, the saver is skipped and the store keeps the last accepted text, which
// restoreStoredText() can bring back. Deleting "abc" letter by letter stores "ab", then "a", and
// the empty field is not stored.
bool SettingsEditableCell::textChanged(const QString& text)
{
    TextFieldValidator::setValidator(input_, [](const QString& value) { return !value.isEmpty(); });
    if (!TextFieldValidator::validate(input_))
        return true;
    appLog(QString("Input value changed to: %1").arg(text));
    SettingsEditableItem* editable = editableItem();
    if (editable && editable->inputSaver)
        editable->inputSaver(text);
    return true;
}

void SettingsEditableCell::restoreStoredText()
{
    SettingsEditableItem* editable = editableItem();
    if (editable && editable->inputLoader)
        input_->setText(editable->inputLoader());
}

// Giving up the focus normally sends a FocusOut through eventFilter(), which ends the editing
// before clearFocus() returns. The check of editing_ then keeps the end from being handled twice.
bool SettingsEditableCell::textFieldShouldReturn()
{
    input_->clearFocus();
    if (editing_) // no focus to give up (the window is not active): end the editing here
        textFieldDidEndEditing();
    if (!TextFieldValidator::validate(input_))
        restoreStoredText();
    return false;
}

// Tells the settings screen which field is being edited. A cell without a screen works too; it
// only skips this step.
void SettingsEditableCell::textFieldDidBeginEditing()
{
    editing_ = true;
    if (parent_)
        parent_->setActiveTextField(input_);
}

void SettingsEditableCell::textFieldDidEndEditing()
{
    editing_ = false;
    // Cleared only if the screen still names this field; another cell may have registered its own
    // by now, and that entry must stay.
    if (parent_ && parent_->activeTextField() == input_)
        parent_->setActiveTextField(nullptr);
    if (!TextFieldValidator::validate(input_))
        restoreStoredText();
}

// Turns the focus events of the line edit into one begin and one end per editing, with editing_
// ignoring repeats. The event is passed on to the base class and not swallowed here, so the field
// still gets its cursor and selection handling.
bool SettingsEditableCell::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == input_) {
        if (event->type() == QEvent::FocusIn && !editing_)
            textFieldDidBeginEditing();
        else if (event->type() == QEvent::FocusOut && editing_)
            textFieldDidEndEditing();
    }
    return SettingsCell::eventFilter(watched, event);
}

// The audio object is looked up once, when the cell is made, and is null if no engine runs then.
// Loading the cell again does not look it up anew.
SettingsVolumeCell::SettingsVolumeCell(QWidget* parent) : SettingsCell("SettingsVolumeItem", parent)
{
    PttService* service = PttService::existingInstance();
    volume_ = new PttVolumeView(service ? service->audio() : nullptr, this);
    QHBoxLayout* layout = rowLayout(this);
    layout->addWidget(name_);
    layout->addWidget(volume_, 1);
}

void SettingsVolumeCell::loadWithContent(SettingsItem* item)
{
    // The title only; the item is not kept.
    name_->setText(item ? item->name : QString());
}

SettingsPickerCell::SettingsPickerCell(QWidget* parent) : SettingsCell("SettingsPickerItem", parent)
{
    value_ = makeLabel(this, "value", kValueStyle);
    value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QHBoxLayout* layout = rowLayout(this);
    layout->addWidget(name_, 1);
    layout->addWidget(value_);
}

void SettingsPickerCell::loadWithContent(SettingsItem* item)
{
    SettingsCell::loadWithContent(item);
    auto* picker = dynamic_cast<SettingsPickerItem*>(item);
    if (!picker)
        return;
    name_->setText(picker->name);
    // The stored option serves as the key for its own translation: the label shows the translated
    // text, while the item keeps dealing in the untranslated one.
    if (picker->pickerCurrentLoader)
        value_->setText(localized(picker->pickerCurrentLoader()));
    buildSheet(picker);
}

// Makes a new sheet at each load, so its choices and enabled state are as recent as the row's last
// display. An item without an enabled loader counts as enabled. A disabled one gets an alert with
// no options, just the cancel button, so tapping the row still explains itself.
void SettingsPickerCell::buildSheet(SettingsPickerItem* item)
{
    const bool enabled = !item->pickerEnabledLoader || item->pickerEnabledLoader();
    SettingsOptionSheet* sheet = nullptr;
    if (enabled) {
        sheet = new SettingsOptionSheet(item->name, item->alertMessage, SettingsOptionSheet::Style::ActionSheet);
        const QStringList options = item->pickerOptionsLoader ? item->pickerOptionsLoader() : QStringList();
        QPointer<SettingsPickerCell> self(this);
        for (const QString& option : options) {
            // The action may run long after this load, when the cell is gone or shows another
            // item. The choice is saved to the item in either case, and the guarded pointer and
            // the comparison with item_ protect only the label. The label is read back through the
            // loader, so it shows what was stored and not simply what was tapped.
            sheet->addAction(localized(option), [self, item, option] {
                // The row may have been given to another item by now: its label is not ours.
                if (item->pickerSaver)
                    item->pickerSaver(option);
                if (self && self->item_ == item && item->pickerCurrentLoader)
                    self->value_->setText(localized(item->pickerCurrentLoader()));
            });
        }
    } else {
        sheet = new SettingsOptionSheet(item->name, localized("Settings_Disabled"), SettingsOptionSheet::Style::Alert);
    }
    sheet->addCancelAction(localized("Messages_Cancel"));
    item->setViewController(sheet);
}

SettingsHeaderView::SettingsHeaderView(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setStyleSheet("color: rgb(255, 149, 0);"); // the system orange
}

void SettingsHeaderView::loadWithContent(const SettingsHeader* header)
{
    setText(header ? header->name : QString());
}

// Each test also accepts subclasses, so a kind derived from another must be tested before its
// base. A null item or an unlisted kind fails all the tests and gives null. The cell is made
// without a parent, so the caller has to take it over.
SettingsCell* makeSettingsCell(const SettingsItem* item)
{
    // The kinds in the order the screen tests them.
    if (dynamic_cast<const SettingsIconItem*>(item))
        return new SettingsIconCell;
    if (dynamic_cast<const SettingsSwitchedItem*>(item))
        return new SettingsSwitchedCell;
    if (dynamic_cast<const SettingsSlidedItem*>(item))
        return new SettingsSlidedCell;
    if (dynamic_cast<const SettingsEditableItem*>(item))
        return new SettingsEditableCell;
    if (dynamic_cast<const SettingsVolumeItem*>(item))
        return new SettingsVolumeCell;
    if (dynamic_cast<const SettingsPickerItem*>(item))
        return new SettingsPickerCell;
    return nullptr;
}
