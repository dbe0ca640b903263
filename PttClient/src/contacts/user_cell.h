#ifndef PTT_USER_CELL_H
#define PTT_USER_CELL_H

#include "uri_cell.h"

/* The row of a user: the presence icon and, while the user's location is valid, a location
 * mark. The IM button opens the conversation with the user. */
class UserCell : public UriCell {
    Q_OBJECT
public:
    explicit UserCell(QWidget* parent = nullptr);

    void loadContentFromUser(const VelkUser& user);
    /* Whether the engine's local contact list holds a user with this row's URI. */
    bool isInContactList() const;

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
