#include "table_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

namespace {

const QColor kHighlightColor(255, 255, 255, 40);

} // namespace

TableViewCell::TableViewCell(const QString& reuseIdentifier, QWidget* parent)
    : QWidget(parent), reuseIdentifier_(reuseIdentifier)
{
}

TableViewCell::~TableViewCell() = default;

QObject* TableViewCell::reuseScope()
{
    if (!reuseScope_)
        reuseScope_ = new QObject(this);
    return reuseScope_;
}

void TableViewCell::prepareForReuse()
{
    delete reuseScope_.data();
    setHighlighted(false);
    setSelected(false);
    pressed_ = false;
}

void TableViewCell::setHighlighted(bool highlighted)
{
    if (highlighted == highlighted_)
        return;
    highlighted_ = highlighted;
    update();
}

void TableViewCell::setSelected(bool selected)
{
    if (selected == selected_)
        return;
    selected_ = selected;
    update();
}

void TableViewCell::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !table_) {
        QWidget::mousePressEvent(event);
        return;
    }
    pressed_ = true;
    table_->cellPressed(this, true);
    event->accept();
}

void TableViewCell::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !pressed_ || !table_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    pressed_ = false;
    event->accept();
    if (rect().contains(event->pos()))
        table_->cellClicked(this);
    else
        table_->cellPressed(this, false);
}

void TableViewCell::paintEvent(QPaintEvent*)
{
    if (!highlighted_ && !selected_)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), kHighlightColor);
}

TableView::TableView(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(20);
}

TableView::~TableView()
{
    // Cells and headers are children of the viewport; let them go before the data source,
    // which may already be half destroyed when its owner deletes this table.
    for (auto& entry : visible_)
        delete entry.second;
    for (auto& pool : reusable_)
        qDeleteAll(pool);
}

void TableView::setDataSource(TableViewDataSource* dataSource)
{
    dataSource_ = dataSource;
    reloadData();
}

void TableView::setDelegate(TableViewDelegate* delegate)
{
    delegate_ = delegate;
    reloadData();
}

void TableView::reloadData()
{
    for (auto& entry : std::map<IndexPath, TableViewCell*>(visible_))
        enqueue(entry.second);
    visible_.clear();
    for (auto& entry : headers_) {
        entry.second->hide();
        entry.second->deleteLater();
    }
    headers_.clear();
    selected_ = IndexPath();
    layoutValid_ = false;
    computeLayout();
    updateScrollBar();
    layoutVisible();
}

TableViewCell* TableView::dequeueReusableCell(const QString& reuseIdentifier)
{
    auto it = reusable_.find(reuseIdentifier);
    if (it == reusable_.end() || it->isEmpty())
        return nullptr;
    return it->takeLast();
}

int TableView::numberOfRows(int section) const
{
    return section >= 0 && section < sections_.size() ? sections_[section].rowHeights.size() : 0;
}

QRect TableView::rectForRow(const IndexPath& indexPath) const
{
    if (indexPath.section < 0 || indexPath.section >= sections_.size())
        return QRect();
    const Section& section = sections_[indexPath.section];
    if (indexPath.row < 0 || indexPath.row >= section.rowHeights.size())
        return QRect();
    return QRect(0, section.rowTops[indexPath.row], viewport()->width(), section.rowHeights[indexPath.row]);
}

QRect TableView::rectForHeader(int section) const
{
    if (section < 0 || section >= sections_.size())
        return QRect();
    return QRect(0, sections_[section].top, viewport()->width(), sections_[section].headerHeight);
}

IndexPath TableView::indexPathForRowAt(int contentY) const
{
    for (int s = 0; s < sections_.size(); ++s) {
        const Section& section = sections_[s];
        for (int r = 0; r < section.rowTops.size(); ++r) {
            if (contentY >= section.rowTops[r] && contentY < section.rowTops[r] + section.rowHeights[r])
                return IndexPath{s, r};
        }
    }
    return IndexPath();
}

TableViewCell* TableView::cellForRow(const IndexPath& indexPath) const
{
    auto it = visible_.find(indexPath);
    return it == visible_.end() ? nullptr : it->second;
}

IndexPath TableView::indexPathForCell(const TableViewCell* cell) const
{
    for (const auto& entry : visible_) {
        if (entry.second == cell)
            return entry.first;
    }
    return IndexPath();
}

QList<TableViewCell*> TableView::visibleCells() const
{
    QList<TableViewCell*> cells;
    for (const auto& entry : visible_)
        cells << entry.second;
    return cells;
}

QList<IndexPath> TableView::indexPathsForVisibleRows() const
{
    QList<IndexPath> paths;
    for (const auto& entry : visible_)
        paths << entry.first;
    return paths;
}

QWidget* TableView::headerView(int section) const
{
    auto it = headers_.find(section);
    return it == headers_.end() ? nullptr : it->second;
}

int TableView::cellCount() const
{
    int count = int(visible_.size());
    for (const auto& pool : reusable_)
        count += pool.size();
    return count;
}

