#ifndef PTT_CHAT_COMPOSER_H
#define PTT_CHAT_COMPOSER_H

#include <functional>

#include <QDateTime>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QMimeData;
#include <QPushButton>
#include <QToolButton>

/* The composer's text view: a placeholder, a hook asked before anything is pasted, and the
 * desktop's keys: Enter (Return or the keypad's) asks to send, Shift+Enter starts a new line. */
class ComposerTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    /* Answers whether the content may be pasted as text. */
    using PasteHook = std::function<bool(const QMimeData& source)>;

    explicit ComposerTextView(QWidget* parent = nullptr);
    void setPasteHook(PasteHook hook) { pasteHook_ = std::move(hook); }

Q_SIGNALS:
    /* Enter was pressed in an editable view. */
    void sendRequested();

protected:
    bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    PasteHook pasteHook_;
};

/* The composer toolbar of the chat component: attach on the left, the text view, and a send
 * button on the right that is enabled while the text view holds more than blanks; Enter in
 * the text view presses it when it is enabled. */
class ChatComposer : public QWidget {
    Q_OBJECT
public:
    explicit ChatComposer(QWidget* parent = nullptr);

    ComposerTextView* textView() const { return textView_; }
    /* Null once removed. */
    QToolButton* leftButton() const { return leftButton_; }
    void removeLeftButton();
    QPushButton* rightButton() const { return rightButton_; }
    /* Replaces the right button (taken); its presses are reported as before. */
    void setRightButton(QPushButton* button);
    void setRightButtonWidth(int width);
    int rightButtonWidth() const;
    /* The component's own placeholder ("new_message"). */
    static QString defaultPlaceholder();

    void setSender(const QString& senderId, const QString& displayName);
    /* Empties the text view and resets the right button. */
    void finishSending();
    /* Whether the text is something to send: not empty and not only blanks. */
    static bool isSendable(const QString& text);

Q_SIGNALS:
    void leftButtonPressed();
    void rightButtonPressed(const QString& text, const QString& senderId, const QString& displayName,
                            const QDateTime& date);

private:
    void updateRightButton();

    QHBoxLayout* layout_;
    QPointer<QToolButton> leftButton_;
    QPointer<QPushButton> rightButton_;
    ComposerTextView* textView_;
    QString senderId_;
    QString displayName_;
};

#endif
