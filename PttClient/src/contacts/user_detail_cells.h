#ifndef PTT_USER_DETAIL_CELLS_H
#define PTT_USER_DETAIL_CELLS_H

#include <QPointer>

#include "input_validator_delegate.h"
#include "table_view.h"
#include "velk.h"

class MapPreview;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class UserDetailsViewModel;

/* A row of a user's details. Each time the model hands the cell out it sets itself as the
 * cell's model, which configures the cell afresh (didLoad): its bindings to the model and its
 * control handlers hold until the cell is next reused. Values are read from the model; edits
 * go into the model's user. Main thread only. */
class UserConfigurableCell : public TableViewCell {
    Q_OBJECT
public:
    /* The cell of a reuse identifier ("UserHeader", "UserInputs", "UserAcl",
     * "UserAclPreview", "UserButtons", "UserDelete"); null for any other. */
    static UserConfigurableCell* make(const QString& reuseIdentifier);

    UserDetailsViewModel* viewModel() const { return viewModel_; }
    void setViewModel(UserDetailsViewModel* model);

protected:
    explicit UserConfigurableCell(const QString& reuseIdentifier, QWidget* parent = nullptr);
    virtual void didLoad();

private:
    QPointer<UserDetailsViewModel> viewModel_;
};

/* The presence icon and a still map preview of where the user is; a click on the preview
 * opens the one-user map. */
class UserHeaderCell : public UserConfigurableCell {
    Q_OBJECT
public:
    explicit UserHeaderCell(QWidget* parent = nullptr);
    QLabel* userIcon() const { return userIcon_; }
    MapPreview* mapView() const { return mapView_; }
    void didTapMap();

protected:
    void didLoad() override;

private:
    void centerAtUser();

    QLabel* userIcon_;
    MapPreview* mapView_;
};

/* Name, user part and domain, editable in edit mode. The name and the user part are cut to
 * 15 characters as they are typed; a failed check shakes the inputs concerned. */
class UserInputsCell : public UserConfigurableCell, public InputValidatorDelegate {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 15;

    explicit UserInputsCell(QWidget* parent = nullptr);
    QLabel* nameLabel() const { return nameLabel_; }
    QLabel* userLabel() const { return userLabel_; }
    QLabel* domainLabel() const { return domainLabel_; }
    QLineEdit* nameInput() const { return nameInput_; }
    QLineEdit* userInput() const { return userInput_; }
    QLineEdit* domainInput() const { return domainInput_; }
    /* The URI last built from the inputs. */
    const VelkSipUri& uri() const { return uri_; }

    void handleInvalidName() override;
    void handleInvalidUri() override;

protected:
    void didLoad() override;

private:
    void decorateInputs(bool editMode);
    void updateLabels();
    void nameEdited();
    void uriEdited(QLineEdit* field, bool limited);
    /* Cuts an over-long text back to its first characters and shakes the field. */
    void limitLength(QLineEdit* field);

    QLabel* nameLabel_;
    QLabel* userLabel_;
    QLabel* domainLabel_;
    QLineEdit* nameInput_;
    QLineEdit* userInput_;
    QLineEdit* domainInput_;
    VelkSipUri uri_;
};

/* The accepted and blocked switches of the user's access rule; at most one is on. */
class UserAclCell : public UserConfigurableCell {
    Q_OBJECT
public:
    explicit UserAclCell(QWidget* parent = nullptr);
    QLabel* acceptedLabel() const { return acceptedLabel_; }
    QLabel* blockedLabel() const { return blockedLabel_; }
    QCheckBox* acceptedSwitch() const { return acceptedSwitch_; }
    QCheckBox* blockedSwitch() const { return blockedSwitch_; }
    void acceptedSwitchChanged();
    void blockedSwitchChanged();

protected:
    void didLoad() override;

private:
    void switchChanged(QCheckBox* changed, QCheckBox* other, int rule);

    QLabel* acceptedLabel_;
    QLabel* blockedLabel_;
    QCheckBox* acceptedSwitch_;
    QCheckBox* blockedSwitch_;
};

/* The access rule, read only: accepted or blocked with its icon, nothing for neither. */
class UserAclPreviewCell : public UserConfigurableCell {
    Q_OBJECT
public:
    explicit UserAclPreviewCell(QWidget* parent = nullptr);
    QLabel* label() const { return label_; }
    QLabel* icon() const { return icon_; }

protected:
    void didLoad() override;

private:
    QLabel* label_;
    QLabel* icon_;
};

/* Call (or hang up), text message and callback request. */
class UserButtonsCell : public UserConfigurableCell {
    Q_OBJECT
public:
    explicit UserButtonsCell(QWidget* parent = nullptr);
    QToolButton* callButton() const { return callButton_; }
    QToolButton* imButton() const { return imButton_; }
    QToolButton* callbackButton() const { return callbackButton_; }
    QLabel* callLabel() const { return callLabel_; }
    QLabel* imLabel() const { return imLabel_; }
    QLabel* callbackLabel() const { return callbackLabel_; }
    void imButtonTouched();
    void callbackButtonTouched();

protected:
    void didLoad() override;

private:
    void callButtonTouched();

    QToolButton* callButton_;
    QToolButton* imButton_;
    QToolButton* callbackButton_;
    QLabel* callLabel_;
    QLabel* imLabel_;
    QLabel* callbackLabel_;
};

/* Removes the user from the contact list at one touch, then leaves the screen. */
class UserDeleteCell : public UserConfigurableCell {
    Q_OBJECT
public:
    explicit UserDeleteCell(QWidget* parent = nullptr);
    QPushButton* deleteButton() const { return deleteButton_; }
    void deleteButtonPressed();

protected:
    void didLoad() override;

private:
    QPushButton* deleteButton_;
};

#endif
