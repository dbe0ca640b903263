#ifndef PTT_CONTACTS_DATA_SOURCE_H
#define PTT_CONTACTS_DATA_SOURCE_H

#include <functional>

#include <QObject>
#include <QString>
#include <QStringList>

class BaseViewController;
class TableView;
class TableViewCell;

/* The rows of a contact list screen: entity rows counted from 0 over count() (a screen that
 * puts rows of its own in front subtracts them first). The title is observable, so that a
 * screen's title follows it. Rows and cells are read on the main thread; fetchData may be
 * called from any thread and only queues work. */
class ContactsDataSourceProtocol : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
public:
    using Completion = std::function<void()>;

    explicit ContactsDataSourceProtocol(QObject* parent = nullptr) : QObject(parent) {}

    virtual QString title() const = 0;
    virtual void setTitle(const QString& title) = 0;
    virtual int count() const = 0;
    /* The configured cell of entity row `row`, reused from `table` where it has one. */
    virtual TableViewCell* entityCellForRow(TableView* table, int row) = 0;
    virtual bool canDeleteContact() const = 0;
    virtual bool canSelectMultipleContacts() const = 0;
    virtual bool shouldHideCellButtons() const = 0;

    // Optional: what a list that does not offer them answers.
    virtual void deleteContactAtRow(int /*row*/) {}
    /* Refreshes the rows, then runs `completion` once on the main thread. */
    virtual void fetchData(Completion completion) = 0;
    /* A new details screen, owned by the caller; null when the row opens nothing. */
    virtual BaseViewController* detailsViewControllerForCellAtRow(int /*row*/) { return nullptr; }
    virtual BaseViewController* detailsViewControllerForNewContact() { return nullptr; }
    /* When the list shows several kinds and cannot tell which a new contact is: the titles of
     * the kinds the user picks from, and the new contact of the kind at that index. */
    virtual QStringList newContactKindTitles() const { return {}; }
    virtual BaseViewController* detailsViewControllerForNewContactOfKind(int /*index*/) { return nullptr; }

Q_SIGNALS:
    void titleChanged();
};

#endif
