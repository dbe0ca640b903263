/*
 * Fills the rows of a user's details screen from a view model. Setting the model on a row runs its
 * didLoad, which writes the texts and, in the header, inputs and buttons rows, binds widgets to
 * named model properties. Edits go the other way: the inputs and access rule rows write straight
 * into the model's user and mark the model changed. Calls run the model's command, while messages,
 * the map and removal go through the shell or the engine and are skipped when what they need is
 * missing.
 */
#include "user_detail_cells.h"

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
#include "chat_message.h"
#include "main_queue.h"
#include "map_preview.h"
#include "message_service.h"
#include "navigation_controller.h"
#include "ptt_service.h"
#include "string_table.h"
#include "text_field_validator.h"
#include "text_limits.h"
#include "user_details_view_model.h"

namespace {

AppManager* manager()
{
    // Null when the shell is absent or of another type, so callers test the result before use.
    return dynamic_cast<AppManager*>(appShell());
}

QPixmap namedPixmap(const QString& name, int side)
{
    // An empty name gives a null pixmap, which clears the label; without the test the path would
    // name only the image folder.
    return name.isEmpty() ? QPixmap() : QIcon(":/images/" + name).pixmap(side, side);
}

QLabel* plainLabel(QWidget* parent, const char* objectName)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    // Keeps a text that contains tags from being drawn as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet("color: white;");
    return label;
}

QLineEdit* input(QWidget* parent, const char* objectName)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(objectName);
    return field;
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

// Takes no contact list flag, unlike UserCell::presenceImageName: a user who is neither online nor
// do-not-disturb gets the offline pin, known or not.
QString presencePinName(const VelkPresencePoc& presence)
{
    if (presence.isOnline())
        return QStringLiteral("contact-online");
    if (presence.isDoNotDisturb())
        return QStringLiteral("contact-dnd");
    return QStringLiteral("contact-offline");
}

QString describe(const VelkUser& user)
{
    // Both places are filled in one pass, so a name that itself contains "%2" is not replaced by
    // the URI.
    return QString("%1 <%2>").arg(QString::fromUtf8(user.name()), QString::fromUtf8(user.uri()));
}

} // namespace

/* ---- base ---- */

UserConfigurableCell* UserConfigurableCell::make(const QString& reuseIdentifier)
{
    // Each string is the one the class's constructor passes on as its reuse identifier, so a new
    // row needs both places to agree. The row is made without a parent, so the caller owns it, and
    // an unknown identifier gives null.
    if (reuseIdentifier == "UserHeader")
        return new UserHeaderCell;
    if (reuseIdentifier == "UserInputs")
        return new UserInputsCell;
    if (reuseIdentifier == "UserAcl")
        return new UserAclCell;
    if (reuseIdentifier == "UserAclPreview")
        return new UserAclPreviewCell;
    if (reuseIdentifier == "UserButtons")
        return new UserButtonsCell;
    if (reuseIdentifier == "UserDelete")
        return new UserDeleteCell;
    return nullptr;
}

UserConfigurableCell::UserConfigurableCell(const QString& reuseIdentifier, QWidget* parent)
    : TableViewCell(reuseIdentifier, parent)
{
}

void UserConfigurableCell::setViewModel(UserDetailsViewModel* model)
{
    // Null only clears the model and does not run didLoad. The overrides of didLoad may therefore
    // use viewModel() untested when reached from here, while handlers that can fire later test it
    // first.
    viewModel_ = model;
    if (model)
        didLoad();
}

// Every override calls this first. The grey is a third of full brightness in each channel, about
// 85 of 255, and a plain widget paints it only with the background fill turned on.
void UserConfigurableCell::didLoad()
{
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor::fromRgbF(1.0 / 3, 1.0 / 3, 1.0 / 3));
    setPalette(colours);
    setAutoFillBackground(true);
}

/* ---- header ---- */

