#include "startup_view_controller.h"

#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_configuration.h"
#include "app_log.h"
#include "binding.h"
#include "code_view_controller.h"
#include "main_queue.h"
#include "navigation_controller.h"
#include "ptt_service.h"
#include "screen_registry.h"
#include "settings_service.h"
#include "startup_view_model.h"
#include "string_table.h"
#include "text_field_validator.h"

namespace {

QPushButton* linkButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet("color: orange; text-decoration: underline; border: none;");
    return button;
}

bool hasText(const QString& text)
{
    return !text.isEmpty();
}

} // namespace

StartupViewController::StartupViewController(QWidget* parent)
    : BaseViewController(parent),
      logo_(new QLabel(this)),
      loginInput_(new QLineEdit(this)),
      passwordInput_(new QLineEdit(this)),
      loginButton_(new QPushButton(this)),
      cancelButton_(new QPushButton(localized("Initial_Cancel"), this)),
      statusLabel_(new QLabel(this)),
      progressIndicator_(new QProgressBar(this)),
      subscribeLabel_(new QLabel(this)),
      subscribeButton_(linkButton(QString(), this)),
      partnerLogoLabel_(new QLabel(this)),
      advancedSettingsButton_(linkButton(localized("Initial_AdvancedSettings"), this)),
      aboutButton_(linkButton(localized("Initial_About"), this))
{
    setObjectName("StartupViewController");
    loginInput_->setObjectName("loginInput");
    passwordInput_->setObjectName("passwordInput");
    loginButton_->setObjectName("loginButton");
    cancelButton_->setObjectName("cancelButton");
    statusLabel_->setObjectName("statusLabel");
    progressIndicator_->setObjectName("progressIndicator");
    subscribeLabel_->setObjectName("subscribeLabel");
    subscribeButton_->setObjectName("subscribeButton");
    advancedSettingsButton_->setObjectName("advancedSettingsButton");
    aboutButton_->setObjectName("aboutButton");
    buildLayout();
    connect(loginButton_, &QPushButton::clicked, this, [this] { login(true); });
    connect(passwordInput_, &QLineEdit::returnPressed, this, [this] { login(true); });
    connect(loginInput_, &QLineEdit::returnPressed, passwordInput_, [this] { passwordInput_->setFocus(); });
    connect(cancelButton_, &QPushButton::clicked, this, &StartupViewController::cancelReconnection);
    connect(subscribeButton_, &QPushButton::clicked, this, &StartupViewController::showPartnerInfo);
    connect(advancedSettingsButton_, &QPushButton::clicked, this,
            &StartupViewController::advancedSettingsWithSecurityCheck);
    connect(aboutButton_, &QPushButton::clicked, this, &StartupViewController::showAboutInformation);
}

StartupViewController::~StartupViewController() = default;

void StartupViewController::buildLayout()
{
    // Drawn at the width shown: a picture loaded at its own size stays in the pixmap cache.
    QImageReader reader(":/images/logo");
    const QSize natural = reader.size();
    if (natural.width() > 0)
        reader.setScaledSize(QSize(160, natural.height() * 160 / natural.width()));
    const QImage logo = reader.read();
    if (!logo.isNull())
        logo_->setPixmap(QPixmap::fromImage(logo));
    logo_->setAlignment(Qt::AlignCenter);
    for (QLabel* label : {statusLabel_, subscribeLabel_, partnerLogoLabel_}) {
        label->setTextFormat(Qt::PlainText); // partner texts come from a server
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        label->setStyleSheet("color: white;");
    }
    loginInput_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    passwordInput_->setEchoMode(QLineEdit::Password);
    passwordInput_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    progressIndicator_->setRange(0, 0); // busy, no progress figure
    progressIndicator_->setTextVisible(false);
    progressIndicator_->setMaximumHeight(6);
    statusLabel_->hide();
    cancelButton_->hide();

    auto* form = new QVBoxLayout;
    form->setSpacing(10);
    form->addWidget(loginInput_);
    form->addWidget(passwordInput_);
    form->addWidget(loginButton_);
    form->addWidget(progressIndicator_);
    form->addWidget(statusLabel_);
    form->addWidget(cancelButton_, 0, Qt::AlignHCenter);

    auto* links = new QHBoxLayout;
    links->addWidget(advancedSettingsButton_);
    links->addStretch(1);
    links->addWidget(aboutButton_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 16);
    layout->addStretch(1);
    layout->addWidget(logo_);
    layout->addSpacing(24);
    layout->addLayout(form);
    layout->addStretch(2);
    layout->addWidget(partnerLogoLabel_);
    layout->addWidget(subscribeLabel_);
    layout->addWidget(subscribeButton_, 0, Qt::AlignHCenter);
    layout->addLayout(links);
}

void StartupViewController::viewDidLoad()
{
    PttService* service = PttService::sharedInstance();
    auto* model = new StartupViewModel(service ? service->settings() : nullptr, this);
    loginInput_->setPlaceholderText(model->loginPlaceholder());
    passwordInput_->setPlaceholderText(model->passwordPlaceholder());
    loginButton_->setText(model->loginButtonTitle());
    bindViews(model);
    TextFieldValidator::setValidator(loginInput_, hasText);
    TextFieldValidator::setValidator(passwordInput_, hasText);
    viewModel_.store(model);
    resetStartup();
    connectIfNeeded();
}

