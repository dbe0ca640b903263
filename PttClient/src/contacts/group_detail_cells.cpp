/*
 * Builds the rows of the group details screen and ties them to one GroupDetailsViewModel. A cell
 * makes its widgets once, in its constructor; setViewModel() then runs didLoad(), which fills them
 * and binds them to the model's properties within the cell's reuse scope. Values come back through
 * those bindings on the main thread, while the user's edits are written to the model's group and
 * mark the model as changed. The cells do not know each other: a change of ownership reloads the
 * whole table instead. Handlers look the model up when they run, since a cell can be without one
 * or have got another since it was built.
 */
#include "group_detail_cells.h"

#include <memory>

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_log.h"
#include "app_manager.h"
#include "binding.h"
#include "cell_helpers.h"
#include "command.h"
#include "group_advertisement.h"
#include "group_details_view_model.h"
#include "main_queue.h"
#include "navigation_controller.h"
#include "ptt_service.h"
#include "string_table.h"
#include "text_field_validator.h"
#include "text_limit.h"
#include "user_list_view_controller.h"
#include "utils.h"

namespace {

// Null when there is no shell and also when the shell is of another class, so callers test the
// result.
AppManager* manager()
{
    return dynamic_cast<AppManager*>(appShell());
}

// An empty name gives a null pixmap, which leaves a label blank, instead of a lookup of the bare
// folder path.
QPixmap namedPixmap(const QString& name, int side)
{
    return name.isEmpty() ? QPixmap() : QIcon(":/images/" + name).pixmap(side, side);
}

/* Group names and URIs come from servers and peers: never rich text. */
QLabel* plainLabel(QWidget* parent, const char* objectName)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet("color: white;");
    return label;
}

QToolButton* iconButton(QWidget* parent, const char* objectName, const QString& image)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setIconSize(QSize(56, 56));
    button->setIcon(QIcon(":/images/" + image));
    return button;
}

/* An exclusive row of checkable buttons, as a segmented control is. */
QButtonGroup* segmentedControl(QWidget* parent, QHBoxLayout* row, int segments, const char* objectName)
{
    auto* group = new QButtonGroup(parent);
    group->setObjectName(objectName);
    group->setExclusive(true);
    for (int i = 0; i < segments; ++i) {
        auto* button = new QPushButton(parent);
        // The index completes the name: three segments of "groupType" are groupType0, groupType1
        // and groupType2.
        button->setObjectName(QString("%1%2").arg(objectName).arg(i));
        button->setCheckable(true);
        // The id is given explicitly so that button(i) finds segment i; Qt would otherwise assign
        // negative ids.
        group->addButton(button, i);
        row->addWidget(button);
    }
    return group;
}

// An index without a button leaves the selection alone. The group is exclusive, so checking one
// segment unchecks the one before it.
void selectSegment(QButtonGroup* group, int index)
{
    if (QAbstractButton* button = group->button(index))
        button->setChecked(true);
}

QString describe(const VelkContact& contact)
{
    return QString("%1 <%2>").arg(QString::fromUtf8(contact.name()), QString::fromUtf8(contact.uri()));
}

const char* yesNo(bool on)
{
    return on ? "YES" : "NO";
}

} // namespace

/* ---- base ---- */

GroupConfigurableCell* GroupConfigurableCell::make(const QString& reuseIdentifier)
{
    // Each name here equals the one that the cell's constructor passes to its base; if they
    // differed, the cell would carry another reuse identifier than the one asked for. The new cell
    // has no parent, so the caller takes charge of it. An unknown name gives null.
    if (reuseIdentifier == "GroupHeader")
        return new GroupHeaderCell;
    if (reuseIdentifier == "GroupInputs")
        return new GroupInputsCell;
    if (reuseIdentifier == "GroupOwnership")
        return new GroupOwnershipCell;
    if (reuseIdentifier == "GroupType")
        return new GroupTypeCell;
    if (reuseIdentifier == "GroupMembers")
        return new GroupMembersCell;
    if (reuseIdentifier == "GroupOptions")
        return new GroupOptionsCell;
    if (reuseIdentifier == "GroupDelete")
        return new GroupDeleteCell;
    if (reuseIdentifier == "GroupButtons")
        return new GroupButtonsCell;
    return nullptr;
}

GroupConfigurableCell::GroupConfigurableCell(const QString& reuseIdentifier, QWidget* parent)
    : TableViewCell(reuseIdentifier, parent)
{
}

