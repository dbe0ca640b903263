#ifndef PTT_MAIL_COMPOSER_H
#define PTT_MAIL_COMPOSER_H

#include <QObject>
#include <QString>
#include <QStringList>

/* The desktop's mail program, reached through xdg-email: a new mail with recipients, a
 * subject and an attachment, which the user finishes and sends there. The arguments go to
 * xdg-email as a list, never through a shell. Main thread. */
class MailComposer : public QObject {
    Q_OBJECT
public:
    struct Mail {
        QStringList recipients;
        QString subject;
        QString attachment; // a file path
    };

    /* Whether a mail program is set: xdg-email is installed and either $MAILER names a
     * program or a handler of "mailto:" links is set (xdg-mime) whose desktop file exists. */
    static bool canSendMail();

    explicit MailComposer(QObject* parent = nullptr);

    /* Starts xdg-email with the mail. False when it could not be started (then `failed`
     * follows too). The mail program stays open when this object or the program goes. */
    bool compose(const Mail& mail);
    /* xdg-email's arguments for a mail. */
    static QStringList argumentsFor(const Mail& mail);

Q_SIGNALS:
    /* xdg-email handed the mail to the mail program. */
    void handedOver();
    /* It did not: no mail program after all (exit code 3), or another failure. */
    void failed(int exitCode);
};

#endif