UserHeaderCell::UserHeaderCell(QWidget* parent) : UserConfigurableCell("UserHeader", parent)
{
    userIcon_ = new QLabel(this);
    userIcon_->setObjectName("userIcon");
    userIcon_->setFixedSize(90, 90);
    mapView_ = new MapPreview(this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(5, 5, 5, 5);
    row->addWidget(userIcon_);
    row->addWidget(mapView_, 1);
    connect(mapView_, &MapPreview::clicked, this, &UserHeaderCell::didTapMap);
}

void UserHeaderCell::didLoad()
{
    UserConfigurableCell::didLoad();
    UserDetailsViewModel* model = viewModel();
    QObject* scope = reuseScope();
    // Widgets may be touched on the main thread only, hence the main thread delivery on each
    // binding in these rows.
    bind<QString>(model, "contactIcon", scope, [this](const QString& image) { userIcon_->setPixmap(namedPixmap(image, 90)); },
                  Delivery::MainThread);
    // A location that becomes valid later shows the preview centred on it too.
    bind<bool>(model, "mapHidden", scope, [this](bool hidden) {
        mapView_->setHidden(hidden);
        if (!hidden)
            centerAtUser();
    }, Delivery::MainThread);
    // Reloading comes after the bindings, so that values it changes find them in place.
    model->reload();
    model->reloadCallStatus();
    // Covers a location that is valid already; while the map is hidden this does nothing.
    centerAtUser();
}

void UserHeaderCell::centerAtUser()
{
    UserDetailsViewModel* model = viewModel();
    const VelkUser user = model ? model->user() : VelkUser();
    const VelkPresenceLocation location = user.location();
    // Without a model the user is a default one, and the tests of user and location stand before
    // model->isMapHidden(), so the order of this condition matters.
    if (!user.isNull() && location.isValid() && !model->isMapHidden()) {
        // Coordinates come in millionths of a degree: 52520000 becomes 52.52.
        mapView_->centerAt(location.latitude / 1e6, location.longitude / 1e6,
                           namedPixmap(presencePinName(user.presence()), 32).toImage());
    }
}

void UserHeaderCell::didTapMap()
{
    UserDetailsViewModel* model = viewModel();
    if (AppManager* shell = manager(); shell && model)
        shell->showModalMapForUser(model->user());
}

/* ---- inputs ---- */

UserInputsCell::UserInputsCell(QWidget* parent) : UserConfigurableCell("UserInputs", parent)
{
    nameLabel_ = plainLabel(this, "nameLabel");
    userLabel_ = plainLabel(this, "userLabel");
    domainLabel_ = plainLabel(this, "domainLabel");
    nameInput_ = input(this, "nameInput");
    userInput_ = input(this, "userInput");
    domainInput_ = input(this, "domainInput");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 6, 10, 6);
    grid->setColumnStretch(1, 1);
    // The labels are hidden while their fields are empty. The minimum width keeps the inputs from
    // moving left when all three labels are gone.
    grid->setColumnMinimumWidth(0, 90);
    const QList<QPair<QLabel*, QLineEdit*>> rows = {
        {nameLabel_, nameInput_}, {userLabel_, userInput_}, {domainLabel_, domainInput_}};
    for (int i = 0; i < rows.size(); ++i) {
        grid->addWidget(rows[i].first, i, 0);
        grid->addWidget(rows[i].second, i, 1);
        // Return gives up the keyboard, as the text field delegate does.
        connect(rows[i].second, &QLineEdit::returnPressed, rows[i].second, [field = rows[i].second] { field->clearFocus(); });
    }
}

void UserInputsCell::didLoad()
{
    UserConfigurableCell::didLoad();
    UserDetailsViewModel* model = viewModel();
    QObject* scope = reuseScope();
    // The outer lambdas capture by reference because they run only within didLoad. The inner ones
    // are kept by the binding and run later, so they hold the field and label pointers by value; a
    // reference there would dangle.
    const auto text = [&](const char* property, QLineEdit* field) {
        bind<QString>(model, property, scope, [this, field](const QString& value) {
            field->setText(value);
            updateLabels();
        }, Delivery::MainThread);
    };
    // One text serves twice: as the hint inside an empty field and as the label beside a filled
    // one. updateLabels() shows the label only when the field has text, so the two are not seen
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
    text("username", userInput_);
    text("domain", domainInput_);
    text("name", nameInput_);
    placeholder("usernamePlaceholder", userInput_, userLabel_);
    placeholder("domainPlaceholder", domainInput_, domainLabel_);
    placeholder("namePlaceholder", nameInput_, nameLabel_);
    bind<bool>(model, "editMode", scope, [this](bool editMode) {
        for (QLineEdit* field : {nameInput_, userInput_, domainInput_})
            field->setEnabled(editMode);
        decorateInputs(editMode);
        updateLabels();
    }, Delivery::MainThread);
    // Lets the model report a bad name or URI to this row, which answers with a shake of the
    // fields concerned.
    model->setValidatorDelegate(this, scope);
    uri_ = VelkSipUri(model->user().uri());
    // The flag chooses the length limit: the user part is cut to kMaxLength, the domain below is
    // left as typed.
    CellHelpers::registerTextField(this, userInput_, [this](const QString&) { uriEdited(userInput_, true); });
    CellHelpers::registerTextField(this, domainInput_, [this](const QString&) { uriEdited(domainInput_, false); });
    CellHelpers::registerTextField(this, nameInput_, [this](const QString&) { nameEdited(); });
    updateLabels();
}