// The pointer is stored before didLoad() runs, because the cells read it there through
// viewModel(). Null only detaches the cell, which is why the didLoad() methods use the model
// without testing it.
void GroupConfigurableCell::setViewModel(GroupDetailsViewModel* model)
{
    viewModel_ = model;
    if (model)
        didLoad();
}

// Gives the common grey, one third of full brightness in each channel (85 of 255). Subclasses that
// want it call this first.
void GroupConfigurableCell::didLoad()
{
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor::fromRgbF(1.0 / 3, 1.0 / 3, 1.0 / 3));
    setPalette(colours);
    setAutoFillBackground(true);
}

/* ---- header ---- */

GroupHeaderCell::GroupHeaderCell(QWidget* parent) : GroupConfigurableCell("GroupHeader", parent)
{
    groupIcon_ = new QLabel(this);
    groupIcon_->setObjectName("groupIcon");
    groupIcon_->setFixedSize(90, 90);
    ownershipLabel_ = plainLabel(this, "ownershipLabel");
    typeLabel_ = plainLabel(this, "typeLabel");
    permanentLabel_ = plainLabel(this, "permanentLabel");
    autoconnectLabel_ = plainLabel(this, "autoconnectLabel");
    auto* texts = new QVBoxLayout;
    for (QLabel* label : {typeLabel_, ownershipLabel_, permanentLabel_, autoconnectLabel_})
        texts->addWidget(label);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(5, 5, 5, 5);
    row->addWidget(groupIcon_);
    row->addLayout(texts, 1);
}

void GroupHeaderCell::didLoad()
{
    GroupConfigurableCell::didLoad();
    GroupDetailsViewModel* model = viewModel();
    // The icon follows the model for as long as the cell is in use. The four texts below are read
    // once and change only when the cell is loaded again.
    bind<QString>(model, "contactIcon", reuseScope(),
                  [this](const QString& image) { groupIcon_->setPixmap(namedPixmap(image, 90)); }, Delivery::MainThread);
    const VelkGroup group = model->group();
    // The flag is tested before the type, because a one-many-one group has no type of its own: it
    // is a prearranged group with this flag.
    typeLabel_->setText(group.flag(VELK_GROUP_FLAG_KEY_PARTICIPANT) ? localized("Group_OneManyOne")
                                                                     : Utils::enumToString("VelkGroupType", group.type()));
    ownershipLabel_->setText(localized(group.flag(VELK_GROUP_FLAG_OWNED) ? "Groups_Owned" : "Groups_Invited"));
    // An empty text is set when the flag is off, since a reused cell may still show the text of
    // the group before.
    permanentLabel_->setText(group.flag(VELK_GROUP_FLAG_PERMANENT) ? localized("Group_Permanent") : QString());
    autoconnectLabel_->setText(group.flag(VELK_GROUP_FLAG_AUTO_CONNECT) ? localized("Groups_AutoConnect") : QString());
    // Comes after the binding, so that an icon the model sets while reloading reaches this cell.
    model->reload();
}

/* ---- inputs ---- */

GroupInputsCell::GroupInputsCell(QWidget* parent) : GroupConfigurableCell("GroupInputs", parent)
{
    nameLabel_ = plainLabel(this, "nameLabel");
    uriLabel_ = plainLabel(this, "uriLabel");
    nameInput_ = new QLineEdit(this);
    nameInput_->setObjectName("nameInput");
    uriInput_ = new QLineEdit(this);
    uriInput_->setObjectName("uriInput");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 6, 10, 6);
    grid->setColumnStretch(1, 1);
    // The label column keeps its width while both labels are hidden, so the fields do not shift
    // when updateLabels() shows or hides one.
    grid->setColumnMinimumWidth(0, 90);
    grid->addWidget(nameLabel_, 0, 0);
    grid->addWidget(nameInput_, 0, 1);
    grid->addWidget(uriLabel_, 1, 0);
    grid->addWidget(uriInput_, 1, 1);
    // Return gives up the keyboard, as the text field delegate does.
    for (QLineEdit* field : {nameInput_, uriInput_})
        connect(field, &QLineEdit::returnPressed, field, [field] { field->clearFocus(); });
}

