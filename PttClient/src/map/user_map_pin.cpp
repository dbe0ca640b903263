#include "user_map_pin.h"

#include <QIcon>

namespace {

constexpr double kMicroDegrees = 1000000.0;
constexpr int kPinWidth = 28;
constexpr int kPinHeight = 40;

} // namespace

UserMapPin::UserMapPin(const VelkUser& user)
    : user_(VelkUser::copyOf(user)), title_(QString::fromUtf8(user_.name()))
{
    locationCoordinate(user_, &latitude_, &longitude_);
}

bool UserMapPin::locationCoordinate(const VelkUser& user, double* latitude, double* longitude)
{
    const VelkPresenceLocation location = user.location();
    if (!location.isValid())
        return false;
    *latitude = location.latitude / kMicroDegrees;
    *longitude = location.longitude / kMicroDegrees;
    return true;
}

QString UserMapPin::presenceImageName(const VelkPresencePoc& presence)
{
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
    const QIcon icon(":/images/" + presenceImageName(user_.presence()));
    pin.image = icon.pixmap(kPinWidth, kPinHeight).toImage();
    pin.title = title_;
    return pin;
}