void UserInputsCell::updateLabels()
{
    // The block may run after the row is gone, so it holds a weak pointer. It reads the fields
    // when it runs and not when it is queued, and so shows the state of the latest text.
    QPointer<UserInputsCell> self(this);
    runOnMain([self] {
        if (!self)
            return;
        self->nameLabel_->setHidden(self->nameInput_->text().isEmpty());
        self->userLabel_->setHidden(self->userInput_->text().isEmpty());
        self->domainLabel_->setHidden(self->domainInput_->text().isEmpty());
    });
}

void UserInputsCell::decorateInputs(bool editMode)
{
    // Outside edit mode the fields lose their frame and background and look like plain white text
    // on the grey row.
    const char* style = editMode ? "QLineEdit { border: 1px solid gray; border-radius: 4px; background: white; color: black; }"
                                 : "QLineEdit { border: none; background: transparent; color: white; }";
    for (QLineEdit* field : {nameInput_, userInput_, domainInput_})
        field->setStyleSheet(style);
}

void UserInputsCell::limitLength(QLineEdit* field)
{
    const QString text = field->text();
    // Exactly kMaxLength characters pass. With two more the last two are dropped, even when the
    // new ones were typed in the middle, and setText moves the cursor to the end.
    if (TextLimits::characterCount(text) <= kMaxLength)
        return;
    field->setText(TextLimits::firstCharacters(text, kMaxLength));
    TextFieldValidator::shake(field);
}

void UserInputsCell::uriEdited(QLineEdit* field, bool limited)
{
    UserDetailsViewModel* model = viewModel();
    if (!model)
        return;
    // The cut comes before the URI is built; the other way round the model would keep characters
    // the field no longer shows.
    if (limited)
        limitLength(field);
    // Both fields are read whichever one was edited, so a change of the domain keeps the user
    // part. The temporary UTF-8 arrays live until the end of this statement, long enough for the
    // constructor.
    uri_ = VelkSipUri(userInput_->text().toUtf8().constData(), domainInput_->text().toUtf8().constData(), "sip");
    model->user().setUri(uri_.toString());
    model->setChanged(true);
    updateLabels();
}

void UserInputsCell::nameEdited()
{
    UserDetailsViewModel* model = viewModel();
    if (!model)
        return;
    // As for the URI, the field is cut first, so the model gets the name that is shown.
    limitLength(nameInput_);
    model->user().setName(nameInput_->text().toUtf8().constData());
    model->setChanged(true);
    updateLabels();
}

void UserInputsCell::handleInvalidName()
{
    // The shake needs only the field, so only the field is held. It is a child of the row, so the
    // pointer turns null when the row is destroyed.
    QPointer<QLineEdit> field(nameInput_);
    runOnMain([field] {
        if (field)
            TextFieldValidator::shake(field);
    });
}

void UserInputsCell::handleInvalidUri()
{
    QPointer<UserInputsCell> self(this);
    runOnMain([self] {
        if (!self)
            return;
        // The domain is tested first, so with both parts empty only the domain shakes. With both
        // filled the row cannot tell which part is wrong, and shakes both.
        if (self->domainInput_->text().isEmpty()) {
            TextFieldValidator::shake(self->domainInput_);
        } else if (self->userInput_->text().isEmpty()) {
            TextFieldValidator::shake(self->userInput_);
        } else {
            TextFieldValidator::shake(self->domainInput_);
            TextFieldValidator::shake(self->userInput_);
        }
    });
}

/* ---- access rule ---- */

UserAclCell::UserAclCell(QWidget* parent) : UserConfigurableCell("UserAcl", parent)
{
    acceptedLabel_ = plainLabel(this, "acceptedLabel");
    blockedLabel_ = plainLabel(this, "blockedLabel");
    acceptedSwitch_ = new QCheckBox(this);
    acceptedSwitch_->setObjectName("acceptedSwitch");
    blockedSwitch_ = new QCheckBox(this);
    blockedSwitch_->setObjectName("blockedSwitch");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setColumnStretch(0, 1);
    grid->addWidget(acceptedLabel_, 0, 0);
    grid->addWidget(acceptedSwitch_, 0, 1);
    grid->addWidget(blockedLabel_, 1, 0);
    grid->addWidget(blockedSwitch_, 1, 1);
}

