#ifndef PTT_CODE_VIEW_CONTROLLER_H
#define PTT_CODE_VIEW_CONTROLLER_H

#include <functional>

#include "base_view_controller.h"

class CodeViewModel;
class QLabel;
class QLineEdit;
class QPushButton;

/* The pass-code screen: asks for the access code and runs the caller's block when the entry
 * matches; the caller dismisses it. A wrong entry shakes the field and empties it. */
class CodeViewController : public BaseViewController {
    Q_OBJECT
public:
    CodeViewController(const QString& staticCode, std::function<void()> codeVerifiedBlock, QWidget* parent = nullptr);
    ~CodeViewController() override;

    CodeViewModel* viewModel() const { return viewModel_; }
    QLabel* mainTitle() const { return mainTitle_; }
    QLabel* subtitle() const { return subtitle_; }
    QLineEdit* codeInput() const { return codeInput_; }
    QPushButton* enterButton() const { return enterButton_; }
    QPushButton* dismissButton() const { return dismissButton_; }

    void passCodeEntered();
    void dismiss();

protected:
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

private:
    CodeViewModel* viewModel_;
    std::function<void()> codeVerifiedBlock_;
    QLabel* mainTitle_;
    QLabel* subtitle_;
    QLineEdit* codeInput_;
    QPushButton* enterButton_;
    QPushButton* dismissButton_;
};

#endif
