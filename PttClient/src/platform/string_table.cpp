/*
 * Loads key-to-text tables from JSON files and looks texts up. The load methods all end in
 * loadFiles(), which gathers the files into a local hash through readTable() and swaps it in only
 * when all of them have been read. lock_ guards texts_, so a lookup sees the old table or the new
 * one, never a mix.
 */
#include "string_table.h"

#include "app_resources.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

StringTable& StringTable::main()
{
    static StringTable table;
    return table;
}

static bool fail(QString* error, const QString& reason)
{
    if (error)
        *error = reason;
    return false;
}

// May leave entries in `loaded` when it fails partway; loadFiles() then discards the whole hash.
static bool readTable(const QString& path, QHash<QString, QString>* loaded, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("%1: %2").arg(path, file.errorString()));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(error, QStringLiteral("%1: %2 at offset %3").arg(path, parseError.errorString()).arg(parseError.offset));
    if (!document.isObject())
        return fail(error, QStringLiteral("%1: not an object of key and text").arg(path));

    const QJsonObject entries = document.object();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (!it.value().isString())
            return fail(error, QStringLiteral("%1: the text of \"%2\" is not a string").arg(path, it.key()));
        // insert() replaces the text of a key already there, which is what lets a later file win.
        loaded->insert(it.key(), it.value().toString());
    }
    return true;
}

bool StringTable::loadFile(const QString& path, QString* error)
{
    return loadFiles(QStringList{path}, error);
}

bool StringTable::loadFiles(const QStringList& paths, QString* error)
{
    QHash<QString, QString> loaded;
    for (const QString& path : paths) {
        if (!readTable(path, &loaded, error))
            return false;
    }
    // The files are read before the lock is taken, so lookups wait only for the swap. An empty
    // path list gets here too and empties the table.
    QWriteLocker locker(&lock_);
    texts_.swap(loaded);
    return true;
}

bool StringTable::loadApplicationTexts(QString* error)
{
    initApplicationResources();
    QStringList paths;
    // Sorting by name fixes which entry wins: when a.json and b.json both hold a key, the text
    // from b.json stays.
    for (const QString& name : QDir(":/strings").entryList(QStringList{"*.json"}, QDir::Files, QDir::Name))
        paths << ":/strings/" + name;
    return loadFiles(paths, error);
}

bool StringTable::hasText(const QString& key) const
{
    QReadLocker locker(&lock_);
    return texts_.contains(key);
}

QString StringTable::text(const QString& key) const
{
    QReadLocker locker(&lock_);
    return texts_.value(key, key);
}
