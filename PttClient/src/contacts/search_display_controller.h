#ifndef PTT_SEARCH_DISPLAY_CONTROLLER_H
#define PTT_SEARCH_DISPLAY_CONTROLLER_H

#include <QPointer>
#include <QStringList>
#include <QWidget>

class QButtonGroup;
class QLineEdit;
class QToolButton;
class TableView;

/* A search field with scope buttons below it (shown while they are wanted) and a Cancel
 * button while a search is on. */
class SearchBar : public QWidget {
    Q_OBJECT
public:
    explicit SearchBar(QWidget* parent = nullptr);
    ~SearchBar() override;

    QLineEdit* searchField() const { return field_; }
    QToolButton* cancelButton() const { return cancel_; }
    void setPlaceholder(const QString& text);
    void setScopeButtonTitles(const QStringList& titles);
    QStringList scopeButtonTitles() const;
    /* The scope button at `index`; null when there is none. */
    QToolButton* scopeButton(int index) const;
    int selectedScopeIndex() const;
    void setShowsScopeBar(bool shows);
    bool showsScopeBar() const;

Q_SIGNALS:
    void scopeChanged(int index);
    /* The search field got the focus or a click (it keeps the focus when a search ends). */
    void searchFieldActivated();
    /* Escape was pressed in the search field. */
    void escapePressed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* field_;
    QToolButton* cancel_;
    QWidget* scopeBar_;
    QButtonGroup* scopes_;
};

/* What the search display tells its delegate, in the order a search runs: begin, then text and
 * scope changes, then end. */
class SearchDisplayDelegate {
public:
    virtual ~SearchDisplayDelegate() = default;
    virtual void searchDisplayControllerWillBeginSearch() {}
    virtual void searchDisplayControllerDidChangeSearchString(const QString& /*text*/) {}
    virtual void searchDisplayControllerDidChangeSearchScope(int /*scope*/) {}
    virtual void searchDisplayControllerWillEndSearch() {}
};

/* The desktop's search display: typing into the search bar (or giving it the focus, or
 * clicking it) begins a search, which shows the results table in place of the main table; Cancel or Escape ends
 * it, clears the text and shows the main table again. The results table is this object's;
 * both tables stay where the screen placed them. Main thread only. */
class SearchDisplayController : public QObject {
    Q_OBJECT
public:
    SearchDisplayController(SearchBar* searchBar, TableView* mainTable, QWidget* resultsParent,
                            QObject* parent = nullptr);
    ~SearchDisplayController() override;

    SearchBar* searchBar() const { return searchBar_; }
    TableView* searchResultsTableView() const { return results_; }
    bool isActive() const { return active_; }
    void setDelegate(SearchDisplayDelegate* delegate) { delegate_ = delegate; }

    void beginSearch();
    void endSearch();

private:
    void textEdited(const QString& text);

    QPointer<SearchBar> searchBar_;
    QPointer<TableView> mainTable_;
    QPointer<TableView> results_;
    SearchDisplayDelegate* delegate_ = nullptr;
    bool active_ = false;
    bool ending_ = false;
};

#endif