void StartupViewController::bindViews(StartupViewModel* model)
{
    bind<QString>(model, "login", loginInput_, [this](const QString& text) { loginInput_->setText(text); });
    bind<QString>(model, "password", passwordInput_, [this](const QString& text) { passwordInput_->setText(text); });
    bind<bool>(model, "loginInProgress", progressIndicator_, [this](bool busy) { progressIndicator_->setHidden(!busy); },
               Delivery::MainThread);
    bind<QString>(model, "statusText", statusLabel_, [this](const QString& text) { statusLabel_->setText(text); },
                  Delivery::MainThread);
    // The partner line shows exactly while the status line is hidden.
    bind<bool>(model, "statusVisible", statusLabel_, [this](bool visible) {
        statusLabel_->setHidden(!visible);
        subscribeLabel_->setHidden(visible);
        subscribeButton_->setHidden(visible);
    }, Delivery::MainThread);
    bind<bool>(model, "statusCloseVisible", cancelButton_, [this](bool visible) { cancelButton_->setHidden(!visible); },
               Delivery::MainThread);
    bind<bool>(model, "loginInProgress", loginButton_, [this](bool busy) { loginButton_->setEnabled(!busy); },
               Delivery::MainThread);
    subscribeLabel_->setText(model->subscriptionNonClickableText());
    subscribeButton_->setText(model->subscriptionClickableText());
    bind<int>(model, "connectionState", passwordInput_, [this](int state) {
        if (state == VelkSipService::UNAUTHORIZED)
            TextFieldValidator::shake(passwordInput_);
    }, Delivery::MainThread);
}

void StartupViewController::viewWillAppear(bool animated)
{
    setNavigationBarHidden(true, animated);
    setTitle(localized("Menu_Account"));
}

void StartupViewController::connectIfNeeded()
{
    PttService* service = PttService::sharedInstance();
    SettingsService* settings = service ? service->settings() : nullptr;
    if (!settings || !settings->isSet(VELK_SETTINGS_AUTOCONNECT))
        return;
    if (settings->string(VELK_SETTINGS_POC_USER).isEmpty() || settings->string(VELK_SETTINGS_POC_USER_PASSWORD).isEmpty()) {
        appLog("[Startup] Credentials not set. Not autoconnecting");
        return;
    }
    appLog("[Startup] Trying to autoconnect");
    StartupViewModel* model = viewModel();
    model->setIdle();
    appLog("[Startup] Login action invoked");
    model->startLogin();
    askToConnect();
}

void StartupViewController::login(bool fromButton)
{
    StartupViewModel* model = viewModel();
    if (!model)
        return;
    appLog(QString("[Startup] Trying to invoke login action (from %1)").arg(fromButton ? "button" : "scheduler"));
    model->setIdle();
    if (!validateInput())
        return;
    appLog("[Startup] Login action invoked");
    model->startLogin();
    if (SettingsService* settings = model->settings())
        settings->saveLogin(loginInput_->text(), passwordInput_->text());
    askToConnect();
}

bool StartupViewController::validateInput()
{
    // The password field is checked only once the user field passed: one shake at a time.
    return TextFieldValidator::validate(loginInput_) && TextFieldValidator::validate(passwordInput_);
}

void StartupViewController::askToConnect()
{
    PttService* service = PttService::sharedInstance();
    if (!service || !service->connect())
        appLog("[Startup] Connect failed immediately (No route to host?)");
}

void StartupViewController::cancelReconnection()
{
    if (StartupViewModel* model = viewModel())
        model->setIdle();
    if (PttService* service = PttService::sharedInstance())
        service->disconnect();
}

void StartupViewController::advancedSettingsWithSecurityCheck()
{
    QPointer<StartupViewController> self(this);
    auto* code = new CodeViewController(AppConfiguration::current().accessCode(), [self] {
        if (!self)
            return;
        self->dismissViewController(true, [self] {
            if (self)
                self->advancedSettings();
        });
    });
    presentViewController(code, true);
}

void StartupViewController::advancedSettings()
{
    NavigationController* navigation = navigationController();
    BaseViewController* settings = ScreenRegistry::shared().make("StartupSettingsViewController");
    if (navigation && settings)
        navigation->pushViewController(settings, true);
    else
        delete settings;
}

void StartupViewController::showPartnerInfo()
{
    BaseViewController* partner = ScreenRegistry::shared().make("PartnerViewController");
    if (!partner)
        return;
    BaseViewController* from = navigationController() ? static_cast<BaseViewController*>(navigationController()) : this;
    from->presentViewController(partner, true);
}

void StartupViewController::showAboutInformation()
{
    appLog("[Startup] Show Information");
    NavigationController* navigation = navigationController();
    BaseViewController* about = ScreenRegistry::shared().make("AboutViewController");
    if (navigation && about)
        navigation->pushViewController(about, true);
    else
        delete about;
}

void StartupViewController::resetStartup()
{
    if (StartupViewModel* model = viewModel())
        model->resetStartup();
}

void StartupViewController::handleRegistrationFailure(const VelkSipRegistrationFailedEvent& event)
{
    if (StartupViewModel* model = viewModel())
        model->handleRegistrationFailure(event);
}

void StartupViewController::handleTimerTick(const VelkReconnectTimerTickEvent& event)
{
    if (StartupViewModel* model = viewModel())
        model->handleTimerTick(event);
}

void StartupViewController::handleReconnectTimerDone(const VelkReconnectTimerDoneEvent& event)
{
    if (StartupViewModel* model = viewModel())
        model->handleReconnectTimerDone(event);
}
