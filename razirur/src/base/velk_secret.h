#ifndef VELK_SECRET_H
#define VELK_SECRET_H

#include <QByteArray>
#include <QString>

/* Protection of secrets kept in the settings file. The protected form is a marked byte string
 * that stands in the file in place of the clear text: either a reference to the desktop's secret
 * service, when a session bus offers one, or the secret sealed with AES-256-GCM under a per-user
 * key kept in a file of its own (mode 0600, outside the settings file).
 *
 * `label` names the secret (the setting's name); it is bound into the sealed form, so a value
 * moved to another key does not open. `scope` (the settings file's absolute path) tells the
 * secrets of two settings files apart in the secret service. No function logs a secret. */
namespace VelkSecret {

/* Whether a stored value is in one of the protected forms (rather than legacy clear text). */
bool isProtected(const QByteArray& stored);

/* Protects `clear`; false (logged, without the secret) when no protection is available. */
bool protect(const QByteArray& label, const QByteArray& clear, const QString& scope, QByteArray* stored);

/* Opens a protected value; false (logged) when it cannot be opened. */
bool unprotect(const QByteArray& label, const QByteArray& stored, const QString& scope, QByteArray* clear);

/* Forgets what the secret service holds for a label, when it holds anything; used when a secret
 * is replaced by an empty value. */
void forget(const QByteArray& label, const QString& scope);

/* The per-user key file: $VELK_SECRET_KEY_FILE, else "quorin/razirur.key" in the user's
 * configuration directory. */
QString keyFilePath();

} // namespace VelkSecret

#endif