void GroupInputsCell::didLoad()
{
    GroupConfigurableCell::didLoad();
    GroupDetailsViewModel* model = viewModel();
    QObject* scope = reuseScope();
    // This helper captures by reference and is called only within didLoad(). The handler inside it
    // lives on with the binding, so it holds the field pointer by value.
    const auto text = [&](const char* property, QLineEdit* field) {
        bind<QString>(model, property, scope, [field](const QString& value) { field->setText(value); },
                      Delivery::MainThread);
    };
    // One text serves twice: as the placeholder of an empty field and as the label beside a filled
    // one. updateLabels() hides the label while the field is empty, so the two do not show
    // together.
    const auto placeholder = [&](const char* property, QLineEdit* field, QLabel* label) {
        bind<QString>(model, property, scope, [field, label](const QString& value) {
            QPalette colours = field->palette();
            colours.setColor(QPalette::PlaceholderText, Qt::black);
            field->setPalette(colours);
            field->setPlaceholderText(value);
            label->setText(value);
        }, Delivery::MainThread);
    };
    text("uri", uriInput_);
    text("name", nameInput_);
    placeholder("uriPlaceholder", uriInput_, uriLabel_);
    placeholder("namePlaceholder", nameInput_, nameLabel_);
    // Makes this cell the target of handleInvalidName() and handleInvalidUri(), within the same
    // reuse scope as the bindings.
    model->setValidatorDelegate(this, scope);
    CellHelpers::registerTextField(this, uriInput_, [this](const QString&) { uriEdited(); });
    CellHelpers::registerTextField(this, nameInput_, [this](const QString&) { nameEdited(); });
    bind<bool>(model, "editMode", scope, [this](bool editMode) {
        // Asked for again on delivery instead of captured, and tested, as the cell may have lost
        // its model by then.
        GroupDetailsViewModel* current = viewModel();
        for (QLineEdit* field : {nameInput_, uriInput_})
            field->setEnabled(editMode);
        decorateInputs(editMode);
        // The server names an owned group: its URI is not typed while it is edited or added.
        const bool owned = current && current->group().flag(VELK_GROUP_FLAG_OWNED);
        // An owned group shows its URI only while it is an existing group being viewed. A group
        // that is not owned keeps the field in both modes, since its URI has to be typed when it
        // is added.
        uriInput_->setHidden(owned && (editMode || current->isAddingNewContact()));
        // Has to follow the line above: the URI label also depends on whether the URI field is
        // hidden.
        updateLabels();
    }, Delivery::MainThread);
    updateLabels();
}

// Writes the typed URI to the group being edited. The stored group, which the delete row works on,
// keeps the old one.
void GroupInputsCell::uriEdited()
{
    GroupDetailsViewModel* model = viewModel();
    if (!model)
        return;
    // The temporary byte array lives until the end of this statement, so the pointer is valid
    // during the call but not after it.
    model->group().setUri(uriInput_->text().toUtf8().constData());
    model->setChanged(true);
    updateLabels();
}

void GroupInputsCell::nameEdited()
{
    GroupDetailsViewModel* model = viewModel();
    if (!model)
        return;
    const QString typed = nameInput_->text();
    // The length counts QString's UTF-16 units, not characters or UTF-8 bytes: one emoji outside
    // the basic plane counts as 2.
    if (typed.size() > GroupDetailsViewModel::kNameMaxLength) {
        nameInput_->setText(TextLimit::cutToLength(typed, GroupDetailsViewModel::kNameMaxLength));
        TextFieldValidator::shake(nameInput_);
    }
    // Read back from the field because the text may just have been cut: with a name one unit too
    // long, `typed` still holds the extra unit, while the field holds what the user sees.
    const QString name = nameInput_->text();
    model->group().setName(name.toUtf8().constData());
    // The name is kept both in the group and in the model's own property, and both are written so
    // that they agree.
    model->setName(name);
    model->setChanged(true);
    updateLabels();
}

// Shows each label only beside a field with text. The fields are read when the block runs, so it
// goes by their latest state, and the guarded pointer covers a cell deleted before then.
void GroupInputsCell::updateLabels()
{
    QPointer<GroupInputsCell> self(this);
    runOnMain([self] {
        if (!self)
            return;
        self->nameLabel_->setHidden(self->nameInput_->text().isEmpty());
        // isHidden() tells whether the field itself was hidden. isVisible() would also be false
        // while the cell or its window is not shown, and the label would then be lost.
        self->uriLabel_->setHidden(self->uriInput_->text().isEmpty() || self->uriInput_->isHidden());
    });
}

