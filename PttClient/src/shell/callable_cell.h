#ifndef PTT_CALLABLE_CELL_H
#define PTT_CALLABLE_CELL_H

#include <QPointer>

#include "table_view.h"
#include "velk.h"

class QAbstractButton;

/* A row from which the user calls someone or hangs up: it keeps the call that hangup() ends
 * and the contact that call() calls. */
class CallableCell : public TableViewCell {
    Q_OBJECT
public:
    explicit CallableCell(const QString& reuseIdentifier, QWidget* parent = nullptr);

    /* Calls a copy of the kept contact and shows the calls tab. */
    void call();
    /* Hangs up a copy of the kept call (also one that has ended) and shows the calls tab. */
    void hangup();

    const VelkCall& managedCall() const { return managedCall_; }
    const VelkContact& managedContact() const { return managedContact_; }
    QObject* parentScreen() const { return parent_; }
    void setParentScreen(QObject* screen) { parent_ = screen; }
    QAbstractButton* hangupButton() const { return hangupButton_; }

protected:
    VelkCall managedCall_;
    VelkContact managedContact_;
    QPointer<QObject> parent_;
    QAbstractButton* hangupButton_ = nullptr;
};

#endif
