#ifndef PTT_USER_DETAILS_VIEW_MODEL_H
#define PTT_USER_DETAILS_VIEW_MODEL_H

#include <memory>

#include "contact_details_view_model.h"

/* The details model of a user: a contact of the list, or a new user about to be added. It
 * keeps the user as stored and an independent copy that the cells edit, builds the rows of
 * both modes, checks the edit and saves it by adding, updating or replacing the user, with the
 * progress overlay and an in-app notice of the result, and keeps the presence icon and the map
 * preview in step with the listed user's presence and location.
 *
 * An edit stays marked changed until its save has succeeded, so a failed save can be sent
 * again. Main thread only; the presence notifications may come on any thread. */
class UserDetailsViewModel : public ContactDetailsViewModel {
    Q_OBJECT
    Q_PROPERTY(bool mapHidden READ isMapHidden NOTIFY mapHiddenChanged)
    Q_PROPERTY(QString username READ username NOTIFY usernameChanged)
    Q_PROPERTY(QString domain READ domain NOTIFY domainChanged)
    Q_PROPERTY(QString usernamePlaceholder READ usernamePlaceholder NOTIFY usernamePlaceholderChanged)
    Q_PROPERTY(QString domainPlaceholder READ domainPlaceholder NOTIFY domainPlaceholderChanged)
public:
    static constexpr int kAccepted = 1;
    static constexpr int kBlocked = 2;
    static constexpr int kNeither = 3;

    /* Over a copy of a user (an empty one for a new contact). */
    explicit UserDetailsViewModel(const VelkUser& user, QObject* parent = nullptr);
    ~UserDetailsViewModel() override;

    /* The user shown and edited: a handle sharing its data, so that changes made through it
     * are the model's. */
    VelkUser user() const { return user_; }
    const VelkUser& storedUser() const { return storedUser_; }
    /* Takes the user as stored and makes a fresh copy to edit. */
    void setUser(const VelkUser& user);

    void reload() override;
    void loadCellItems();
    void updatePresence();
    TableViewCell* entityCell(TableView* table, const IndexPath& indexPath) override;
    bool validate() override;
    void save() override;
    void cancelEditing() override;
    /* A presence or location change of the listed users. */
    void presenceUpdated();

    bool isMapHidden() const { return mapHidden_; }
    QString username() const { return username_; }
    QString domain() const { return domain_; }
    QString usernamePlaceholder() const { return usernamePlaceholder_; }
    QString domainPlaceholder() const { return domainPlaceholder_; }
    /* Saves under way, each settled by its own outcome. */
    int pendingSaves() const { return pendingSaves_; }

Q_SIGNALS:
    void mapHiddenChanged();
    void usernameChanged();
    void domainChanged();
    void usernamePlaceholderChanged();
    void domainPlaceholderChanged();
    /* A save's outcome, after the model has taken it in. */
    void saveFinished(bool succeeded);

private:
    void handleSaveSuccess(const VelkUser& saved);
    void handleSaveFailure(const VelkUser& saved);
    /* The inputs' texts from the edited user, as a failed save leaves it. */
    void showEditedValues();
    QString generateTitle() const;
    void setMapHidden(bool hidden);
    void setUsername(const QString& text);
    void setDomain(const QString& text);
    void observePresence();

    VelkUser storedUser_;
    VelkUser user_;
    bool mapHidden_ = true;
    QString username_;
    QString domain_;
    QString usernamePlaceholder_;
    QString domainPlaceholder_;
    int pendingSaves_ = 0;
    // Lives as long as the model: notifications and save results from elsewhere check it.
    std::shared_ptr<UserDetailsViewModel*> alive_;
};

#endif
