#ifndef VELK_PRESENCE_POC_H
#define VELK_PRESENCE_POC_H

#include <cstdint>

/* A user's PoC presence. Each field is 0, 1, or 2 for unknown:
 * willingness 0 open / 1 closed, basic status 0 open / 1 closed, barring 0 active / 1 not. */
class VelkPresencePoc {
public:
    enum Status { UNKNOWN = 0, OFFLINE = 1, DO_NOT_DISTURB = 2, ONLINE = 3 };

    VelkPresencePoc() = default;
    explicit VelkPresencePoc(int status) { fromStatus(status); }
    VelkPresencePoc(int32_t willingness, int32_t basic, int32_t barring)
        : willingness(willingness), basic(basic), barring(barring) {}

    bool isDoNotDisturb() const { return barring == 0 || willingness == 1; }
    bool isOffline() const { return basic == 1 && !isDoNotDisturb(); }
    bool isOnline() const { return basic == 0 && !isDoNotDisturb(); }
    bool isUnknown() const { return !isDoNotDisturb() && !isOffline() && !isOnline(); }
    bool isKnown() const { return !isUnknown(); }

    int toStatus() const
    {
        if (isDoNotDisturb())
            return DO_NOT_DISTURB;
        if (isOffline())
            return OFFLINE;
        if (isOnline())
            return ONLINE;
        return UNKNOWN;
    }

    /* Any code outside 0..3 leaves the fields as they are. */
    void fromStatus(int status)
    {
        switch (status) {
        case UNKNOWN: set(2, 2, 2); break;
        case OFFLINE: set(0, 1, 1); break;
        case DO_NOT_DISTURB: set(1, 0, 0); break;
        case ONLINE: set(0, 0, 1); break;
        default: break;
        }
    }

    bool operator==(const VelkPresencePoc& other) const
    {
        return willingness == other.willingness && basic == other.basic && barring == other.barring;
    }
    bool operator!=(const VelkPresencePoc& other) const { return !(*this == other); }
    /* Sorts the higher status first: online, do-not-disturb, offline, unknown. */
    bool operator<(const VelkPresencePoc& other) const { return toStatus() > other.toStatus(); }

    int32_t willingness = 2;
    int32_t basic = 2;
    int32_t barring = 2;

private:
    void set(int32_t w, int32_t s, int32_t b)
    {
        willingness = w;
        basic = s;
        barring = b;
    }
};

#endif
