#ifndef PTT_USER_CELL_H
#define PTT_USER_CELL_H

#include <QByteArray>
#include <QSet>

#include "uri_cell.h"

/* The row of a user: the presence icon and, while the user's location is valid, a location
 * mark. The IM button opens the conversation with the user. */
class UserCell : public UriCell {
    Q_OBJECT
public:
    explicit UserCell(QWidget* parent = nullptr);

    /* `localUris`: the URIs of the engine's local contact list as the data source last read
     * it, so that a long list does not search the engine's list for every row loaded; without
     * it the engine's list is asked. */
    void loadContentFromUser(const VelkUser& user, const QSet<QByteArray>* localUris = nullptr);
    /* Whether the engine's local contact list holds a user with this row's URI. */
    bool isInContactList() const;
    /* The URIs of the engine's local contact list now (empty without the program's engine). */
    static QSet<QByteArray> localUserUris();

    const VelkUser& user() const { return user_; }
    QLabel* locationIcon() const { return locationIcon_; }
    QWidget* cellView() const { return content(); }

    /* The presence image of a user: online, do-not-disturb, else offline for a known contact
     * and unknown for anyone else. */
    static QString presenceImageName(const VelkPresencePoc& presence, bool inContactList);

protected:
    void sendText() override;

private:
    VelkUser user_;
    QLabel* locationIcon_ = nullptr;
};

#endif
