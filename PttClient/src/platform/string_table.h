#ifndef PTT_STRING_TABLE_H
#define PTT_STRING_TABLE_H

#include <QHash>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

/* The application's texts by key. A key without an entry is its own text, so a missing
 * translation shows the key rather than nothing. Texts that take an argument hold Qt's
 * "%1" placeholder. Safe to read from any thread. */
class StringTable {
public:
    /* The application's main table. */
    static StringTable& main();

    /* Replaces the table with the JSON object of key -> text in the file. On error the
     * table is left as it was and the reason is put in `error` when given. */
    bool loadFile(const QString& path, QString* error = nullptr);
    /* The files' entries in one table, a later file's entry winning; all or nothing. */
    bool loadFiles(const QStringList& paths, QString* error = nullptr);
    /* The application's own texts: every table among its resources (":/strings/"). */
    bool loadApplicationTexts(QString* error = nullptr);
    /* Whether the key has an entry of its own. */
    bool hasText(const QString& key) const;
    /* The text of the key, or the key itself when it has none. */
    QString text(const QString& key) const;

private:
    mutable QReadWriteLock lock_;
    QHash<QString, QString> texts_;
};

/* The text of a key in the main table. */
inline QString localized(const QString& key)
{
    return StringTable::main().text(key);
}

#endif
