#ifndef PTT_REPORT_ARCHIVE_H
#define PTT_REPORT_ARCHIVE_H

#include <QByteArray>
#include <QList>
#include <QString>

/* A ZIP archive whose entries are deflated at level 9 and encrypted with the traditional
 * PKWARE scheme, which every unzip reads with the password (written through libzip: Debian's
 * minizip writes such entries unreadable). */
class ReportArchive {
public:
    struct Entry {
        QString name;
        QByteArray data;
    };

    /* Writes the entries, dated now, to `path`, replacing a file of that name only once the
     * new archive is complete; readable by the owner only. False, with the reason in `error`
     * when given, when it can't be written. */
    static bool write(const QString& path, const QList<Entry>& entries, const QByteArray& password,
                      QString* error = nullptr);
};

#endif
