#ifndef PTT_GROUP_DETAIL_CELLS_H
#define PTT_GROUP_DETAIL_CELLS_H

#include <QPointer>

#include "input_validator_delegate.h"
#include "table_view.h"
#include "velk.h"

class GroupDetailsViewModel;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

/* A row of a group's details. Each time the model hands the cell out it sets itself as the
 * cell's model, which configures the cell afresh (didLoad): its bindings to the model and its
 * control handlers hold until the cell is next reused. Values are read from the model; edits
 * go into the model's edit group. Main thread only. */
class GroupConfigurableCell : public TableViewCell {
    Q_OBJECT
public:
    /* The cell of a reuse identifier ("GroupHeader", "GroupInputs", "GroupOwnership",
     * "GroupType", "GroupMembers", "GroupOptions", "GroupDelete", "GroupButtons"); null for
     * any other. */
    static GroupConfigurableCell* make(const QString& reuseIdentifier);

    GroupDetailsViewModel* viewModel() const { return viewModel_; }
    void setViewModel(GroupDetailsViewModel* model);

protected:
    explicit GroupConfigurableCell(const QString& reuseIdentifier, QWidget* parent = nullptr);
    virtual void didLoad();

private:
    QPointer<GroupDetailsViewModel> viewModel_;
};

/* The group's icon, its type, ownership, and its permanent and auto-connect marks. */
class GroupHeaderCell : public GroupConfigurableCell {
    Q_OBJECT
public:
    explicit GroupHeaderCell(QWidget* parent = nullptr);
    QLabel* groupIcon() const { return groupIcon_; }
    QLabel* ownershipLabel() const { return ownershipLabel_; }
    QLabel* typeLabel() const { return typeLabel_; }
    QLabel* permanentLabel() const { return permanentLabel_; }
    QLabel* autoconnectLabel() const { return autoconnectLabel_; }

protected:
    void didLoad() override;

private:
    QLabel* groupIcon_;
    QLabel* ownershipLabel_;
    QLabel* typeLabel_;
    QLabel* permanentLabel_;
    QLabel* autoconnectLabel_;
};

/* Name and URI, editable in edit mode; an owned group's URI, which the server chooses, is
 * hidden while it is edited or added. The name is cut to 40 UTF-16 units as it is typed (never
 * inside a character); a failed check shakes the input concerned. */
class GroupInputsCell : public GroupConfigurableCell, public InputValidatorDelegate {
    Q_OBJECT
public:
    explicit GroupInputsCell(QWidget* parent = nullptr);
    QLabel* nameLabel() const { return nameLabel_; }
    QLabel* uriLabel() const { return uriLabel_; }
    QLineEdit* nameInput() const { return nameInput_; }
    QLineEdit* uriInput() const { return uriInput_; }

    void handleInvalidName() override;
    void handleInvalidUri() override;

protected:
    void didLoad() override;

private:
    void decorateInputs(bool editMode);
    void updateLabels();
    void nameEdited();
    void uriEdited();

    QLabel* nameLabel_;
    QLabel* uriLabel_;
    QLineEdit* nameInput_;
    QLineEdit* uriInput_;
};

/* Owned or invited; changeable only while the group is being added. */
class GroupOwnershipCell : public GroupConfigurableCell {
    Q_OBJECT
public:
    explicit GroupOwnershipCell(QWidget* parent = nullptr);
    QButtonGroup* ownershipType() const { return ownershipType_; }
    QPushButton* segment(int index) const;

protected:
    void didLoad() override;

private:
    void ownershipChanged(int index);

    QButtonGroup* ownershipType_;
};

/* Chat, pre-arranged or one-to-many-to-one (pre-arranged with a key participant). */
class GroupTypeCell : public GroupConfigurableCell {
    Q_OBJECT
public:
    explicit GroupTypeCell(QWidget* parent = nullptr);
    QButtonGroup* groupType() const { return groupType_; }
    QPushButton* segment(int index) const;
    QLabel* groupTypeLabel() const { return groupTypeLabel_; }
    void prepareForReuse() override;

protected:
    void didLoad() override;

private:
    void typeChanged(int index);

    QButtonGroup* groupType_;
    QLabel* groupTypeLabel_;
};

/* The members button with the member count; it opens the members screen. */
class GroupMembersCell : public GroupConfigurableCell {
    Q_OBJECT
public:
    explicit GroupMembersCell(QWidget* parent = nullptr);
    QPushButton* membersButton() const { return membersButton_; }
    void membersButtonPressed();

protected:
    void didLoad() override;

private:
    QPushButton* membersButton_;
};

/* The auto-connect and permanent switches of the edit group. */
class GroupOptionsCell : public GroupConfigurableCell {
    Q_OBJECT
public:
    explicit GroupOptionsCell(QWidget* parent = nullptr);
    QLabel* autoconnectLabel() const { return autoconnectLabel_; }
    QLabel* permanentLabel() const { return permanentLabel_; }
    QCheckBox* autoconnectSwitch() const { return autoconnectSwitch_; }
    QCheckBox* permanentSwitch() const { return permanentSwitch_; }

protected:
    void didLoad() override;

private:
    void optionChanged(QCheckBox* control, int flag, const char* name);

    QLabel* autoconnectLabel_;
    QLabel* permanentLabel_;
    QCheckBox* autoconnectSwitch_;
    QCheckBox* permanentSwitch_;
};

/* Removes the group as stored at one touch, then leaves the screen; absent while adding. */
class GroupDeleteCell : public GroupConfigurableCell {
    Q_OBJECT
public:
    explicit GroupDeleteCell(QWidget* parent = nullptr);
    QPushButton* deleteButton() const { return deleteButton_; }
    void deleteButtonPressed();

protected:
    void didLoad() override;

private:
    QPushButton* deleteButton_;
};

/* Call (or hang up), the group's conversation, and a group advertisement to chosen users. */
class GroupButtonsCell : public GroupConfigurableCell {
    Q_OBJECT
public:
    explicit GroupButtonsCell(QWidget* parent = nullptr);
    QToolButton* callButton() const { return callButton_; }
    QToolButton* imButton() const { return imButton_; }
    QToolButton* groupAdvertisementButton() const { return groupAdvertisementButton_; }
    QLabel* callLabel() const { return callLabel_; }
    QLabel* imLabel() const { return imLabel_; }
    QLabel* groupAdvertisementLabel() const { return groupAdvertisementLabel_; }
    void imButtonTouched();
    void groupAdvertisementButtonTouched();

protected:
    void didLoad() override;

private:
    void callButtonTouched();

    QToolButton* callButton_;
    QToolButton* imButton_;
    QToolButton* groupAdvertisementButton_;
    QLabel* callLabel_;
    QLabel* imLabel_;
    QLabel* groupAdvertisementLabel_;
};

#endif
