#ifndef PTT_CONTACT_DETAILS_VIEW_MODEL_H
#define PTT_CONTACT_DETAILS_VIEW_MODEL_H

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include "base_view_controller.h"
#include "command.h"
#include "input_validator_delegate.h"
#include "table_view.h"
#include "velk.h"


/* One row of a details screen: the reuse identifier of its cell and its height. */
struct DetailsRow {
    QString id;
    int height = 0;
};

/* The base model of the contact details screen (ContactDetailsViewController), for a user or
 * a group. It holds the contact shown and the call held with it, the edit mode, the rows of
 * view mode and of edit mode, and the texts, image and commands of the call, text-message and
 * callback buttons. A subclass fills in the rows and the contact's cells, checks and saves the
 * edit, and puts it back on cancel:
 *
 *   constructor          calls the base constructor first, then load() with its contact
 *   reload()             extends it: base first, then its rows and icons
 *   entityCell()         must be given: the configured cell of a row
 *   validate()           checks the edited contact, tells validatorDelegate() what failed
 *   save()               stores the edit on the server
 *   cancelEditing()      puts the edited values back
 *
 * Images are named images (":/images/<name>"). Main thread only. */
class ContactDetailsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool editMode READ isEditMode WRITE setEditMode NOTIFY editModeChanged)
    Q_PROPERTY(bool addingNewContact READ isAddingNewContact WRITE setAddingNewContact NOTIFY addingNewContactChanged)
    Q_PROPERTY(bool callPending READ isCallPending WRITE setCallPending NOTIFY callPendingChanged)
    Q_PROPERTY(bool changed READ hasChanged WRITE setChanged NOTIFY changedChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString namePlaceholder READ namePlaceholder WRITE setNamePlaceholder NOTIFY namePlaceholderChanged)
    Q_PROPERTY(QString callButtonText READ callButtonText NOTIFY callButtonTextChanged)
    Q_PROPERTY(QString callbackButtonText READ callbackButtonText NOTIFY callbackButtonTextChanged)
    Q_PROPERTY(QString imButtonText READ imButtonText NOTIFY imButtonTextChanged)
    Q_PROPERTY(QString callButtonImage READ callButtonImage NOTIFY callButtonImageChanged)
    Q_PROPERTY(QObject* callButtonCommand READ callButtonCommandObject NOTIFY callButtonCommandChanged)
    Q_PROPERTY(QString contactIcon READ contactIcon WRITE setContactIcon NOTIFY contactIconChanged)
public:
    explicit ContactDetailsViewModel(QObject* parent = nullptr);
    ~ContactDetailsViewModel() override;

    /* Takes the contact (sharing its data): button texts, managed contact, call status. */
    virtual void load(const VelkContact& contact);
    /* The call status, then load() with the managed contact. */
    virtual void reload();
    /* The call held with the managed contact, and the call button's text, image and command. */
    void reloadCallStatus();
    /* Queues a call to a copy of the managed contact; the call shows as pending at once. */
    void call();
    /* Hangs up the call held with the managed contact, if any; no call is pending after. */
    void hangup();

    bool isEditMode() const { return editMode_; }
    /* Stores the flag, logs it and reloads. */
    virtual void setEditMode(bool editMode);

    int cellsCount() const;
    /* The row of the current mode's list; empty for a row out of range. */
    QString cellIdentifierForIndexPath(const IndexPath& indexPath) const;
    int cellHeightForIndexPath(const IndexPath& indexPath) const;
    /* The configured cell of the row; none in the base. */
    virtual TableViewCell* entityCell(TableView* table, const IndexPath& indexPath);
    /* Whether the edited contact may be saved; the base accepts it. */
    virtual bool validate();
    virtual void save() {}
    virtual void cancelEditing() {}

    const VelkContact& managedContact() const { return managedContact_; }
    const VelkCall& managedCall() const { return managedCall_; }

    bool isAddingNewContact() const { return addingNewContact_; }
    void setAddingNewContact(bool adding);
    bool isCallPending() const { return callPending_; }
    void setCallPending(bool pending);
    bool hasChanged() const { return changed_; }
    void setChanged(bool changed);
    QString title() const { return title_; }
    void setTitle(const QString& title);
    QString name() const { return name_; }
    void setName(const QString& name);
    /* Shown in black in the empty name input; also the name label's text. */
    QString namePlaceholder() const { return namePlaceholder_; }
    void setNamePlaceholder(const QString& placeholder);
    QString callButtonText() const { return callButtonText_; }
    QString callbackButtonText() const { return callbackButtonText_; }
    QString imButtonText() const { return imButtonText_; }
    QString callButtonImage() const { return callButtonImage_; }
    Command* callCommand() const { return callCommand_; }
    Command* hangupCommand() const { return hangupCommand_; }
    Command* callButtonCommand() const { return callButtonCommand_; }
    QString contactIcon() const { return contactIcon_; }
    void setContactIcon(const QString& image);

    /* The inputs cell showing a failed check; held weakly (by the cell's lifetime object). */
    InputValidatorDelegate* validatorDelegate() const { return validatorOwner_ ? validatorDelegate_ : nullptr; }
    void setValidatorDelegate(InputValidatorDelegate* delegate, QObject* lifetime);
    TableView* tableView() const { return tableView_; }
    void setTableView(TableView* table) { tableView_ = table; }
    BaseViewController* parentVC() const { return parentVC_; }
    void setParentVC(BaseViewController* screen) { parentVC_ = screen; }

    const QVector<DetailsRow>& editItems() const { return editItems_; }
    const QVector<DetailsRow>& normalItems() const { return normalItems_; }

Q_SIGNALS:
    void editModeChanged();
    void addingNewContactChanged();
    void callPendingChanged();
    void changedChanged();
    void titleChanged();
    void nameChanged();
    void namePlaceholderChanged();
    void callButtonTextChanged();
    void callbackButtonTextChanged();
    void imButtonTextChanged();
    void callButtonImageChanged();
    void callButtonCommandChanged();
    void contactIconChanged();

protected:
    void setEditItems(QVector<DetailsRow> rows) { editItems_ = std::move(rows); }
    void setNormalItems(QVector<DetailsRow> rows) { normalItems_ = std::move(rows); }
    void setManagedContact(const VelkContact& contact) { managedContact_ = contact; }

private:
    QObject* callButtonCommandObject() const { return callButtonCommand_; }
    void setCallButtonText(const QString& text);
    void setCallbackButtonText(const QString& text);
    void setImButtonText(const QString& text);
    void setCallButtonImage(const QString& image);
    void setCallButtonCommand(Command* command);
    const QVector<DetailsRow>& currentItems() const { return editMode_ ? editItems_ : normalItems_; }

    VelkContact managedContact_;
    VelkCall managedCall_;
    bool editMode_ = false;
    bool addingNewContact_ = false;
    bool callPending_ = false;
    bool changed_ = false;
    QString title_;
    QString name_;
    QString namePlaceholder_;
    QString callButtonText_;
    QString callbackButtonText_;
    QString imButtonText_;
    QString callButtonImage_;
    QString contactIcon_;
    Command* callCommand_;
    Command* hangupCommand_;
    Command* callButtonCommand_ = nullptr;
    InputValidatorDelegate* validatorDelegate_ = nullptr;
    QPointer<QObject> validatorOwner_;
    QPointer<TableView> tableView_;
    QPointer<BaseViewController> parentVC_;
    QVector<DetailsRow> editItems_;
    QVector<DetailsRow> normalItems_;
};

#endif