void GroupInputsCell::decorateInputs(bool editMode)
{
    const char* style = editMode
        ? "QLineEdit { border: 1px solid gray; border-radius: 4px; background: white; color: black; }"
        : "QLineEdit { border: none; background: transparent; color: white; }";
    for (QLineEdit* field : {nameInput_, uriInput_})
        field->setStyleSheet(style);
}

// Only draws attention to the field: its text and the model stay as they are, so the user can
// correct the name. The guarded pointer covers a field deleted while the block waits.
void GroupInputsCell::handleInvalidName()
{
    QPointer<QLineEdit> field(nameInput_);
    runOnMain([field] {
        if (field)
            TextFieldValidator::shake(field);
    });
}

void GroupInputsCell::handleInvalidUri()
{
    QPointer<QLineEdit> field(uriInput_);
    runOnMain([field] {
        if (field)
            TextFieldValidator::shake(field);
    });
}

/* ---- ownership ---- */

GroupOwnershipCell::GroupOwnershipCell(QWidget* parent) : GroupConfigurableCell("GroupOwnership", parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 10, 8);
    ownershipType_ = segmentedControl(this, row, 2, "ownershipType");
}

// Null for an index without a button; didLoad() relies on 0 and 1, which the constructor has made.
QPushButton* GroupOwnershipCell::segment(int index) const
{
    return qobject_cast<QPushButton*>(ownershipType_->button(index));
}

void GroupOwnershipCell::didLoad()
{
    GroupConfigurableCell::didLoad();
    GroupDetailsViewModel* model = viewModel();
    segment(0)->setText(localized("Groups_Owned"));
    segment(1)->setText(localized("Groups_Invited"));
    selectSegment(ownershipType_, model->group().flag(VELK_GROUP_FLAG_OWNED) ? 0 : 1);
    // Ownership can be chosen only for a group being added; for an existing group the segments
    // just show it. Set on each load, since a reused cell may come from the other case.
    for (QAbstractButton* button : ownershipType_->buttons())
        button->setEnabled(model->isAddingNewContact());
    CellHelpers::registerSegmentedControl(this, ownershipType_, [this](int index) { ownershipChanged(index); });
    model->reload();
}

void GroupOwnershipCell::ownershipChanged(int index)
{
    GroupDetailsViewModel* model = viewModel();
    if (!model)
        return;
    appLog(QString("[GroupOwnershipCell] Set owned: %1").arg(yesNo(index != 1)));
    // Segment 0 is owned and 1 is invited, so only index 1 clears the flag.
    model->group().setFlag(VELK_GROUP_FLAG_OWNED, index != 1);
    // The type goes back to chat, so one picked under the former ownership is not carried over.
    model->group().setType(VELK_GROUP_TYPE_CHAT);
    // The model is reloaded before the table, which then builds its rows from the new ownership.
    model->reload();
    // The edit rows of the other ownership; this cell goes back for reuse.
    if (TableView* table = model->tableView())
        table->reloadData();
}

/* ---- type ---- */

GroupTypeCell::GroupTypeCell(QWidget* parent) : GroupConfigurableCell("GroupType", parent)
{
    groupTypeLabel_ = plainLabel(this, "groupTypeLabel");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 6, 10, 6);
    column->addWidget(groupTypeLabel_);
    auto* row = new QHBoxLayout;
    column->addLayout(row);
    groupType_ = segmentedControl(this, row, 3, "groupType");
}

QPushButton* GroupTypeCell::segment(int index) const
{
    return qobject_cast<QPushButton*>(groupType_->button(index));
}

void GroupTypeCell::didLoad()
{
    GroupConfigurableCell::didLoad();
    appLog("GROUP TYPE CELL DID LOAD");
    GroupDetailsViewModel* model = viewModel();
    segment(0)->setText(localized("Group_Chat"));
    segment(1)->setText(localized("Group_Prearranged"));
    segment(2)->setText(localized("Group_OneManyOne"));
    groupTypeLabel_->setText(localized("GroupDialog_GroupType"));
    const VelkGroup group = model->group();
    // The inverse of the table in typeChanged(): prearranged selects 1, or 2 with the key
    // participant flag, and other types select 0 whatever the flag says.
    int selected = 0;
    if (group.type() == VELK_GROUP_TYPE_PREARRANGED)
        selected = group.flag(VELK_GROUP_FLAG_KEY_PARTICIPANT) ? 2 : 1;
    selectSegment(groupType_, selected);
    CellHelpers::registerSegmentedControl(this, groupType_, [this](int index) { typeChanged(index); });
    // Last, after the segment has been chosen from the group and the handler is in place.
    model->reload();
}

