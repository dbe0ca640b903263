#ifndef PTT_CHAT_LIST_VIEW_H
#define PTT_CHAT_LIST_VIEW_H

#include <functional>
#include <vector>

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>

#include "chat_message.h"
#include "chat_message_actions.h"
#include "conversation_view_model.h"

#include <QLabel>

/* One row of the message list: the message and what the screen decided about it when the
 * list was loaded. The status line is read from the message at every paint. */
struct ChatRow {
    ChatMessagePtr message;
    ChatBubble bubble;
    QString textAboveBubble; // empty: none
    // Measured once per width.
    mutable int measuredWidth = -1;
    mutable QSize measuredSize;
};

/* The rows of the message list, replaced as a whole at every load (main thread). */
class ChatListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    void setRows(std::vector<ChatRow> rows);
    const ChatRow* rowAt(int row) const;
    /* Removes one row; false, and nothing removed, for a row outside the list. */
    bool removeRowAt(int row);
    /* One row more at the end; the rows held keep their measured sizes. */
    void appendRow(ChatRow row);
    /* The row's content replaced; false for a row outside the list. */
    bool replaceRow(int row, ChatRow content);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<ChatRow> rows_;
};

/* What one painted row is styled with by its chat message. */
class PaintedChatCell : public ChatMessageCell {
public:
    void setTextColor(const QColor& color) override { textColor = color; }
    void setLinkTextAttributes(const BaseChatMessage::LinkTextAttributes& attributes) override { link = attributes; }
    QWidget* mediaView() const override { return media; }

    QColor textColor = Qt::black;
    BaseChatMessage::LinkTextAttributes link;
    QWidget* media = nullptr;
    QString photoPlaceholder; // written where a photo without its picture is painted
};

/* Where the parts of one row sit, for painting and for taps. */
struct ChatRowLayout {
    QRect topLabel;
    QRect bubble;
    QRect content; // text or photo, inside the bubble
    // The width the text was measured in: painted in it from the content's corner, it takes
    // the lines measured (in the content's own width a word too long for a line would break
    // elsewhere).
    int textWidth = 0;
    QRect status;
    QSize size;
};

class ChatListView;

/* Paints a row: the sender above the bubble, the bubble with its text or photo on the
 * message's side, the status line below. */
class ChatBubbleDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kLabelHeight = 20; // above the bubble, and the status line below
    static constexpr int kMargin = 8;
    static constexpr int kPadding = 8;
    static constexpr int kPhotoSide = 200;

    explicit ChatBubbleDelegate(ChatListView* list);
    static ChatRowLayout layoutFor(const ChatRow& row, int width, const QFont& font);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    ChatListView* list_;
};

/* The chat component's message list: a list of painted rows that reports taps on a bubble
 * and elsewhere on a row, and deletes (the row's menu or the Delete key). The media view of
 * a photo is a real view, made when the photo is tapped, over the painted photo. */
class ChatListView : public QListView {
    Q_OBJECT
public:
    explicit ChatListView(QWidget* parent = nullptr);

    ChatListModel* chatModel() const { return model_; }
    void setRows(std::vector<ChatRow> rows);
    /* One message's row, without touching the others: appended after the last row, or in
     * place of the row at `row`; false when `row` is neither (nothing changed). */
    bool applyRow(int row, ChatRow content);
    /* The Call-ID of the row's message; empty outside the list. */
    QString callIdAt(int row) const;

    /* Asked for each row painted: the message's data (before it is shown) and its styling. */
    void setConfigureCell(std::function<void(int row, PaintedChatCell& cell)> configure) { configure_ = std::move(configure); }
    void configureCell(int row, PaintedChatCell& cell) const;

    /* Where the row's parts are, in the viewport; empty for a row outside the list. */
    ChatRowLayout rowLayout(int row) const;
    /* A view over the photo of the row, showing it; the one of the previous row is removed. */
    QWidget* mediaViewForRow(int row);
    QWidget* mediaView() const { return mediaView_.data(); }
    /* Whether the photo of the row is drawn by its media view rather than painted. */
    bool isPhotoCovered(int row) const;

    void scrollToNewest();
    /* The width rows are laid out for: the viewport's with its scroll bar, shown or not, so
     * that the bar coming or going does not measure every row again. */
    int rowWidth() const;

Q_SIGNALS:
    void bubbleTapped(int row);
    void cellTapped(int row, QPoint point);
    void deleteRequested(int row);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void placeMediaView();

    ChatListModel* model_;
    std::function<void(int, PaintedChatCell&)> configure_;
    QPointer<QLabel> mediaView_;
    QString mediaCallId_;
    int mediaRow_ = -1;
    QPoint pressedAt_;
};

#endif