void UserAclCell::didLoad()
{
    UserConfigurableCell::didLoad();
    acceptedLabel_->setText(localized("ContactList_Accepted"));
    blockedLabel_->setText(localized("ContactList_Blocked"));
    // Any rule other than the two below, kNeither among them, leaves both boxes off.
    const int rule = viewModel()->user().accessRule();
    acceptedSwitch_->setChecked(rule == UserDetailsViewModel::kAccepted);
    blockedSwitch_->setChecked(rule == UserDetailsViewModel::kBlocked);
    // Only the user's touch counts: a switch turned off from here runs no handler.
    CellHelpers::registerButton(this, acceptedSwitch_, [this] { acceptedSwitchChanged(); });
    CellHelpers::registerButton(this, blockedSwitch_, [this] { blockedSwitchChanged(); });
}

void UserAclCell::acceptedSwitchChanged()
{
    switchChanged(acceptedSwitch_, blockedSwitch_, UserDetailsViewModel::kAccepted);
}

void UserAclCell::blockedSwitchChanged()
{
    switchChanged(blockedSwitch_, acceptedSwitch_, UserDetailsViewModel::kBlocked);
}

void UserAclCell::switchChanged(QCheckBox* changed, QCheckBox* other, int rule)
{
    UserDetailsViewModel* model = viewModel();
    if (!model)
        return;
    // Two boxes stand for one rule with three values, so they must not both be ticked. From
    // accepted, ticking blocked clears the accepted box and stores kBlocked; unticking blocked
    // then stores kNeither.
    if (changed->isChecked()) {
        other->setChecked(false);
        model->user().setAccessRule(rule);
    } else {
        model->user().setAccessRule(UserDetailsViewModel::kNeither);
    }
    model->setChanged(true);
}

UserAclPreviewCell::UserAclPreviewCell(QWidget* parent) : UserConfigurableCell("UserAclPreview", parent)
{
    icon_ = new QLabel(this);
    icon_->setObjectName("aclIcon");
    label_ = plainLabel(this, "aclLabel");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 10, 5);
    row->addWidget(icon_);
    row->addWidget(label_, 1);
}

void UserAclPreviewCell::didLoad()
{
    UserConfigurableCell::didLoad();
    // An earlier load with neither rule may have hidden both, so they are shown again before the
    // rule is looked at.
    label_->show();
    icon_->show();
    // The rule is read once for each load and not bound, so a later change appears only when
    // didLoad runs again.
    const int rule = viewModel()->user().accessRule();
    if (rule == UserDetailsViewModel::kAccepted) {
        label_->setText(localized("ContactList_Accepted"));
        icon_->setPixmap(namedPixmap("acl-accepted", 32));
    } else if (rule == UserDetailsViewModel::kBlocked) {
        label_->setText(localized("ContactList_Blocked"));
        icon_->setPixmap(namedPixmap("acl-blocked", 32));
    } else {
        label_->hide();
        icon_->hide();
    }
}

/* ---- buttons ---- */

UserButtonsCell::UserButtonsCell(QWidget* parent) : UserConfigurableCell("UserButtons", parent)
{
    callButton_ = iconButton(this, "callButton", "button-call-large");
    imButton_ = iconButton(this, "imButton", "button-message-large");
    callbackButton_ = iconButton(this, "callbackButton", "button-callback-large");
    callLabel_ = plainLabel(this, "callLabel");
    imLabel_ = plainLabel(this, "imLabel");
    callbackLabel_ = plainLabel(this, "callbackLabel");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 10);
    const QList<QPair<QToolButton*, QLabel*>> columns = {
        {callButton_, callLabel_}, {imButton_, imLabel_}, {callbackButton_, callbackLabel_}};
    for (int i = 0; i < columns.size(); ++i) {
        grid->addWidget(columns[i].first, 0, i, Qt::AlignHCenter);
        columns[i].second->setAlignment(Qt::AlignHCenter);
        grid->addWidget(columns[i].second, 1, i, Qt::AlignHCenter);
    }
    // The call button is missing here because didLoad registers its touch.
    connect(imButton_, &QToolButton::clicked, this, &UserButtonsCell::imButtonTouched);
    connect(callbackButton_, &QToolButton::clicked, this, &UserButtonsCell::callbackButtonTouched);
}

