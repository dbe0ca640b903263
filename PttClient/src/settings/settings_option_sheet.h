#ifndef PTT_SETTINGS_OPTION_SHEET_H
#define PTT_SETTINGS_OPTION_SHEET_H

#include <functional>
#include <vector>

#include "base_view_controller.h"

class QPushButton;
class QVBoxLayout;

/* A modal choice over the window: a title, a message, one button per option and a cancel
 * button. A button closes the sheet and then runs its action. As an alert it is the same
 * panel with only its cancel button. */
class SettingsOptionSheet : public BaseViewController {
    Q_OBJECT
public:
    enum class Style { ActionSheet, Alert };

    SettingsOptionSheet(const QString& title, const QString& message, Style style);

    Style style() const { return style_; }
    QString sheetTitle() const;
    QString message() const;
    void addAction(const QString& title, std::function<void()> action);
    void addCancelAction(const QString& title);
    /* The option buttons, in order, then the cancel button. */
    QList<QPushButton*> buttons() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPushButton* addButton(const QString& title, std::function<void()> action, bool cancel);

    Style style_;
    QWidget* panel_ = nullptr;
    QVBoxLayout* buttonsLayout_ = nullptr;
    QList<QPushButton*> buttons_;
    class QLabel* titleLabel_ = nullptr;
    class QLabel* messageLabel_ = nullptr;
};

#endif
