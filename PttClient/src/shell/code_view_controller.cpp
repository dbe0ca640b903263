/*
 * Shows the code field and passes each entry to the view model, which decides whether it matches.
 * A match runs the caller's block and leaves the screen open; a mismatch shakes and empties the
 * field. The view model's lock-out state is bound to the input controls, so they are disabled and
 * enabled as it changes.
 */
#include "code_view_controller.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_log.h"
#include "binding.h"
#include "code_view_model.h"
#include "string_table.h"
#include "text_field_validator.h"

CodeViewController::CodeViewController(const QString& staticCode, std::function<void()> codeVerifiedBlock,
                                       QWidget* parent)
    : BaseViewController(parent),
      viewModel_(new CodeViewModel(staticCode, this)),
      codeVerifiedBlock_(std::move(codeVerifiedBlock)),
      mainTitle_(new QLabel(this)),
      subtitle_(new QLabel(this)),
      codeInput_(new QLineEdit(this)),
      enterButton_(new QPushButton(localized("SecurityCode_Enter"), this)),
      dismissButton_(new QPushButton(localized("SecurityCode_Dismiss"), this))
{
    setObjectName("CodeViewController");
    setNavigationBarHidden(true);
    mainTitle_->setObjectName("mainTitle");
    subtitle_->setObjectName("subtitle");
    codeInput_->setObjectName("codeInput");
    enterButton_->setObjectName("enterButton");
    dismissButton_->setObjectName("dismissButton");
    for (QLabel* label : {mainTitle_, subtitle_}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        label->setStyleSheet("color: white;");
    }
    // A new style sheet replaces the one set in the loop, so the colour has to be repeated.
    mainTitle_->setStyleSheet("color: white; font-size: 18pt; font-weight: bold;");
    codeInput_->setEchoMode(QLineEdit::Password);
    codeInput_->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    codeInput_->setAlignment(Qt::AlignCenter);
    codeInput_->setMaximumWidth(200);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->addStretch(1);
    layout->addWidget(mainTitle_);
    layout->addWidget(subtitle_);
    layout->addSpacing(16);
    layout->addWidget(codeInput_, 0, Qt::AlignHCenter);
    layout->addWidget(enterButton_, 0, Qt::AlignHCenter);
    layout->addStretch(2);
    layout->addWidget(dismissButton_, 0, Qt::AlignHCenter);

    connect(codeInput_, &QLineEdit::returnPressed, this, &CodeViewController::passCodeEntered);
    connect(enterButton_, &QPushButton::clicked, this, &CodeViewController::passCodeEntered);
    connect(dismissButton_, &QPushButton::clicked, this, &CodeViewController::dismiss);
}

CodeViewController::~CodeViewController()
{
    appLog("[CodeViewController] DEALLOC");
}

void CodeViewController::viewDidLoad()
{
    // Texts and the dismiss button never change: set once; the lock-out is bound.
    mainTitle_->setText(viewModel_->mainTitle());
    subtitle_->setText(viewModel_->subtitle());
    dismissButton_->setHidden(!viewModel_->canDismiss());
    // The field and the button are disabled together, because either of them can submit an entry.
    bind<bool>(viewModel_, "lockedOut", codeInput_, [this](bool locked) {
        codeInput_->setEnabled(!locked);
        enterButton_->setEnabled(!locked);
        // A disabled field can't take the focus, so it is given back once the lock-out ends.
        if (!locked)
            codeInput_->setFocus();
    });
}

void CodeViewController::viewDidAppear(bool)
{
    codeInput_->setFocus();
}

void CodeViewController::passCodeEntered()
{
    // The result arrives before verify() returns. On the wrong entry that starts a lock-out,
    // lockedOutChanged is emitted before this block runs, so the field may already be disabled
    // when it is cleared.
    viewModel_->verify(codeInput_->text(), [this](bool verified) {
        if (verified) {
            // Closing the screen is left to the block, which may be empty.
            if (codeVerifiedBlock_)
                codeVerifiedBlock_();
            return;
        }
        TextFieldValidator::shake(codeInput_);
        codeInput_->clear();
        codeInput_->setFocus();
    });
}

void CodeViewController::dismiss()
{
    codeInput_->clearFocus();
    dismissViewController(true);
}
