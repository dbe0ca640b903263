#include "utils.h"

#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QRegularExpression>

#include "string_table.h"
#include "velk_call.h"
#include "velk_sip_uri.h"

QString Utils::enumToString(const QString& enumName, int value)
{
    return localized(QStringLiteral("%1_%2").arg(enumName, QString::number(value)));
}

/* ---- SIP addresses ---- */

/* The host as the engine reads it from the same text, so that the route watched is the one
 * the engine connects over: parameters (";transport=tcp") and an IPv6 literal's brackets and
 * port are the URI parser's to take apart, not a cut at the first ":". */
static QString hostOfUri(const QString& text)
{
    const VelkSipUri uri(text.toUtf8().constData());
    if (uri.validate() != VelkSipUri::URI_OK)
        return QString();
    return QString::fromUtf8(uri.host());
}

QString Utils::hostnameFromSIPAddress(const QString& address)
{
    QString host = hostOfUri(address);
    // Without its scheme, a host (with or without a user part or a port) names the server all
    // the same.
    static const QRegularExpression sipScheme(QStringLiteral("^\\s*sips?:"), QRegularExpression::CaseInsensitiveOption);
    if (host.isEmpty() && !sipScheme.match(address).hasMatch())
        host = hostOfUri(QStringLiteral("sip:") + address.trimmed());
    return stringURICheckHostValidChars(host) ? host : QString("");
}

QString Utils::stringURIRemoveSIPPrefix(const QString& text)
{
    static const QString prefix = QStringLiteral("sip:");
    return text.startsWith(prefix, Qt::CaseSensitive) ? text.mid(prefix.size()) : text;
}

QString Utils::stringURIRemoveUsername(const QString& text)
{
    const int at = text.indexOf(QLatin1Char('@'));
    return at < 0 ? text : text.mid(at + 1);
}

QString Utils::stringURIRemovePort(const QString& text)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    return colon < 0 ? text : text.left(colon);
}

static bool isHostCharacter(QChar c)
{
    static const QString others = QStringLiteral("-._~!$&'()*+,;=:[]%");
    const ushort u = c.unicode();
    const bool asciiAlnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    return asciiAlnum || others.contains(c);
}

bool Utils::stringURICheckHostValidChars(const QString& text)
{
    for (QChar c : text)
        if (!isHostCharacter(c))
            return false;
    return true;
}

/* ---- dates ---- */

QString Utils::shortDateFromDateString(const QString& dateText)
{
    // The date and the time are read apart: the text has no year, and read as one local
    // date and time in some other year an hour skipped by a clock change would not exist.
    // Message dates are stamped with the hour unpadded ("9:05:09"), which "HH" would
    // reject; "H" takes both.
    static const QString separator = QStringLiteral(", ");
    const int split = dateText.indexOf(separator);
    if (split < 0)
        return QString("");
    const QLocale locale;
    // A leap year, so that February 29 is a date.
    const QDate date = locale.toDate(dateText.left(split) + QStringLiteral(" 2000"), QStringLiteral("MMM d yyyy"));
    const QTime time = locale.toTime(dateText.mid(split + separator.size()), QStringLiteral("H:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return QString("");
    return locale.toString(date, QStringLiteral("MMM d"));
}

QString Utils::elapsedTimeText(qint64 startTime, qint64 now)
{
    // A start after now (the clock was set back) shows no time rather than a wrapped one.
    const unsigned long elapsed = now > startTime ? static_cast<unsigned long>(now - startTime) : 0;
    return QString::asprintf("%lu:%02lu:%02lu", elapsed / 3600, (elapsed / 60) % 60, elapsed % 60);
}

/* ---- calls ---- */

QString Utils::contactDisplayName(const VelkContact& contact)
{
    const QString name = QString::fromUtf8(contact.name());
    if (!name.isEmpty())
        return name;
    const QString uri = QString::fromUtf8(contact.uri());
    if (uri.isEmpty())
        return QString("");
    const QString user = QString::fromUtf8(VelkSipUri(contact.uri()).user());
    return user.isEmpty() ? stringURIRemoveSIPPrefix(uri) : user;
}

QString Utils::callNameText(const VelkCall& call)
{
    if (call.type() == VELK_CALL_TYPE_ADHOC)
        return localized(QStringLiteral("CallName_One2Many"));
    return contactDisplayName(call.contact());
}

int Utils::shownCallType(const VelkCall& call)
{
    if (call.type() == VELK_CALL_TYPE_UNKNOWN && call.isIncoming())
        return VELK_CALL_TYPE_ONE_TO_ONE;
    return call.type();
}

QString Utils::callTypeText(const VelkCall& call)
{
    const int type = shownCallType(call);
    if (type == VELK_CALL_TYPE_ONE_TO_MANY_TO_ONE)
        return localized(QStringLiteral("Group_OneManyOne"));
    return enumToString(QStringLiteral("VelkCallType"), type);
}

static QString talkerName(const VelkCall& call)
{
    const QString name = QString::fromUtf8(call.talker().name());
    // An unknown talker has no name; "(null)" is what a missing name was once stored as.
    return name.isEmpty() || name == QLatin1String("(null)") ? QStringLiteral("Unknown") : name;
}

QString Utils::callStatusText(const VelkCall& call)
{
    const int state = call.state();
    switch (state) {
    case VELK_CALL_STATE_CALLING:
    case VELK_CALL_STATE_EARLY_OUTGOING:
    case VELK_CALL_STATE_CONNECTED:
    case VELK_CALL_STATE_FLOOR_GRANTED:
    case VELK_CALL_STATE_FLOOR_IDLE:
        return enumToString(QStringLiteral("VelkCallState"), state);
    case VELK_CALL_STATE_FLOOR_TAKEN: {
        const QString format = enumToString(QStringLiteral("VelkCallState"), state);
        // A missing text is its key, which has no place for the name.
        return format.contains(QLatin1String("%1")) ? format.arg(talkerName(call)) : format;
    }
    case VELK_CALL_STATE_FLOOR_DENIED:
    case VELK_CALL_STATE_FLOOR_REVOKED:
        return enumToString(QStringLiteral("VelkCallStateReason"), call.stateReason());
    default:
        return QString("");
    }
}

/* ---- labels ---- */

/* Names come from peers and servers: a label must never read them as rich text. */
static void setPlainText(QLabel* label, const QString& text)
{
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

void Utils::loadCallNameUILabel(QLabel* label, const VelkCall& call)
{
    if (label)
        setPlainText(label, callNameText(call));
}

void Utils::loadCallTypeUILabel(QLabel* label, const VelkCall& call)
{
    if (!label)
        return;
    setPlainText(label, callTypeText(call));
    label->setVisible(true);
}

void Utils::loadElapsedTimeUILabel(QLabel* label, qint64 startTime)
{
    if (label)
        setPlainText(label, elapsedTimeText(startTime, QDateTime::currentSecsSinceEpoch()));
}

void Utils::loadStatusUILabel(QLabel* label, const VelkCall& call)
{
    if (label)
        setPlainText(label, callStatusText(call));
}
