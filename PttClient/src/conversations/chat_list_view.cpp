#include "chat_list_view.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>

#include "string_table.h"

namespace {

const int kTapSlop = 4;
const qreal kBubbleRadius = 12.0;
const qreal kBubbleWidthShare = 0.7;

QString callIdOf(const ChatMessagePtr& message)
{
    return message ? QString::fromUtf8(message->velkMessage().callId()) : QString();
}

/* The room a plain text takes in a bubble, from a table of the font's character advances;
 * an invalid size when the text is not plain enough to be sure of. A long conversation's rows
 * are all measured when it opens, and a layout of each text would cost most of that. The
 * list's font is not shaped (no kerning), so a line's width is the sum of its characters'
 * advances, up to rounding: no line is broken where that rounding could decide, and the
 * width is rounded up by a pixel, so that the text painted in it wraps as measured.
 * - One line: printable Latin-1 text that fits.
 * - Lines: letters and digits in words with one space between them, where the only break
 *   opportunities are the spaces, filled word by word as the layout does. */
class PlainTextMeasure {
public:
    static constexpr qreal kRoundingRoom = 2.0;

    QSize size(const QString& text, int maxWidth, const QFont& font)
    {
        if (text.isEmpty() || font.styleStrategy() != QFont::PreferNoShaping)
            return QSize();
        use(font);
        std::vector<qreal> words; // the widths of the words between single spaces
        qreal word = 0, whole = 0;
        bool wrappable = true;
        QChar previous;
        for (const QChar c : text) {
            const qreal width = advance(c);
            if (width < 0)
                return QSize(); // line breaks, controls, soft hyphens and other scripts are laid out
            whole += width;
            if (c == ' ') {
                wrappable = wrappable && !previous.isNull() && previous != ' ';
                words.push_back(word);
                word = 0;
            } else {
                wrappable = wrappable && c.isLetterOrNumber() && c.unicode() < 0x80;
                word += width;
            }
            previous = c;
        }
        words.push_back(word);
        if (whole <= maxWidth - kRoundingRoom)
            return linesSize(whole, 1);
        if (!wrappable || previous == ' ')
            return QSize();
        return wrapped(words, maxWidth);
    }

private:
    void use(const QFont& font)
    {
        if (!advances_.empty() && font_ == font)
            return;
        font_ = font;
        metrics_ = std::make_unique<QFontMetricsF>(font);
        advances_.assign(256, kUnknown);
        const QFontMetrics whole(font);
        lineHeight_ = whole.height();
        lineSpacing_ = whole.lineSpacing();
    }

    qreal advance(QChar c)
    {
        const ushort code = c.unicode();
        if (code < 0x20 || (code >= 0x7F && code < 0xA0) || code == 0xAD || code > 0xFF)
            return -1;
        qreal& known = advances_[code];
        if (known == kUnknown)
            known = metrics_->horizontalAdvance(c);
        return known;
    }

    QSize wrapped(const std::vector<qreal>& words, int maxWidth)
    {
        const qreal space = advance(QChar(' '));
        qreal line = 0, widest = 0;
        int lines = 1;
        for (size_t i = 0; i < words.size(); ++i) {
            if (words[i] > maxWidth - kRoundingRoom)
                return QSize(); // a word longer than the line is broken by rules of its own
            if (i == 0) {
                line = words[i];
                continue;
            }
            const qreal extended = line + space + words[i];
            if (std::abs(extended - maxWidth) < kRoundingRoom)
                return QSize(); // too close to tell
            if (extended < maxWidth) {
                line = extended;
            } else {
                widest = std::max(widest, line);
                line = words[i];
                ++lines;
            }
        }
        return linesSize(std::max(widest, line), lines);
    }

    QSize linesSize(qreal widest, int lines) const
    {
        return QSize(int(std::ceil(widest)) + 1, lineHeight_ + (lines - 1) * lineSpacing_);
    }

