/*
 * Freezes a user's copy, name and location into a pin and turns it into the MapPin that the map
 * view draws. The position is converted once, at construction, while the picture is looked up from
 * the copied presence at each annotationView call.
 */
#include "user_map_pin.h"

#include <QHash>
#include <QIcon>

namespace {

constexpr double kMicroDegrees = 1000000.0;
constexpr int kPinWidth = 28;
constexpr int kPinHeight = 40;

/* Drawn once per image: a thousand pins would otherwise render the same picture a thousand
 * times on every reload. Pins are made on the main thread only. */
QImage presenceImage(const QString& name)
{
    static QHash<QString, QImage> drawn;
    auto it = drawn.find(name);
    if (it == drawn.end())
        it = drawn.insert(name, QIcon(":/images/" + name).pixmap(kPinWidth, kPinHeight).toImage());
    return *it;
}

} // namespace

UserMapPin::UserMapPin(const VelkUser& user)
    : user_(VelkUser::copyOf(user)), title_(QString::fromUtf8(user_.name()))
{
    // With an invalid location both fields stay 0; callers can test locationCoordinate themselves
    // beforehand.
    locationCoordinate(user_, &latitude_, &longitude_);
}

bool UserMapPin::locationCoordinate(const VelkUser& user, double* latitude, double* longitude)
{
    // The outputs are written only on success. Dividing by a double keeps the fraction: 52520000
    // becomes 52.52.
    const VelkPresenceLocation location = user.location();
    if (!location.isValid())
        return false;
    *latitude = location.latitude / kMicroDegrees;
    *longitude = location.longitude / kMicroDegrees;
    return true;
}

QString UserMapPin::presenceImageName(const VelkPresencePoc& presence)
{
    // Tested first, so a user who is both online and not to be disturbed gets "contact-dnd".
    if (presence.isDoNotDisturb())
        return "contact-dnd";
    if (presence.isOnline())
        return "contact-online";
    return "contact-offline";
}

MapPin UserMapPin::annotationView() const
{
    MapPin pin;
    pin.latitude = latitude_;
    pin.longitude = longitude_;
    pin.image = presenceImage(presenceImageName(user_.presence()));
    pin.title = title_;
    return pin;
}