// The base class does the resetting. The texts and the selection need none here, because didLoad()
// sets them again for the next group.
void GroupTypeCell::prepareForReuse()
{
    GroupConfigurableCell::prepareForReuse();
    appLog("GROUP TYPE CELL PREEPARE FOR REUSE !@!!!!!!!!!!!!!!!!!!!!!!!!");
}

void GroupTypeCell::typeChanged(int index)
{
    GroupDetailsViewModel* model = viewModel();
    if (!model)
        return;
    // Indexed by segment, in the order of the titles set in didLoad(). The flag is written for
    // each entry, also when it is false: going from segment 2 to 1 leaves the type as it is, and
    // with the flag still set the group would read as one-many-one again.
    static const struct {
        const char* log;
        int type;
        bool keyParticipant;
    } kSegments[] = {
        {"[GroupTypeCell] Setting to Chat", VELK_GROUP_TYPE_CHAT, false},
        {"[GroupTypeCell] Setting to Prearranged", VELK_GROUP_TYPE_PREARRANGED, false},
        {"[GroupTypeCell] Setting to 1 to Many to 1", VELK_GROUP_TYPE_PREARRANGED, true},
    };
    if (index >= 0 && index < 3) {
        appLog(kSegments[index].log);
        model->group().setType(kSegments[index].type);
        model->group().setFlag(VELK_GROUP_FLAG_KEY_PARTICIPANT, kSegments[index].keyParticipant);
    }
    model->setChanged(true);
}

/* ---- members ---- */

GroupMembersCell::GroupMembersCell(QWidget* parent) : GroupConfigurableCell("GroupMembers", parent)
{
    membersButton_ = new QPushButton(this);
    membersButton_->setObjectName("membersButton");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->addWidget(membersButton_);
    // Connected once for the life of the cell, not on each load, so a reused cell does not run the
    // handler twice for one click.
    connect(membersButton_, &QPushButton::clicked, this, &GroupMembersCell::membersButtonPressed);
}

void GroupMembersCell::didLoad()
{
    // The members row keeps its own colour.
    bind<int>(viewModel(), "predefinedMembersCount", reuseScope(), [this](int count) {
        // The count follows the title in brackets: 3 members give the localized text and then
        // "(3)". The text is set here alone, so the button gets it with the first delivered count.
        membersButton_->setText(QString("%1 (%2)").arg(localized("Group_ViewMembers")).arg(count));
    }, Delivery::MainThread);
}

void GroupMembersCell::membersButtonPressed()
{
    GroupDetailsViewModel* model = viewModel();
    if (!model)
        return;
    appLog(QString("Display predefined members for %1").arg(model->uri()));
    // The members screen is asked for only once there is an AppManager to show it.
    if (AppManager* shell = manager())
        shell->showViewControllerInCurrentVC(model->predefinedMembersVC());
}

/* ---- options ---- */

GroupOptionsCell::GroupOptionsCell(QWidget* parent) : GroupConfigurableCell("GroupOptions", parent)
{
    autoconnectLabel_ = plainLabel(this, "autoconnectLabel");
    permanentLabel_ = plainLabel(this, "permanentLabel");
    autoconnectSwitch_ = new QCheckBox(this);
    autoconnectSwitch_->setObjectName("autoconnectSwitch");
    permanentSwitch_ = new QCheckBox(this);
    permanentSwitch_->setObjectName("permanentSwitch");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setColumnStretch(0, 1);
    grid->addWidget(autoconnectLabel_, 0, 0);
    grid->addWidget(autoconnectSwitch_, 0, 1);
    grid->addWidget(permanentLabel_, 1, 0);
    grid->addWidget(permanentSwitch_, 1, 1);
}