void TableView::scrollToRow(const IndexPath& indexPath)
{
    const QRect rect = rectForRow(indexPath);
    if (rect.isNull())
        return;
    const int top = scrollOffset();
    if (rect.top() < top)
        verticalScrollBar()->setValue(rect.top());
    else if (rect.bottom() >= top + viewport()->height())
        verticalScrollBar()->setValue(rect.bottom() + 1 - viewport()->height());
}

void TableView::selectRow(const IndexPath& indexPath)
{
    if (TableViewCell* previous = cellForRow(selected_))
        previous->setSelected(false);
    selected_ = indexPath;
    if (TableViewCell* cell = cellForRow(indexPath))
        cell->setSelected(true);
}

void TableView::deselectRow(const IndexPath& indexPath)
{
    if (indexPath != selected_)
        return;
    if (TableViewCell* cell = cellForRow(indexPath))
        cell->setSelected(false);
    selected_ = IndexPath();
}

void TableView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBar();
    layoutVisible();
}

void TableView::scrollContentsBy(int, int)
{
    layoutVisible();
}

bool TableView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::Paint)
        return false; // nothing of its own: the background is the viewport's
    return QAbstractScrollArea::viewportEvent(event);
}

int TableView::scrollOffset() const
{
    return verticalScrollBar()->value();
}

void TableView::computeLayout()
{
    sections_.clear();
    contentHeight_ = 0;
    if (!dataSource_) {
        layoutValid_ = true;
        return;
    }
    const int sectionCount = std::max(0, dataSource_->numberOfSections(this));
    int y = 0;
    for (int s = 0; s < sectionCount; ++s) {
        Section section;
        section.top = y;
        section.headerHeight = delegate_ ? std::max(0, delegate_->heightForHeader(this, s)) : 0;
        y += section.headerHeight;
        const int rows = std::max(0, dataSource_->numberOfRows(this, s));
        for (int r = 0; r < rows; ++r) {
            const int height = delegate_ ? std::max(0, delegate_->heightForRow(this, IndexPath{s, r})) : 44;
            section.rowTops << y;
            section.rowHeights << height;
            y += height;
        }
        sections_ << section;
    }
    contentHeight_ = y;
    layoutValid_ = true;
}

void TableView::updateScrollBar()
{
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    bar->setRange(0, std::max(0, contentHeight_ - viewport()->height()));
}

void TableView::layoutVisible()
{
    if (laying_ || !layoutValid_)
        return;
    laying_ = true;
    const int top = scrollOffset();
    const int bottom = top + viewport()->height();
    const int width = viewport()->width();
    auto inView = [&](int y, int height) { return height > 0 && y < bottom && y + height > top; };

    // Rows that left the view go back for reuse first, so that new rows can take them.
    for (auto it = visible_.begin(); it != visible_.end();) {
        const QRect rect = rectForRow(it->first);
        if (rect.isNull() || !inView(rect.y(), rect.height())) {
            enqueue(it->second);
            it = visible_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = headers_.begin(); it != headers_.end();) {
        const QRect rect = rectForHeader(it->first);
        if (rect.isNull() || !inView(rect.y(), rect.height())) {
            it->second->hide();
            it->second->deleteLater();
            it = headers_.erase(it);
        } else {
            ++it;
        }
    }

    for (int s = 0; s < sections_.size(); ++s) {
        const Section& section = sections_[s];
        if (delegate_ && inView(section.top, section.headerHeight) && !headers_.count(s)) {
            if (QWidget* header = delegate_->viewForHeader(this, s)) {
                header->setParent(viewport());
                headers_[s] = header;
            }
        }
        if (QWidget* header = headerView(s)) {
            header->setGeometry(0, section.top - top, width, section.headerHeight);
            header->show();
        }
        for (int r = 0; r < section.rowTops.size(); ++r) {
            if (!inView(section.rowTops[r], section.rowHeights[r]))
                continue;
            const IndexPath path{s, r};
            TableViewCell* cell = cellForRow(path);
            if (!cell && dataSource_) {
                cell = dataSource_->cellForRow(this, path);
                if (!cell)
                    continue;
                cell->table_ = this;
                cell->setParent(viewport());
                cell->setSelected(path == selected_);
                visible_[path] = cell;
            }
            cell->setGeometry(0, section.rowTops[r] - top, width, section.rowHeights[r]);
            cell->show();
        }
    }
    laying_ = false;
    Q_EMIT layoutChanged();
}

void TableView::enqueue(TableViewCell* cell)
{
    if (!cell)
        return;
    cell->hide();
    cell->prepareForReuse();
    reusable_[cell->reuseIdentifier()].append(cell);
}

void TableView::cellPressed(TableViewCell* cell, bool down)
{
    const IndexPath path = indexPathForCell(cell);
    if (!path.isValid())
        return;
    const bool highlights = !delegate_ || delegate_->shouldHighlightRow(this, path);
    cell->setHighlighted(down && highlights);
}

void TableView::cellClicked(TableViewCell* cell)
{
    const IndexPath path = indexPathForCell(cell);
    cell->setHighlighted(false);
    if (!path.isValid())
        return;
    if (delegate_ && !delegate_->shouldHighlightRow(this, path))
        return;
    selectRow(path);
    if (delegate_)
        delegate_->didSelectRow(this, path);
}