void UserButtonsCell::didLoad()
{
    UserConfigurableCell::didLoad();
    UserDetailsViewModel* model = viewModel();
    QObject* scope = reuseScope();
    const auto label = [&](const char* property, QLabel* target) {
        bind<QString>(model, property, scope, [target](const QString& text) { target->setText(text); }, Delivery::MainThread);
    };
    label("callButtonText", callLabel_);
    label("callbackButtonText", callbackLabel_);
    label("imButtonText", imLabel_);
    bind<QString>(model, "callButtonImage", scope, [this](const QString& image) {
        // An empty name keeps the picture already there, at first the one set in the constructor.
        if (!image.isEmpty())
            callButton_->setIcon(QIcon(":/images/" + image));
    }, Delivery::MainThread);
    CellHelpers::registerButton(this, callButton_, [this] { callButtonTouched(); });
    model->reload();
}

void UserButtonsCell::callButtonTouched()
{
    // The command bound at the time of the touch: call, or hang up a running call.
    if (UserDetailsViewModel* model = viewModel(); model && model->callButtonCommand())
        model->callButtonCommand()->execute();
    // The calls tab opens even when there was no command to run.
    if (AppShell* shell = appShell())
        shell->showCallsTab();
}

void UserButtonsCell::imButtonTouched()
{
    UserDetailsViewModel* model = viewModel();
    if (AppManager* shell = manager(); shell && model)
        shell->showConversationInActiveTabWithUser(model->user());
}

void UserButtonsCell::callbackButtonTouched()
{
    UserDetailsViewModel* model = viewModel();
    PttService* service = PttService::existingInstance();
    // A missing service and a service without messages both end as null here, so one test below
    // covers them.
    MessageService* messages = service ? service->im() : nullptr;
    if (!model || !messages)
        return;
    // A callback request is sent as a chat message, with the user passed as a general contact.
    const VelkCallbackRequest request{VelkContact(model->user())};
    messages->send(BaseChatMessage::initWithVelkCallback(request));
}

/* ---- delete ---- */

UserDeleteCell::UserDeleteCell(QWidget* parent) : UserConfigurableCell("UserDelete", parent)
{
    deleteButton_ = new QPushButton(this);
    deleteButton_->setObjectName("deleteButton");
    deleteButton_->setStyleSheet("QPushButton { background: #c0392b; color: white; padding: 8px; }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->addWidget(deleteButton_);
    connect(deleteButton_, &QPushButton::clicked, this, &UserDeleteCell::deleteButtonPressed);
}

void UserDeleteCell::didLoad()
{
    UserConfigurableCell::didLoad();
    deleteButton_->setText(localized("ContactDialog_Delete"));
    // A contact still being added is not stored yet, so there is nothing to delete.
    deleteButton_->setHidden(viewModel()->isAddingNewContact());
}

void UserDeleteCell::deleteButtonPressed()
{
    UserDetailsViewModel* model = viewModel();
    PttService* service = PttService::existingInstance();
    // Tested before the HUD is shown: returning after it would leave the HUD up, as only the
    // removal's result hides it.
    if (!model || !service)
        return;
    // The user as stored: an edited URI names another contact, or none.
    const VelkUser stored = VelkUser::copyOf(model->storedUser());
    appLog(QString("[UserDeleteCell] Remove User: %1").arg(describe(stored)));
    AppShell* shell = appShell();
    // The removal goes on without a shell; only the HUD and the notice are left out.
    if (shell)
        shell->showHUD(localized("ContactList_DeletingContact"));
    // The result leaves the details screen, if it is still the one on top then.
    const QPointer<BaseViewController> screen = model->parentVC();
    // Captures the screen by value and nothing of this row, because the result can arrive after
    // the row is gone. The shell is asked for again at that time for the same reason.
    auto finish = [screen](const char* noticeKey) {
        if (AppShell* current = appShell()) {
            current->hideHUD();
            current->showInAppNotification(localized(noticeKey));
        }
        NavigationController* navigation = screen ? screen->navigationController() : nullptr;
        if (navigation && navigation->topViewController() == screen)
            navigation->popViewController(false);
    };
    // Success and failure both hide the HUD and leave the screen; they differ only in the notice,
    // and the error number is not used.
    service->removeUser(stored, [finish] { finish("ContactList_ContactDeleted"); },
                        [finish](int) { finish("ContactList_ErrorDeleting"); });
}
