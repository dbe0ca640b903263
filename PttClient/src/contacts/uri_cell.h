#ifndef PTT_URI_CELL_H
#define PTT_URI_CELL_H

#include "callable_cell.h"

class QHBoxLayout;
class QCheckBox;
class QLabel;
class QToolButton;
class QVBoxLayout;

/* The row of one contact: its name (plain text, cut to the row's width at a whole
 * character), its icon, a call button that calls the contact or hangs up its call, and an
 * IM button that opens the conversation. Main thread. */
class UriCell : public CallableCell {
    Q_OBJECT
public:
    enum class CallAction { None, Call, Hangup };

    explicit UriCell(const QString& reuseIdentifier, QWidget* parent = nullptr);

    /* Shows the contact and wires the call button after the contact's call now. */
    void loadContentFrom(const VelkContact& contact);

    QLabel* name() const { return name_; }
    QLabel* icon() const { return icon_; }
    QToolButton* callButton() const { return callButton_; }
    QToolButton* imButton() const { return imButton_; }
    /* The named images the icon and the call button show now. */
    const QString& iconName() const { return iconName_; }
    const QString& callButtonImage() const { return callButtonImage_; }
    /* What one press of the call button does now. */
    CallAction callAction() const { return callAction_; }
    /* The tick of a list whose rows are picked several at a time: shown on every row while
     * picking, ticked on the picked ones; hidden again when the cell is reused. */
    QCheckBox* selectionMark() const { return selectionMark_; }
    void setSelectionMarkShown(bool shown);
    void setSelectionMarkTicked(bool ticked);
    void prepareForReuse() override;
    /* The whole display name, before it was cut to the row. */
    const QString& fullName() const { return fullName_; }

protected:
    void setIconName(const QString& name);
    virtual void sendText() = 0;
    void resizeEvent(QResizeEvent* event) override;
    /* Where subclasses put their own marks, between the name and the buttons. */
    QWidget* content() const { return content_; }
    void insertBeforeButtons(QWidget* widget);
    /* Adds a line under the name. */
    void addTextLine(QWidget* widget);

private:
    void setCallAction(CallAction action);
    void elideName();

    QWidget* content_ = nullptr;
    QHBoxLayout* row_ = nullptr;
    QVBoxLayout* texts_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* icon_ = nullptr;
    QCheckBox* selectionMark_ = nullptr;
    QToolButton* callButton_ = nullptr;
    QToolButton* imButton_ = nullptr;
    QString iconName_;
    QString callButtonImage_;
    QString fullName_;
    CallAction callAction_ = CallAction::None;
    QMetaObject::Connection callConnection_;
};

#endif