void GroupOptionsCell::didLoad()
{
    GroupConfigurableCell::didLoad();
    autoconnectLabel_->setText(localized("Groups_AutoConnect"));
    permanentLabel_->setText(localized("Group_Permanent"));
    // The switches are set from the model's group on each load, so a reused cell does not keep the
    // choices of another group.
    const VelkGroup group = viewModel()->group();
    autoconnectSwitch_->setChecked(group.flag(VELK_GROUP_FLAG_AUTO_CONNECT));
    permanentSwitch_->setChecked(group.flag(VELK_GROUP_FLAG_PERMANENT));
    // Only the user's touch counts: setting the switch from here runs no handler.
    CellHelpers::registerButton(this, autoconnectSwitch_,
                                [this] { optionChanged(autoconnectSwitch_, VELK_GROUP_FLAG_AUTO_CONNECT, "AUTO_CONNECT"); });
    CellHelpers::registerButton(this, permanentSwitch_,
                                [this] { optionChanged(permanentSwitch_, VELK_GROUP_FLAG_PERMANENT, "PERMANENT"); });
}

// Serves both switches: `control` gives the new state, `flag` is the option it stands for, and
// `name` is used only in the log.
void GroupOptionsCell::optionChanged(QCheckBox* control, int flag, const char* name)
{
    GroupDetailsViewModel* model = viewModel();
    if (!model)
        return;
    VelkGroup group = model->group();
    group.setFlag(flag, control->isChecked());
    appLog(QString("[GroupOptionsCell] Changed %1 to %2 for group: %3")
               .arg(name, yesNo(control->isChecked()), QString::fromUtf8(group.uri())));
    model->setChanged(true);
}

/* ---- delete ---- */

GroupDeleteCell::GroupDeleteCell(QWidget* parent) : GroupConfigurableCell("GroupDelete", parent)
{
    deleteButton_ = new QPushButton(this);
    deleteButton_->setObjectName("deleteButton");
    deleteButton_->setStyleSheet("QPushButton { background: #c0392b; color: white; padding: 8px; }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->addWidget(deleteButton_);
    connect(deleteButton_, &QPushButton::clicked, this, &GroupDeleteCell::deleteButtonPressed);
}

void GroupDeleteCell::didLoad()
{
    GroupConfigurableCell::didLoad();
    deleteButton_->setText(localized("ContactDialog_Delete"));
    // A group being added has nothing stored to delete. The state is set either way, as a reused
    // cell may have been hidden before.
    deleteButton_->setHidden(viewModel()->isAddingNewContact());
}

void GroupDeleteCell::deleteButtonPressed()
{
    GroupDetailsViewModel* model = viewModel();
    PttService* service = PttService::existingInstance();
    if (!model || !service)
        return;
    // The group as stored: an edited URI names another group, or none.
    const VelkGroup stored = VelkGroup::copyOf(model->storedGroup());
    appLog(QString("[GroupDeleteCell] Remove Group: %1").arg(describe(stored)));
    if (AppShell* shell = appShell())
        shell->showHUD(localized("Groups_DeletingGroup"));
    // The result leaves the details screen, if it is still the one on top then.
    const QPointer<BaseViewController> screen = model->parentVC();
    // Captures the guarded screen pointer and not the cell, which may have been reused or deleted
    // by the time the service answers.
    auto finish = [screen](const char* noticeKey) {
        if (AppShell* current = appShell()) {
            current->hideHUD();
            current->showInAppNotification(localized(noticeKey));
        }
        // A screen that has been destroyed gives a null navigation here, and nothing is popped.
        NavigationController* navigation = screen ? screen->navigationController() : nullptr;
        // Popping without this test would close whichever screen had taken the place of the
        // details.
        if (navigation && navigation->topViewController() == screen)
            navigation->popViewController(false);
    };
    // Both outcomes end in the same steps and differ only in the notice; the error number is not
    // shown.
    service->removeGroup(stored, [finish] { finish("Groups_GroupDeleted"); },
                         [finish](int) { finish("Groups_DeleteFailed"); });
}

/* ---- buttons ---- */

GroupButtonsCell::GroupButtonsCell(QWidget* parent) : GroupConfigurableCell("GroupButtons", parent)
{
    callButton_ = iconButton(this, "callButton", "button-call-large");
    imButton_ = iconButton(this, "imButton", "button-message-large");
    groupAdvertisementButton_ = iconButton(this, "groupAdvertisementButton", "button-group-advertisement");
    callLabel_ = plainLabel(this, "callLabel");
    imLabel_ = plainLabel(this, "imLabel");
    groupAdvertisementLabel_ = plainLabel(this, "groupAdvertisementLabel");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 10);
    // Each pair becomes a grid column: for i = 1 the IM button goes to row 0, column 1, and its
    // label to row 1, column 1.
    const QList<QPair<QToolButton*, QLabel*>> columns = {
        {callButton_, callLabel_}, {imButton_, imLabel_}, {groupAdvertisementButton_, groupAdvertisementLabel_}};
    for (int i = 0; i < columns.size(); ++i) {
        grid->setColumnStretch(i, 1);
        grid->addWidget(columns[i].first, 0, i, Qt::AlignHCenter);
        columns[i].second->setAlignment(Qt::AlignHCenter);
        columns[i].second->setWordWrap(true);
        grid->addWidget(columns[i].second, 1, i);
    }
    // These two are connected for the life of the cell. The call button is not: didLoad()
    // registers its handler through CellHelpers.
    connect(imButton_, &QToolButton::clicked, this, &GroupButtonsCell::imButtonTouched);
    connect(groupAdvertisementButton_, &QToolButton::clicked, this, &GroupButtonsCell::groupAdvertisementButtonTouched);
}

