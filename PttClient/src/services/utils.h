#ifndef PTT_UTILS_H
#define PTT_UTILS_H

#include <QString>

class QLabel;
class VelkCall;
class VelkContact;

/* Display texts of engine values and the SIP address helpers. Class operations only; the
 * label operations run on the main thread, the rest on any thread. */
class Utils {
public:
    Utils() = delete;

    /* The text of value `value` of the engine enumeration `enumName`, by the key
     * "<enumName>_<value>". */
    static QString enumToString(const QString& enumName, int value);

    /* The host of a SIP address as the engine's URI parser reads it (no scheme, user part,
     * port or parameters; an IPv6 literal without its brackets), a text without the scheme
     * read as if it had "sip:"; the empty text when there is none or it holds a character
     * that a URL host may not. */
    static QString hostnameFromSIPAddress(const QString& address);
    static QString stringURIRemoveSIPPrefix(const QString& text);
    static QString stringURIRemoveUsername(const QString& text);
    static QString stringURIRemovePort(const QString& text);
    /* RFC 3986 host characters: unreserved, sub-delims, ":", "[", "]" and "%". */
    static bool stringURICheckHostValidChars(const QString& text);

    /* "MMM d, H:mm:ss" (the hour padded or not) to "MMM d" in the current locale; empty
     * when the text does not parse. */
    static QString shortDateFromDateString(const QString& dateText);

    /* The name a contact goes by on the screens and notices: its display name, else the user
     * part of its address (a SIP client may send no display name), else the address. */
    static QString contactDisplayName(const VelkContact& contact);
    static QString callNameText(const VelkCall& call);
    /* The type the screens name a call by: an incoming call without a PoC session type is an
     * ordinary call of a SIP client to the user alone, a private call to the user, where the
     * engine's type for it says only that it is unknown. */
    static int shownCallType(const VelkCall& call);
    static QString callTypeText(const VelkCall& call);
    static QString callStatusText(const VelkCall& call);
    /* "h:mm:ss" of the seconds from `startTime` to `now` (seconds since the epoch); hours
     * are not wrapped at a day. */
    static QString elapsedTimeText(qint64 startTime, qint64 now);

    static void loadCallNameUILabel(QLabel* label, const VelkCall& call);
    static void loadCallTypeUILabel(QLabel* label, const VelkCall& call);
    static void loadElapsedTimeUILabel(QLabel* label, qint64 startTime);
    static void loadStatusUILabel(QLabel* label, const VelkCall& call);
};

#endif