    static constexpr qreal kUnknown = -2.0;
    QFont font_;
    std::unique_ptr<QFontMetricsF> metrics_;
    std::vector<qreal> advances_; // of U+0000 to U+00FF
    int lineHeight_ = 0;
    int lineSpacing_ = 0;
};

/* Main thread: the list's rows are measured there. */
PlainTextMeasure& plainTextMeasure()
{
    static PlainTextMeasure measure;
    return measure;
}

QSize photoSize(const QImage& photo)
{
    const int side = ChatBubbleDelegate::kPhotoSide;
    if (photo.isNull())
        return QSize(side, side * 3 / 4);
    return photo.size().scaled(QSize(side, side), Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

} // namespace

void ChatListModel::setRows(std::vector<ChatRow> rows)
{
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

const ChatRow* ChatListModel::rowAt(int row) const
{
    if (row < 0 || row >= int(rows_.size()))
        return nullptr;
    return &rows_[size_t(row)];
}

bool ChatListModel::removeRowAt(int row)
{
    if (row < 0 || row >= int(rows_.size()))
        return false;
    beginRemoveRows(QModelIndex(), row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
    return true;
}

void ChatListModel::appendRow(ChatRow row)
{
    const int at = int(rows_.size());
    beginInsertRows(QModelIndex(), at, at);
    rows_.push_back(std::move(row));
    endInsertRows();
}

bool ChatListModel::replaceRow(int row, ChatRow content)
{
    if (row < 0 || row >= int(rows_.size()))
        return false;
    rows_[size_t(row)] = std::move(content);
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed);
    return true;
}

int ChatListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const
{
    const ChatRow* row = rowAt(index.row());
    if (!row || role != Qt::DisplayRole)
        return QVariant();
    return row->message->text();
}

ChatBubbleDelegate::ChatBubbleDelegate(ChatListView* list) : QStyledItemDelegate(list), list_(list) {}

ChatRowLayout ChatBubbleDelegate::layoutFor(const ChatRow& row, int width, const QFont& font)
{
    ChatRowLayout layout;
    int y = kMargin / 2;
    if (!row.textAboveBubble.isEmpty()) {
        layout.topLabel = QRect(kMargin, y, width - 2 * kMargin, kLabelHeight);
        y += kLabelHeight;
    }
    const int maxBubble = std::max(60, int(width * kBubbleWidthShare));
    QSize content;
    if (row.message->isMedia()) {
        content = photoSize(row.message->photo());
    } else {
        const int textWidth = maxBubble - 2 * kPadding;
        content = plainTextMeasure().size(row.message->text(), textWidth, font);
        if (!content.isValid())
            content = QFontMetrics(font).boundingRect(QRect(0, 0, textWidth, INT_MAX), Qt::TextWordWrap,
                                                      row.message->text()).size();
        layout.textWidth = textWidth;
        content.setWidth(std::max(content.width(), 8));
    }
    const QSize bubble = content + QSize(2 * kPadding, 2 * kPadding);
    const int x = row.bubble.outgoing ? width - kMargin - bubble.width() : kMargin;
    layout.bubble = QRect(QPoint(x, y), bubble);
    layout.content = QRect(QPoint(x + kPadding, y + kPadding), content);
    y += bubble.height();
    layout.status = QRect(kMargin, y, width - 2 * kMargin, kLabelHeight);
    y += kLabelHeight + kMargin / 2;
    layout.size = QSize(width, y);
    return layout;
}

QSize ChatBubbleDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const ChatRow* row = list_->chatModel()->rowAt(index.row());
    if (!row)
        return QSize();
    const int width = list_->rowWidth();
    if (row->measuredWidth != width) {
        row->measuredSize = layoutFor(*row, width, option.font).size;
        row->measuredWidth = width;
    }
    return row->measuredSize;
}

void ChatBubbleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const ChatRow* row = list_->chatModel()->rowAt(index.row());
    if (!row)
        return;
    PaintedChatCell cell;
    list_->configureCell(index.row(), cell);
    const ChatRowLayout layout = layoutFor(*row, option.rect.width(), option.font);
    painter->save();
    painter->translate(option.rect.topLeft());
    painter->setRenderHint(QPainter::Antialiasing);
    if (!layout.topLabel.isNull()) {
        painter->setPen(Qt::lightGray);
        painter->drawText(layout.topLabel, Qt::AlignLeft | Qt::AlignVCenter, row->textAboveBubble);
    }
    QPainterPath bubble;
    bubble.addRoundedRect(layout.bubble, kBubbleRadius, kBubbleRadius);
    painter->fillPath(bubble, row->bubble.color);
    if (row->message->isMedia()) {
        if (!list_->isPhotoCovered(index.row())) {
            if (row->message->photo().isNull()) {
                painter->fillRect(layout.content, QColor(255, 255, 255, 90));
                painter->setPen(Qt::white);
                painter->drawText(layout.content.adjusted(kPadding, kPadding, -kPadding, -kPadding),
                                  Qt::AlignCenter | Qt::TextWordWrap, cell.photoPlaceholder);
            } else {
                painter->drawImage(layout.content, row->message->photo());
            }
        }
    } else {
        painter->setPen(cell.textColor);
        painter->drawText(QRect(layout.content.topLeft(), QSize(layout.textWidth, layout.content.height())),
                          Qt::TextWordWrap, row->message->text());
    }
    const BaseChatMessage::StatusLine status = row->message->statusLine();
    painter->setPen(status.color);
    painter->drawText(layout.status, (row->bubble.outgoing ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
                      status.text);
    painter->restore();
}

ChatListView::ChatListView(QWidget* parent) : QListView(parent), model_(new ChatListModel(this))
{
    setObjectName("chatMessageList");
    setModel(model_);
    setItemDelegate(new ChatBubbleDelegate(this));
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setResizeMode(QListView::Adjust);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setStyleSheet("QListView { background: transparent; }");
    viewport()->setAutoFillBackground(false);
    QFont shaped = font();
    shaped.setStyleStrategy(QFont::PreferNoShaping);
    setFont(shaped);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int last) {
        if (mediaRow_ < first)
            return;
        if (mediaRow_ <= last) { // its photo went with the row
            if (mediaView_)
                delete mediaView_.data();
            mediaRow_ = -1;
            return;
        }
        mediaRow_ -= last - first + 1;
        placeMediaView();
    });
}

