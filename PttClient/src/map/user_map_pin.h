#ifndef PTT_USER_MAP_PIN_H
#define PTT_USER_MAP_PIN_H

#include <QString>

#include "map_view.h"
#include "velk.h"

/* The pin of one user: where the user was when the pin was made and how the user's presence
 * looked then. A later change of the user changes nothing until a new pin replaces this one. */
class UserMapPin {
public:
    explicit UserMapPin(const VelkUser& user);

    /* The user's published location in degrees; false when it is not a valid location. */
    static bool locationCoordinate(const VelkUser& user, double* latitude, double* longitude);
    /* "contact-online", "contact-dnd" or "contact-offline". */
    static QString presenceImageName(const VelkPresencePoc& presence);

    const VelkUser& user() const { return user_; }
    QString uri() const { return QString::fromUtf8(user_.uri()); }
    const QString& title() const { return title_; }
    void setTitle(const QString& title) { title_ = title; }
    double latitude() const { return latitude_; }
    double longitude() const { return longitude_; }
    /* What the map view draws for this pin. */
    MapPin annotationView() const;

    /* Pins are the same pin when they are of the same user, wherever and however they are. */
    bool operator==(const UserMapPin& other) const { return uri() == other.uri(); }

private:
    VelkUser user_;
    QString title_;
    double latitude_ = 0;
    double longitude_ = 0;
};

#endif
