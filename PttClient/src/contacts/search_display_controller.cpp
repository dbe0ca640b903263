/*
 * Runs a search over a main table: a search bar with optional scope buttons, and a controller that
 * swaps the main table for a results table while a search is active. Focus, typing or a scope
 * click begins a search, and the cancel button or Escape ends it; a delegate, if set, hears of the
 * start, the end and changes of text or scope. The flag active_ keeps begin and end paired, and
 * ending_ hides the controller's own clearing of the field from the delegate.
 */
#include "search_display_controller.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "string_table.h"
#include "table_view.h"

SearchBar::SearchBar(QWidget* parent)
    : QWidget(parent), field_(new QLineEdit(this)), cancel_(new QToolButton(this)), scopeBar_(new QWidget(this)),
      scopes_(new QButtonGroup(this))
{
    setObjectName("searchBar");
    field_->setObjectName("searchField");
    field_->setClearButtonEnabled(true);
    cancel_->setObjectName("cancelButton");
    cancel_->setText(localized("ContactList_CancelSearch"));
    cancel_->hide();
    scopeBar_->setObjectName("scopeBar");
    scopes_->setExclusive(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(6, 4, 6, 4);
    auto* line = new QHBoxLayout;
    line->addWidget(field_);
    line->addWidget(cancel_);
    column->addLayout(line);
    auto* scopeRow = new QHBoxLayout(scopeBar_);
    scopeRow->setContentsMargins(0, 0, 0, 0);
    scopeRow->setSpacing(0);
    column->addWidget(scopeBar_);
    connect(scopes_, &QButtonGroup::idClicked, this, [this](int index) { Q_EMIT scopeChanged(index); });
    field_->installEventFilter(this);
}

SearchBar::~SearchBar()
{
    // The field still sends events while it goes, after this object has stopped being one.
    field_->removeEventFilter(this);
}

// Only listens in: the event goes on to the base class, which doesn't consume it, so the field
// still handles focus, clicks and keys itself.
bool SearchBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == field_) {
        // A press counts as well as focus, because a field that kept its focus after a search
        // ended gets no new FocusIn when clicked.
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::MouseButtonPress)
            Q_EMIT searchFieldActivated();
        else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
            Q_EMIT escapePressed();
    }
    return QWidget::eventFilter(watched, event);
}

void SearchBar::setPlaceholder(const QString& text)
{
    field_->setPlaceholderText(text);
}

void SearchBar::setScopeButtonTitles(const QStringList& titles)
{
    // buttons() returns a list of its own, so buttons can leave the group during the loop.
    for (QAbstractButton* button : scopes_->buttons()) {
        scopes_->removeButton(button);
        delete button;
    }
    for (int i = 0; i < titles.size(); ++i) {
        auto* button = new QToolButton(scopeBar_);
        button->setObjectName(QString("scope%1").arg(i));
        button->setText(titles.at(i));
        button->setCheckable(true);
        button->setChecked(i == 0);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The id is the position in the titles, and scopeButton, scopeChanged and
        // selectedScopeIndex depend on that; ids without gaps also let scopeButtonTitles stop at
        // the first missing one.
        scopes_->addButton(button, i);
        scopeBar_->layout()->addWidget(button);
    }
}

QStringList SearchBar::scopeButtonTitles() const
{
    QStringList titles;
    for (int i = 0; scopes_->button(i); ++i)
        titles << scopes_->button(i)->text();
    return titles;
}

QToolButton* SearchBar::scopeButton(int index) const
{
    return qobject_cast<QToolButton*>(scopes_->button(index));
}

int SearchBar::selectedScopeIndex() const
{
    // checkedId is -1 when no button is checked, which becomes scope 0.
    return qMax(0, scopes_->checkedId());
}

void SearchBar::setShowsScopeBar(bool shows)
{
    scopeBar_->setVisible(shows);
}

bool SearchBar::showsScopeBar() const
{
    // isHidden tells the bar's own setting, where isVisible would also be false while the window
    // isn't shown yet.
    return !scopeBar_->isHidden();
}

SearchDisplayController::SearchDisplayController(SearchBar* searchBar, TableView* mainTable, QWidget* resultsParent,
                                                 QObject* parent)
    : QObject(parent), searchBar_(searchBar), mainTable_(mainTable), results_(new TableView(resultsParent))
{
    results_->setObjectName("searchResultsTableView");
    results_->hide();
    if (auto* layout = qobject_cast<QBoxLayout*>(resultsParent->layout())) {
        // indexOf gives -1 for a main table outside this layout; the results then go to the end,
        // otherwise directly behind the main table.
        const int at = mainTable ? layout->indexOf(mainTable) : -1;
        layout->insertWidget(at >= 0 ? at + 1 : layout->count(), results_);
    }
    QLineEdit* field = searchBar->searchField();
    connect(field, &QLineEdit::textChanged, this, &SearchDisplayController::textEdited);
    connect(searchBar->cancelButton(), &QToolButton::clicked, this, &SearchDisplayController::endSearch);
    connect(searchBar, &SearchBar::scopeChanged, this, [this](int scope) {
        beginSearch();
        if (delegate_)
            delegate_->searchDisplayControllerDidChangeSearchScope(scope);
    });
    connect(searchBar, &SearchBar::searchFieldActivated, this, &SearchDisplayController::beginSearch);
    connect(searchBar, &SearchBar::escapePressed, this, &SearchDisplayController::endSearch);
}

SearchDisplayController::~SearchDisplayController()
{
    // The table asks its data source about its cells while it goes: before the delegate does.
    delete results_;
}

void SearchDisplayController::beginSearch()
{
    if (active_ || !searchBar_)
        return;
    if (delegate_)
        delegate_->searchDisplayControllerWillBeginSearch();
    active_ = true;
    searchBar_->cancelButton()->show();
    if (mainTable_)
        mainTable_->hide();
    results_->show();
}

void SearchDisplayController::endSearch()
{
    if (!active_ || !searchBar_)
        return;
    // Told first, while the field still has its text and the results are still shown.
    if (delegate_)
        delegate_->searchDisplayControllerWillEndSearch();
    ending_ = true;
    // Clearing emits textChanged at once when there was text; without ending_ the delegate would
    // be told of an empty search string while the search is being closed.
    searchBar_->searchField()->clear(); // a search that ends forgets its text
    ending_ = false;
    active_ = false;
    searchBar_->cancelButton()->hide();
    results_->hide();
    if (mainTable_)
        mainTable_->show();
}

void SearchDisplayController::textEdited(const QString& text)
{
    if (ending_)
        return;
    beginSearch();
    if (delegate_)
        delegate_->searchDisplayControllerDidChangeSearchString(text);
}