int ChatListView::rowWidth() const
{
    int width = viewport()->width();
    if (!verticalScrollBar()->isVisible())
        width -= style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    return std::max(width, 1);
}

void ChatListView::setRows(std::vector<ChatRow> rows)
{
    model_->setRows(std::move(rows));
    // The tapped photo's view follows its message, if it is still in the list.
    mediaRow_ = -1;
    for (int i = 0; mediaView_ && i < model_->rowCount(); ++i) {
        if (callIdOf(model_->rowAt(i)->message) == mediaCallId_) {
            mediaRow_ = i;
            break;
        }
    }
    if (mediaView_ && mediaRow_ < 0)
        delete mediaView_.data();
    placeMediaView();
}

bool ChatListView::applyRow(int row, ChatRow content)
{
    if (row == model_->rowCount()) {
        model_->appendRow(std::move(content));
        return true;
    }
    if (!model_->replaceRow(row, std::move(content)))
        return false;
    Q_EMIT itemDelegate()->sizeHintChanged(model_->index(row)); // measured anew
    placeMediaView();
    return true;
}

QString ChatListView::callIdAt(int row) const
{
    const ChatRow* chatRow = model_->rowAt(row);
    return chatRow ? callIdOf(chatRow->message) : QString();
}

void ChatListView::configureCell(int row, PaintedChatCell& cell) const
{
    if (row == mediaRow_)
        cell.media = mediaView_;
    if (configure_)
        configure_(row, cell);
}

ChatRowLayout ChatListView::rowLayout(int row) const
{
    const ChatRow* chatRow = model_->rowAt(row);
    if (!chatRow)
        return ChatRowLayout();
    const QRect rect = visualRect(model_->index(row));
    ChatRowLayout layout = ChatBubbleDelegate::layoutFor(*chatRow, rect.width(), font());
    layout.topLabel.translate(rect.topLeft());
    layout.bubble.translate(rect.topLeft());
    layout.content.translate(rect.topLeft());
    layout.status.translate(rect.topLeft());
    return layout;
}

QWidget* ChatListView::mediaViewForRow(int row)
{
    const ChatRow* chatRow = model_->rowAt(row);
    if (!chatRow || !chatRow->message->isMedia())
        return nullptr;
    if (!mediaView_) {
        mediaView_ = new QLabel(viewport());
        mediaView_->setObjectName("chatMediaView");
        mediaView_->setScaledContents(true);
        mediaView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    mediaRow_ = row;
    mediaCallId_ = callIdOf(chatRow->message);
    mediaView_->setPixmap(QPixmap::fromImage(chatRow->message->photo()));
    placeMediaView();
    mediaView_->show();
    viewport()->update();
    return mediaView_;
}

bool ChatListView::isPhotoCovered(int row) const
{
    return mediaView_ && row == mediaRow_;
}

void ChatListView::placeMediaView()
{
    if (!mediaView_ || mediaRow_ < 0)
        return;
    mediaView_->setGeometry(rowLayout(mediaRow_).content);
}

void ChatListView::scrollToNewest()
{
    scrollToBottom();
    placeMediaView();
}

void ChatListView::mousePressEvent(QMouseEvent* event)
{
    pressedAt_ = event->pos();
    QListView::mousePressEvent(event);
}

void ChatListView::mouseReleaseEvent(QMouseEvent* event)
{
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || (event->pos() - pressedAt_).manhattanLength() > kTapSlop)
        return;
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    if (rowLayout(index.row()).bubble.contains(event->pos()))
        Q_EMIT bubbleTapped(index.row());
    else
        Q_EMIT cellTapped(index.row(), event->pos());
}

void ChatListView::contextMenuEvent(QContextMenuEvent* event)
{
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid())
        return;
    QMenu menu(this);
    menu.setObjectName("chatRowMenu");
    const int row = index.row();
    menu.addAction(localized("MessagesViewer_Delete"), this, [this, row] { Q_EMIT deleteRequested(row); });
    menu.exec(event->globalPos());
}

void ChatListView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete && currentIndex().isValid()) {
        Q_EMIT deleteRequested(currentIndex().row());
        return;
    }
    QListView::keyPressEvent(event);
}

void ChatListView::resizeEvent(QResizeEvent* event)
{
    QListView::resizeEvent(event);
    placeMediaView();
}

void ChatListView::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    placeMediaView();
}
