#ifndef PTT_INCOMING_CALL_VIEW_MODEL_H
#define PTT_INCOMING_CALL_VIEW_MODEL_H

#include <QObject>
#include <QString>

#include "velk.h"

/* The three texts of the incoming-call screen, taken from the call once when made. */
class IncomingCallViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString callerName READ callerName NOTIFY callerNameChanged)
    Q_PROPERTY(QString callType READ callType NOTIFY callTypeChanged)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
public:
    explicit IncomingCallViewModel(const VelkCall& call, QObject* parent = nullptr);

    QString callerName() const { return callerName_; }
    QString callType() const { return callType_; }
    QString title() const { return title_; }

    /* Group-like calls name the user who calls after a lead-in; others the call's contact. */
    static QString callerNameOf(const VelkCall& call);

Q_SIGNALS:
    void callerNameChanged();
    void callTypeChanged();
    void titleChanged();

private:
    QString callerName_;
    QString callType_;
    QString title_;
};

#endif