void GroupButtonsCell::didLoad()
{
    GroupConfigurableCell::didLoad();
    GroupDetailsViewModel* model = viewModel();
    QObject* scope = reuseScope();
    bind<QString>(model, "callButtonText", scope, [this](const QString& text) { callLabel_->setText(text); },
                  Delivery::MainThread);
    // The label goes and comes with its button, so no caption is left under an empty place.
    bind<bool>(model, "callButtonHidden", scope, [this](bool hidden) {
        callButton_->setHidden(hidden);
        callLabel_->setHidden(hidden);
    }, Delivery::MainThread);
    bind<QString>(model, "callButtonImage", scope, [this](const QString& image) {
        // An empty name keeps the present icon, at first the one from the constructor; loading it
        // would leave the button blank.
        if (!image.isEmpty())
            callButton_->setIcon(QIcon(":/images/" + image));
    }, Delivery::MainThread);
    groupAdvertisementLabel_->setText(localized("GroupDialog_GroupAdvertisement"));
    imLabel_->setText(localized("ContactDialog_Text"));
    CellHelpers::registerButton(this, callButton_, [this] { callButtonTouched(); });
    // Comes after the bindings above, so that call button values set by the reload reach this
    // cell.
    model->reload();
}

void GroupButtonsCell::callButtonTouched()
{
    // The command bound at the time of the touch: call, or hang up a running call.
    if (GroupDetailsViewModel* model = viewModel(); model && model->callButtonCommand())
        model->callButtonCommand()->execute();
    // Follows the command, so a call has been asked for or hung up before the tab changes. The tab
    // is shown even if there was no command to run.
    if (AppShell* shell = appShell())
        shell->showCallsTab();
}

void GroupButtonsCell::imButtonTouched()
{
    GroupDetailsViewModel* model = viewModel();
    // Passes the group that the rows edit, so changes not yet saved are included.
    if (AppManager* shell = manager(); shell && model)
        shell->showConversationInActiveTabWithGroup(model->group());
}

void GroupButtonsCell::groupAdvertisementButtonTouched()
{
    GroupDetailsViewModel* model = viewModel();
    PttService* service = PttService::existingInstance();
    AppManager* shell = manager();
    // Tested before the recipient screen is made, so none is created without a shell to show it.
    if (!model || !service || !shell)
        return;
    auto* recipients =
        new UserListViewController(service->localUsers(), localized("Groups_SelectRecipients"), false, true);
    // The recipient screen may outlast this cell, so its action holds a guarded pointer.
    QPointer<GroupButtonsCell> self(this);
    recipients->setAction(std::make_shared<UserListAction>(
        localized("Groups_SendAdvertisement"), QIcon(":/images/button-group-advertisement"),
        [self](const VelkList<VelkUser>& selected) {
            // The model is looked up when the user confirms, not when the list opens, so the
            // advertisement carries the group as it is then. With the cell or its model gone,
            // nothing is sent and the list stays open.
            GroupDetailsViewModel* current = self ? self->viewModel() : nullptr;
            if (!current)
                return;
            // The function given here closes the recipient list after the last message and before
            // the sound and the notice. It looks the manager up again, because the list may have
            // stayed open for some time.
            GroupAdvertisement::send(current->group(), selected, [] {
                if (AppManager* app = manager())
                    app->popViewController();
            });
        }));
    shell->showViewControllerInCurrentVC(recipients);
}
