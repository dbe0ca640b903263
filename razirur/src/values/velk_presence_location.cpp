#include "velk_presence_location.h"

#include <algorithm>
#include <cmath>

namespace {
const double kEarthRadiusMetres = 6371000.0;
const double kRadiansPerDegree = 0.017453292519943295;
const double kMicroDegrees = 1000000.0;

double sinSquared(double x)
{
    double s = std::sin(x);
    return s * s;
}
}

bool VelkPresenceLocation::isValid() const
{
    return latitude >= -90000000 && latitude <= 90000000 && longitude >= -180000000 &&
           longitude <= 180000000 && radius >= 0;
}

int VelkPresenceLocation::distanceTo(const VelkPresenceLocation& other) const
{
    if (!isValid() || !other.isValid())
        return -1;
    double phi1 = latitude / kMicroDegrees * kRadiansPerDegree;
    double phi2 = other.latitude / kMicroDegrees * kRadiansPerDegree;
    double deltaPhi = (double(other.latitude) - latitude) / kMicroDegrees * kRadiansPerDegree;
    double deltaLambda = (double(other.longitude) - longitude) / kMicroDegrees * kRadiansPerDegree;
    double a = sinSquared(deltaPhi / 2) + std::cos(phi1) * std::cos(phi2) * sinSquared(deltaLambda / 2);
    // Rounding can take it a hair past 1 near the antipodes, where the square root of 1 - a
    // would be NaN and its conversion to int undefined.
    a = std::min(std::max(a, 0.0), 1.0);
    return static_cast<int>(2 * std::atan2(std::sqrt(a), std::sqrt(1 - a)) * kEarthRadiusMetres);
}

VelkPresenceLocation* velk_presence_location_new(int32_t latitude, int32_t longitude, int32_t radius, int32_t time)
{
    return new VelkPresenceLocation(latitude, longitude, radius, time);
}

void velk_presence_location_free(VelkPresenceLocation* location)
{
    delete location;
}
