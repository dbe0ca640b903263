#ifndef PTT_TABLE_VIEW_H
#define PTT_TABLE_VIEW_H

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QVector>

#include <map>
#include <utility>

class TableView;

/* A row of a table: section and row number. */
struct IndexPath {
    int section = -1;
    int row = -1;
    bool isValid() const { return section >= 0 && row >= 0; }
    bool operator==(const IndexPath& other) const { return section == other.section && row == other.row; }
    bool operator!=(const IndexPath& other) const { return !(*this == other); }
    bool operator<(const IndexPath& other) const
    {
        return section != other.section ? section < other.section : row < other.row;
    }
};

/* A row's widget. The table keeps cells that scrolled out of view, by reuse identifier, and
 * hands them out again; prepareForReuse ends everything bound to the previous row (the reuse
 * scope is deleted), so a cell configures itself afresh each time it is handed out. */
class TableViewCell : public QWidget {
    Q_OBJECT
public:
    explicit TableViewCell(const QString& reuseIdentifier, QWidget* parent = nullptr);
    ~TableViewCell() override;

    const QString& reuseIdentifier() const { return reuseIdentifier_; }
    /* A context object for bindings that hold until the cell is next reused. */
    QObject* reuseScope();
    virtual void prepareForReuse();

    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted(bool highlighted);
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected);

    TableView* tableView() const { return table_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    friend class TableView;
    QString reuseIdentifier_;
    QPointer<QObject> reuseScope_;
    TableView* table_ = nullptr;
    bool highlighted_ = false;
    bool selected_ = false;
    bool pressed_ = false;
};

/* What the table shows. Cells come from cellForRow, which asks the table for a reusable one
 * first (dequeueReusableCell). */
class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSections(TableView* /*table*/) { return 1; }
    virtual int numberOfRows(TableView* table, int section) = 0;
    virtual TableViewCell* cellForRow(TableView* table, const IndexPath& indexPath) = 0;
    /* Rows the user may delete (Delete key, context menu "Delete"). */
    virtual bool canEditRow(TableView* /*table*/, const IndexPath& /*indexPath*/) { return false; }
    virtual void commitDelete(TableView* /*table*/, const IndexPath& /*indexPath*/) {}
};

/* How the table lays out its rows and what a click does. */
class TableViewDelegate {
public:
    virtual ~TableViewDelegate() = default;
    virtual int heightForRow(TableView* /*table*/, const IndexPath& /*indexPath*/) { return 44; }
    virtual int heightForHeader(TableView* /*table*/, int /*section*/) { return 0; }
    /* A new header widget, owned by the table from then on; null for none. */
    virtual QWidget* viewForHeader(TableView* /*table*/, int /*section*/) { return nullptr; }
    virtual bool shouldHighlightRow(TableView* /*table*/, const IndexPath& /*indexPath*/) { return true; }
    virtual void didSelectRow(TableView* /*table*/, const IndexPath& /*indexPath*/) {}
};

/* A vertical list of sections and rows of given heights, in which only the rows in view have
 * widgets. Neither the data source nor the delegate is owned. Main thread only. */
class TableView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TableView(QWidget* parent = nullptr);
    ~TableView() override;

    void setDataSource(TableViewDataSource* dataSource);
    void setDelegate(TableViewDelegate* delegate);
    TableViewDataSource* dataSource() const { return dataSource_; }
    TableViewDelegate* delegate() const { return delegate_; }

    /* Forgets the layout, puts every cell back for reuse and asks for the rows in view anew;
     * the selection is cleared. */
    void reloadData();
    /* A cell that went out of view with that identifier, prepared for reuse; null if none. */
    TableViewCell* dequeueReusableCell(const QString& reuseIdentifier);

    int numberOfSections() const { return sections_.size(); }
    int numberOfRows(int section) const;
    /* In content coordinates (0 at the top of the first section). */
    QRect rectForRow(const IndexPath& indexPath) const;
    QRect rectForHeader(int section) const;
    int contentHeight() const { return contentHeight_; }
    IndexPath indexPathForRowAt(int contentY) const;

    /* The cell of a row in view; null for a row out of view. */
    TableViewCell* cellForRow(const IndexPath& indexPath) const;
    IndexPath indexPathForCell(const TableViewCell* cell) const;
    QList<TableViewCell*> visibleCells() const;
    QList<IndexPath> indexPathsForVisibleRows() const;
    QWidget* headerView(int section) const;
    /* Every cell the table holds, in view or waiting for reuse. */
    int cellCount() const;

    void scrollToRow(const IndexPath& indexPath);
    void selectRow(const IndexPath& indexPath);
    void deselectRow(const IndexPath& indexPath);
    IndexPath indexPathForSelectedRow() const { return selected_; }

Q_SIGNALS:
    void layoutChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

private:
    friend class TableViewCell;
    struct Section {
        int top = 0;
        int headerHeight = 0;
        QVector<int> rowTops; // content y of each row, relative to the content top
        QVector<int> rowHeights;
    };

    void computeLayout();
    void updateScrollBar();
    void layoutVisible();
    void enqueue(TableViewCell* cell);
    void cellPressed(TableViewCell* cell, bool down);
    void cellClicked(TableViewCell* cell);
    int scrollOffset() const;

    TableViewDataSource* dataSource_ = nullptr;
    TableViewDelegate* delegate_ = nullptr;
    QVector<Section> sections_;
    int contentHeight_ = 0;
    bool layoutValid_ = false;
    std::map<IndexPath, TableViewCell*> visible_;
    std::map<int, QWidget*> headers_;
    QHash<QString, QList<TableViewCell*>> reusable_;
    IndexPath selected_;
    bool laying_ = false;
};

#endif
