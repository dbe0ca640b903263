#ifndef VELK_PRESENCE_LOCATION_H
#define VELK_PRESENCE_LOCATION_H

#include <climits>
#include <cstdint>

/* One geographic fix: micro-degrees, metres of accuracy, seconds since the epoch. */
class VelkPresenceLocation {
public:
    VelkPresenceLocation() = default;
    VelkPresenceLocation(int32_t latitude, int32_t longitude, int32_t radius, int32_t time)
        : latitude(latitude), longitude(longitude), radius(radius), time(time) {}

    void reset() { *this = VelkPresenceLocation(); }
    bool isValid() const;
    /* Great-circle distance in whole metres; -1 when either location is invalid. */
    int distanceTo(const VelkPresenceLocation& other) const;
    bool isOlderThan(const VelkPresenceLocation& other) const { return time < other.time; }

    int32_t latitude = INT32_MIN;
    int32_t longitude = INT32_MIN;
    int32_t radius = 0;
    int32_t time = 0;
};

/* Heap locations handed in by the application; free ignores null. */
VelkPresenceLocation* velk_presence_location_new(int32_t latitude, int32_t longitude, int32_t radius, int32_t time);
void velk_presence_location_free(VelkPresenceLocation* location);

#endif
