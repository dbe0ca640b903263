#ifndef PTT_DEVICE_IDENTIFIER_H
#define PTT_DEVICE_IDENTIFIER_H

#include <QString>

/* A random identifier of this installation, made once and kept in the user's configuration
 * folder (owner-only), so that the server sees the same instance across starts. It is never
 * derived from the machine: two users of one machine are two devices. */
class DeviceIdentifier {
public:
    DeviceIdentifier() = delete;

    /* 32 lower-case hexadecimal digits. Made and stored at the first call; a stored value
     * that is not of that form is replaced. Empty only when nothing could be stored. */
    static QString identifier();
    /* Where it is kept. */
    static QString filePath();
};

#endif
